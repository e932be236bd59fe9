// Light types and the music and screen feeds.
#include <algorithm>

#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "zq_dev_manger/dev_manager.hpp"
#include "zq_dev_manger/lock_order.hpp"

namespace zq_dev_manger {

namespace lo = lock_order;
using Kind = LightType::Kind;

namespace {
bool holds(const std::optional<LightType>& half, Kind mode) { return half && half->kind() == mode; }

// Which halves of the pair hold the mode: 0 the first only, 1 the second only, 2 both.
std::optional<std::uint8_t> target_of(const zq_dev_api::LightPair& pair, Kind mode) {
  bool a = holds(pair.first, mode), b = holds(pair.second, mode);
  if (a && b) return 2;
  if (b) return 1;
  if (a) return 0;
  return std::nullopt;
}
}  // namespace

void DevManager::set_light_type(const DevEntryPtr& entry, LightType lt) {
  lo::expect_none_held("set_light_type");
  const ZQDeviceInfo& info = entry->info();
  switch (entry->kind()) {
    case DevKind::Keyboard:
      rt::println("LIGHT TYPE  == " + zq_dev_api::debug(lt));
      switch (lt.kind()) {
        case Kind::Music1: break;
        case Kind::Music2:
          leave_screen_sync(info);
          join_sound_sync(entry);
          break;
        case Kind::Screen:
          leave_sound_sync(info);
          join_screen_sync(entry, lt.display());
          break;
        case Kind::Other:
          leave_sound_sync(info);
          leave_screen_sync(info);
          break;
      }
      break;
    case DevKind::DangleCommon: {
      auto pair = entry->as_dangle()->get_status();
      if (holds(pair.first, Kind::Music2) || holds(pair.second, Kind::Music2)) {
        join_sound_sync(entry);
      } else if (holds(pair.first, Kind::Screen)) {
        join_screen_sync(entry, pair.first->display());
      } else if (holds(pair.second, Kind::Screen)) {
        join_screen_sync(entry, pair.second->display());
      } else {
        leave_sound_sync(info);
        leave_screen_sync(info);
      }
      break;
    }
    case DevKind::Boot:
    case DevKind::Vender: break;
  }
}

rt::Task<LightType> DevManager::get_dev_light_type(std::shared_ptr<zq_dev_api::TovDevApi> dev) {
  auto op = dev->get_led_param();
  auto r = co_await std::move(op);
  if (r) co_return dev->light_type_from_report(r.value());
  rt::println("handle_light err " + r.error().text() + "  " +
              zq_hid_device::debug(dev->hid_device().info()));
  co_return LightType(Kind::Other);
}

std::vector<DevEntryPtr> DevManager::snapshot_for_feed(DevList& list, bool print_empty) {
  lo::ManagerGuard m(mu_);
  auto l = list.lock();
  if (print_empty && l.entries().empty()) rt::println("lenlenlen ========= 0");
  return l.entries();
}

// What tells the two host feeds apart; the rest of their loop is one.
struct DevManager::Feed {
  const char* name;  // in the diagnostic lines
  DevList& list;
  Kind mode;  // the light type whose devices take the feed
  rt::Task<rt::Result<void>> (zq_dev_api::TovDevApi::*to_keyboard)(zq_dev_api::ByteVec value);
  rt::Task<rt::Result<void>> (zq_dev_api::DangleApi::*to_receiver)(zq_dev_api::ByteVec value,
                                                                   std::uint8_t target);
  void (DevManager::*leave)(const ZQDeviceInfo& info);
  bool say_busy_and_empty;  // a line for a value held back by a start, and for an empty list
  bool error_line_first;    // the send error's line before the device's removal, not after
};

rt::Task<void> DevManager::feed_loop(rt::WatchReceiver<std::vector<std::uint8_t>> rx, Feed feed) {
  for (;;) {
    if (!co_await rx.changed()) co_return;
    if (is_start_pending()) {
      if (feed.say_busy_and_empty) rt::println("BUSSSSSSSSYYYYYYYYY");
      continue;
    }
    auto entries = snapshot_for_feed(feed.list, feed.say_busy_and_empty);
    if (entries.empty()) continue;
    std::vector<std::uint8_t> value = rx.get();
    for (auto& e : entries) {
      rt::Result<void> r;
      if (auto kb = e->as_keyboard()) {
        auto op = ((*kb).*feed.to_keyboard)(value);
        r = co_await std::move(op);
      } else if (auto dg = e->as_dangle()) {
        auto t = target_of(dg->get_status(), feed.mode);
        if (!t) {
          // The pair changed under us (its new value is applied right after it is stored):
          // this receiver leaves the feed, the others keep getting it.
          rt::println(std::string("shoud nerver happen !!!!!! ") + feed.name + " loop");
          (this->*feed.leave)(e->info());
          continue;
        }
        auto op = ((*dg).*feed.to_receiver)(value, *t);
        r = co_await std::move(op);
      } else {
        continue;
      }
      // A device held busy past the limit has not failed: it stays listed.
      if (!r && r.error().kind() != rt::ErrorKind::BusyTimeOut) {
        const std::string line = std::string(feed.name) + " send err " + rt::debug(r);
        if (feed.error_line_first) rt::println(line);
        clean_dev(e->info());
        if (!feed.error_line_first) rt::println(line);
      }
    }
  }
}

rt::Task<void> DevManager::music_feed_loop() {
  return feed_loop(
      deps_.capture->music_levels(),
      Feed{"music", *sound_list_, Kind::Music2, &zq_dev_api::TovDevApi::set_audio,
           &zq_dev_api::DangleApi::set_audio, &DevManager::leave_sound_sync, false, false});
}

rt::Task<void> DevManager::screen_feed_loop() {
  return feed_loop(
      deps_.capture->screen_colour(),
      Feed{"screen", *screen_list_, Kind::Screen, &zq_dev_api::TovDevApi::set_screen_colour,
           &zq_dev_api::DangleApi::set_screen_colour, &DevManager::leave_screen_sync, true, true});
}

}  // namespace zq_dev_manger
