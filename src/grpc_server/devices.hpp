#pragma once
// What the handlers read of the device manager's list: the lookup of one entry by its path, and
// the whole list as protocol values. Both take only short blocking locks and never wait on a
// device; what they report is what the device objects have cached.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/driver.hpp"
#include "rt/result.hpp"
#include "zq_dev_manger/dev_manager.hpp"

namespace grpc_server {

using zq_dev_manger::DevEntry;
using zq_dev_manger::DevEntryPtr;
using zq_dev_manger::DevListHandle;

// Lookup failures (the trailing blank belongs to both texts).
inline constexpr std::string_view kCantFindPath = "cant find path ";
inline constexpr std::string_view kCantFindPath2 = "cant find path 2 ";

// The first entry with exactly this path that is not a vendor interface; "cant find path 2 "
// when only vendor interfaces have it, "cant find path " when nothing does. So a BLE keyboard's
// path finds its keyboard entry, which follows its vendor entry.
rt::Result<DevEntryPtr> find_device_by_path(const DevListHandle& list, std::string_view path);
// The same on the device manager's list (starting the manager on first use).
rt::Result<DevEntryPtr> find_device_by_path(std::string_view path);

// One value per entry, in list order, vendor interfaces included.
std::vector<proto::ZqDev> device_list_snapshot(const DevListHandle& list);
std::vector<proto::ZqDev> device_list_snapshot();
// One entry: a keyboard, boot-mode device or vendor interface as a Device, a receiver as a
// DangleCommon.
proto::ZqDev device_to_proto(const DevEntry& entry);

// ---- request numbers as the device side takes them
// The checksum: 0 Sum7, 1 Sum8, 2 None; any other number, negative ones included, is Sum7.
zq_hid_device::CheckSum check_sum_type_of(std::int32_t check_sum_type);
// The receiver's target for a command: the mouse (1) only for dangle_dev_type exactly 2, else
// the keyboard (0).
std::uint8_t receiver_target_of(std::int32_t dangle_dev_type);
// The light type a request asks for: 0 Music2, 1 Screen(screen_id), 2 Other, else Music2.
zq_dev_api::LightType light_type_of(std::int32_t light_type, std::uint32_t screen_id);

}  // namespace grpc_server
