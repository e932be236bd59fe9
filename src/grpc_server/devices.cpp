/*
 * Translates between the device manager's entries and the protocol's values, in both directions.
 * Lookup and snapshot each hold the list's lock for one walk, then hand back an entry pointer or
 * finished records for use without it. device_to_proto() picks a record builder by the entry's
 * kind; the snapshot calls it with the lock held, so time spent in a builder keeps the list
 * locked.
 */
#include "grpc_server/devices.hpp"

#include <utility>

#include "zq_hid_device/zq_hid_device.hpp"

namespace grpc_server {

using zq_dev_manger::DevKind;

rt::Result<DevEntryPtr> find_device_by_path(const DevListHandle& list, std::string_view path) {
  bool vender_only = false;
  DevEntryPtr found;
  {
    auto l = list->lock();
    for (const DevEntryPtr& e : l.entries()) {
      if (!e->same_path(path)) continue;
      if (e->kind() == DevKind::Vender) {
        vender_only = true;
        continue;
      }
      found = e;
      break;
    }
  }
  // Tested before vender_only, which is also true when a vendor entry came ahead of the match.
  if (found) return found;
  return rt::Err(std::string(vender_only ? kCantFindPath2 : kCantFindPath));
}

rt::Result<DevEntryPtr> find_device_by_path(std::string_view path) {
  return find_device_by_path(zq_dev_manger::get_device_list(), path);
}

namespace {

proto::Device device_record(const zq_hid_device::ZQDeviceInfo& info, proto::DeviceType type) {
  proto::Device d;
  d.dev_type = static_cast<std::int32_t>(type);
  d.path = info.path;
  d.vid = info.vid;
  d.pid = info.pid;
  return d;
}

proto::Device keyboard_record(const DevEntry& entry) {
  auto kb = entry.as_keyboard();
  zq_hid_device::ZQHidDevice& hid = kb->hid_device();
  proto::Device d = device_record(hid.info(), proto::DeviceType::TovKeyboard);
  // The id's 32 bits travel unchanged: an id with the top bit set is negative on the wire.
  d.id = static_cast<std::int32_t>(hid.device_id_cache().value_or(0));
  // One source fills both fields: BLE status is read only when no Status24 is cached, so battery
  // and online state are never mixed from the two.
  if (auto st = hid.status24_cache()) {
    d.battery = st->battery;
    d.is_online = st->is_online;
  } else {
    zq_hid_device::BleStatus ble = hid.ble_status();
    d.battery = ble.battery;
    // A keyboard without BLE status (wired) counts as online.
    d.is_online = ble.is_online.value_or(true);
  }
  d.is24 = hid.is_24g_cache().value_or(false);
  return d;
}

// A half without status goes out as Empty, not as a zeroed Status24, so the client can tell
// "nothing known" from "battery 0, offline".
proto::DangleStatus half_status(const std::optional<zq_hid_device::Status24>& s) {
  proto::DangleStatus out;
  if (s) {
    proto::Status24 st;
    st.battery = s->battery;
    st.is_online = s->is_online;
    out.dangle_dev = st;
  } else {
    out.dangle_dev = proto::Empty{};
  }
  return out;
}

proto::DangleCommon receiver_record(const DevEntry& entry) {
  auto dangle = entry.as_dangle();
  const zq_hid_device::ZQDeviceInfo& info = dangle->hid_device().info();
  proto::DangleCommon d;
  d.path = info.path;
  d.vid = info.vid;
  d.pid = info.pid;
  // With no cached status the halves stay as constructed, without the explicit Empty that
  // half_status() gives; a missing id inside a cached status becomes 0.
  if (auto st = dangle->hid_status()) {
    d.keyboard = half_status(st->keyboard_status);
    d.mouse = half_status(st->mouse_status);
    d.keyboard_id = st->keyboard_id.value_or(0);
    d.mouse_id = st->mouse_id.value_or(0);
  }
  return d;
}

}  // namespace

proto::ZqDev device_to_proto(const DevEntry& entry) {
  proto::ZqDev z;
  switch (entry.kind()) {
    case DevKind::Keyboard: z.oneof_dev = keyboard_record(entry); break;
    case DevKind::Boot:
      z.oneof_dev = device_record(entry.info(), proto::DeviceType::TovBoot);
      break;
    case DevKind::Vender:
      z.oneof_dev = device_record(entry.info(), proto::DeviceType::TovVender);
      break;
    case DevKind::DangleCommon: z.oneof_dev = receiver_record(entry); break;
  }
  return z;
}

std::vector<proto::ZqDev> device_list_snapshot(const DevListHandle& list) {
  std::vector<proto::ZqDev> out;
  auto l = list->lock();
  out.reserve(l.entries().size());
  // Converted under the lock, so the order and number of records belong to one state of the list.
  for (const DevEntryPtr& e : l.entries()) out.push_back(device_to_proto(*e));
  return out;
}

std::vector<proto::ZqDev> device_list_snapshot() {
  return device_list_snapshot(zq_dev_manger::get_device_list());
}

zq_hid_device::CheckSum check_sum_type_of(std::int32_t check_sum_type) {
  using zq_hid_device::CheckSum;
  switch (check_sum_type) {
    case proto::check_sum_type::kSum8: return CheckSum::Sum8;
    case proto::check_sum_type::kNone: return CheckSum::None;
    default: return CheckSum::Sum7;
  }
}

std::uint8_t receiver_target_of(std::int32_t dangle_dev_type) {
  // Requests count the halves from 1, the receiver from 0: 2 gives 1 and 1 gives 0, as do 0 and 7.
  return dangle_dev_type == 2 ? 1 : 0;
}

zq_dev_api::LightType light_type_of(std::int32_t light_type, std::uint32_t screen_id) {
  using K = zq_dev_api::LightType::Kind;
  switch (light_type) {
    // The one case that uses screen_id; the others ignore it.
    case proto::light_type_code::kScreen: return zq_dev_api::LightType::screen(screen_id);
    case proto::light_type_code::kOwn: return K::Other;
    default: return K::Music2;
  }
}

}  // namespace grpc_server
