// The status loops of 2.4 GHz keyboards, BLE keyboards and receivers.
#include "rt/clock.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "zq_dev_manger/dev_manager.hpp"
#include "zq_dev_manger/lock_order.hpp"

namespace zq_dev_manger {

namespace lo = lock_order;
using zq_hid_device::DangleCommonStatus;
using zq_hid_device::Status24;

namespace {
// Two empty halves count as equal. Past the first test both are set or both empty, so testing a
// alone makes reading b safe.
bool same_half(const std::optional<Status24>& a, const std::optional<Status24>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->battery == b->battery && a->is_online == b->is_online);
}

// Ready-to-read and write-finished flags change with every transfer: they are no change.
bool same_status(const std::optional<DangleCommonStatus>& a,
                 const std::optional<DangleCommonStatus>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return same_half(a->keyboard_status, b->keyboard_status) &&
         same_half(a->mouse_status, b->mouse_status) && a->keyboard_id == b->keyboard_id &&
         a->mouse_id == b->mouse_id;
}

// A failed read, or an answer under two bytes, gives an empty half. dongle_task takes an empty
// half with a status present as a reason to read again, so the next pass retries.
std::optional<LightType> half_from_answer(zq_dev_api::DangleApi& d,
                                          const rt::Result<zq_hid_device::Bytes>& r) {
  if (!r || r.value().size() < 2) return std::nullopt;
  return d.light_type_from_report(r.value());
}
}  // namespace

// Takes the manager lock itself, so the caller must not hold it. The optional line is printed
// under that same lock, right before the send. With no watcher channel yet the change is dropped,
// and a failed send is ignored.
void DevManager::announce_change(const ZQDeviceInfo& info, const std::string* print_under_lock) {
  lo::ManagerGuard m(mu_);
  if (print_under_lock) rt::println(*print_under_lock);
  if (watcher_) (void)watcher_->send(DevChange::change(info));
}

// Tells a status loop that its device has left the list. The loops can start before publish()
// runs, so until the flag is set a missing entry means not yet listed rather than removed.
// publish() sets the flag under the list's lock after adding the entry. The comparison is by
// device object, not path, because a new device may reuse the path.
bool DevManager::orphaned(const zq_hid_device::ZQHidDevice* dev, const Published& listed) {
  if (!listed || !listed->load()) return false;
  auto l = dev_list_->lock();
  for (auto& e : l.entries())
    if (e->hid_identity() == dev) return false;
  return true;
}

void DevManager::spawn_keyboard_status_loop(std::shared_ptr<zq_dev_api::TovDevApi> dev,
                                            Published listed) {
  spawn("keyboard_status_loop", keyboard_status_loop(std::move(dev), std::move(listed)));
}

void DevManager::spawn_dongle_task(std::shared_ptr<zq_dev_api::DangleApi> dangle, DevEntryPtr entry,
                                   Published listed) {
  spawn("dongle_task", dongle_task(std::move(dangle), std::move(entry), std::move(listed)));
}

rt::Task<void> DevManager::keyboard_status_loop(std::shared_ptr<zq_dev_api::TovDevApi> dev,
                                                Published listed) {
  auto& hid = dev->hid_device();
  // These starting values match an offline keyboard with battery 0, so such a first answer is not
  // announced unless an id was fetched.
  std::uint32_t prev_battery = 0;
  bool prev_online = false;
  for (;;) {
    if (orphaned(&hid, listed)) co_return;
    if (get_wireless_loop_lock()) {
      co_await rt::delay(deps_.timings.stand_back_pause);
      continue;
    }
    co_await rt::delay(deps_.timings.keyboard_status_pause);
    // Asked again because the device may have been taken off the list during the pause.
    if (orphaned(&hid, listed)) co_return;
    // The flag may have been set during the pause: no query goes out once it is.
    if (get_wireless_loop_lock()) continue;
    auto op = dev->get_status24();
    auto r = co_await std::move(op);
    rt::println("___________RRREEESSSS 300 ====>>>> " + rt::debug(r));
    if (!r && r.error().kind() == rt::ErrorKind::BusyTimeOut)
      continue;  // still marked busy: the next pass asks again
    if (!r) co_return;
    if (!r.value()) continue;
    Status24 st = *r.value();
    bool fetched_id = false;
    auto id = hid.device_id_cache();
    // A cached id of 0 counts as unknown. It is fetched only while the keyboard is online, and a
    // success forces an announcement below even if battery and online state are unchanged.
    if (st.is_online && (!id || *id == 0)) {
      auto id_op = dev->get_device_id();
      auto idr = co_await std::move(id_op);
      if (idr)
        fetched_id = true;
      else
        rt::println("get id err == " + idr.error().text());
    }
    if (st.battery != prev_battery || st.is_online != prev_online || fetched_id) {
      rt::println("CCCCCCCCCHHHHHHHHHHAAAAAAAAAANNNNNNNNNNGEEEEEEEEEEEEEE");
      prev_battery = st.battery;
      prev_online = st.is_online;
      announce_change(hid.info());
    }
  }
}

rt::Task<void> DevManager::ble_hid_input_loop(BleKeyboard ble, DevEntryPtr entry,
                                              Published listed) {
  auto& hid = ble.dev->hid_device();
  std::uint32_t prev_word = 0;
  for (;;) {
    if (orphaned(&hid, listed)) co_return;
    if (get_wireless_loop_lock() || hid.has_pending()) {
      co_await rt::delay(deps_.timings.stand_back_pause);
      continue;
    }
    auto op = hid.exchange(zq_hid_device::ByteVec{0x77}, zq_hid_device::CheckSum::None);
    auto r = co_await std::move(op);
    zq_hid_device::BleStatus s;
    // Five bytes are needed because a[4] is read. The value is little-endian: a[3] = 0x34 and a[4]
    // = 0x12 give 0x1234.
    if (r && r.value().size() >= 5) {
      const auto& a = r.value();
      s.is_online = a[1] != 0x88;
      s.battery = a[2];
      s.value = static_cast<std::uint16_t>(a[3] | a[4] << 8);
    } else if (r || r.error().kind() == rt::ErrorKind::NoAnswer) {
      // No answer (or one too short to read): the keyboard sleeps; keep what it said last.
      s = hid.ble_status();
      // is_online is an optional, so this asks whether a state was ever stored, not whether it was
      // online. A keyboard last seen with battery 80 keeps 80 while asleep; one never heard from
      // reports zeros.
      if (!s.is_online) s.value = 0, s.battery = 0;
      s.is_online = false;
    } else if (r.error().kind() == rt::ErrorKind::BusyTimeOut) {
      // Still marked busy: the keyboard is there; ask again next pass.
      co_await rt::delay(deps_.timings.ble_status_pause);
      continue;
    } else {
      rt::println("!!!!!!!!!!!!!!!!!!!!!!!!! eeeeeeeeeee " + rt::debug(r.error()));
      clean_dev(hid.info());
      co_return;
    }
    hid.set_ble_status(s);
    // Packs the status into one number for a single comparison: online in bit 24, battery from bit
    // 16, value in the low 16 bits. Online, battery 80 and value 0x1234 give 0x01501234.
    std::uint32_t word = (s.is_online.value_or(false) ? 1u << 24 : 0u) |
                         static_cast<std::uint32_t>(s.battery) << 16 | s.value;
    if (word != prev_word) {
      // The online bit was clear in the last word, as it is at the start, so the keyboard may just
      // have woken and what it could not answer earlier is asked now.
      if ((prev_word >> 24) == 0) {
        auto id = hid.device_id_cache();
        if (!id || *id == 0) {
          auto id_op = ble.dev->get_device_id();
          auto idr = co_await std::move(id_op);
          if (idr)
            rt::println("------ ble id === " + std::to_string(idr.value()));
          else
            rt::println("get id err == " + idr.error().text());
        }
        // get_dev_light_type also returns Other when its read fails, so a keyboard asleep while
        // connecting gets its light type read here.
        if (ble.light_type && ble.light_type().kind() == LightType::Kind::Other) {
          auto lt_op = get_dev_light_type(ble.dev);
          LightType lt = co_await std::move(lt_op);
          apply_light_type(entry, lt);
        }
      }
      // Stored even if the queries above failed; they are repeated only at a later change that
      // again starts from offline.
      prev_word = word;
      announce_change(hid.info());
    }
    co_await rt::delay(deps_.timings.ble_status_pause);
  }
}

rt::Task<void> DevManager::dongle_task(std::shared_ptr<zq_dev_api::DangleApi> dangle,
                                       DevEntryPtr entry, Published listed) {
  auto& hid = dangle->hid_device();
  std::optional<DangleCommonStatus> prev;
  for (;;) {
    if (orphaned(&hid, listed)) co_return;
    if (get_wireless_loop_lock() || hid.has_pending()) {
      co_await rt::delay(deps_.timings.stand_back_pause);
      continue;
    }
    auto op = dangle->get_ids();
    auto r = co_await std::move(op);
    if (!r && r.error().kind() == rt::ErrorKind::BusyTimeOut) {
      // Still marked busy: the receiver is there; ask again next pass.
      co_await rt::delay(deps_.timings.dongle_pause);
      continue;
    }
    if (!r) co_return;
    std::optional<DangleCommonStatus> st = r.value();
    if (st) {
      // The status just read is neither compared nor announced in this case; it is read afresh
      // after the pause.
      if (hid.is_awake()) {
        co_await rt::delay(deps_.timings.stand_back_pause);
        continue;
      }
      auto pair = dangle->get_status();
      // True when a device is reported whose light type is not stored yet, for example a mouse
      // joining a receiver that already has a keyboard. Both halves are then read again, because
      // set_status replaces the whole pair.
      if ((!pair.first && st->keyboard_status) || (!pair.second && st->mouse_status)) {
        zq_dev_api::LightPair fresh;
        if (auto hs = dangle->hid_status()) {
          if (hs->keyboard_status) {
            auto kop = dangle->get_led_param(0);
            auto kr = co_await std::move(kop);
            fresh.first = half_from_answer(*dangle, kr);
          }
          if (hs->mouse_status) {
            auto mop = dangle->get_led_param(1);
            auto mr = co_await std::move(mop);
            fresh.second = half_from_answer(*dangle, mr);
          }
          dangle->set_status(fresh);
        }
        rt::println("light type !!!! =====> " + zq_dev_api::debug(fresh));
        // For a receiver set_light_type ignores its argument and reads the stored pair, so Other
        // is only a placeholder here and set_status has to come first.
        apply_light_type(entry, LightType(LightType::Kind::Other));
      }
    }
    // An empty status is compared too, so losing a status that was there is announced as a change.
    if (!same_status(st, prev)) {
      prev = st;
      std::string form = rt::debug(st);
      rt::println("dangle status ====>>>>" + form);
      std::string under_lock =
          "+===========================================================================>>>>> change !!! " +
          form;
      announce_change(hid.info(), &under_lock);
    }
    co_await rt::delay(deps_.timings.dongle_pause);
  }
}

}  // namespace zq_dev_manger
