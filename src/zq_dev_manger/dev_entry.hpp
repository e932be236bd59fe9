#pragma once
// The elements of the manager's lists and the values of its channels.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "zq_hid_device/dev_api.hpp"
#include "zq_hid_device/device_info.hpp"
#include "zq_hid_device/vender_msg.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

namespace zq_dev_manger {

using zq_dev_api::LightType;
using zq_hid_device::VenderMsg;
using zq_hid_device::ZQDeviceInfo;

enum class DevKind : std::uint8_t { Keyboard = 0, Boot = 1, Vender = 2, DangleCommon = 3 };
std::string debug(DevKind k);

// One connected device as the lists hold it: immutable and shared, one of four kinds, each
// holding a shared device object.
class DevEntry {
 public:
  static std::shared_ptr<const DevEntry> keyboard(std::shared_ptr<zq_dev_api::TovDevApi> dev);
  static std::shared_ptr<const DevEntry> boot(std::shared_ptr<zq_dev_api::BootApi> dev);
  static std::shared_ptr<const DevEntry> vender(std::shared_ptr<zq_dev_api::VenderApi> dev);
  static std::shared_ptr<const DevEntry> dangle_common(std::shared_ptr<zq_dev_api::DangleApi> dev);

  DevKind kind() const { return static_cast<DevKind>(obj_.index()); }
  // The device record: the inner HID device's, or the event source's own. Takes no lock.
  const ZQDeviceInfo& info() const;
  const std::string& path() const { return info().path; }
  bool same_path(std::string_view path) const { return info().path == path; }

  // The device object behind its interface; null for another kind.
  std::shared_ptr<zq_dev_api::TovDevApi> as_keyboard() const;
  std::shared_ptr<zq_dev_api::BootApi> as_boot() const;
  std::shared_ptr<zq_dev_api::VenderApi> as_vender() const;
  std::shared_ptr<zq_dev_api::DangleApi> as_dangle() const;
  // The busy-state interface of every kind but Vender; null for Vender.
  zq_dev_api::DevBase* dev_base() const;
  // The HID device object doing the I/O, when the entry has one (a BLE keyboard's vendor
  // entry holds it directly); what a status loop compares to find its device listed.
  const zq_hid_device::ZQHidDevice* hid_identity() const;

 private:
  using Obj =
      std::variant<std::shared_ptr<zq_dev_api::TovDevApi>, std::shared_ptr<zq_dev_api::BootApi>,
                   std::shared_ptr<zq_dev_api::VenderApi>, std::shared_ptr<zq_dev_api::DangleApi>>;
  explicit DevEntry(Obj o) : obj_(std::move(o)) {}
  Obj obj_;
};
using DevEntryPtr = std::shared_ptr<const DevEntry>;

// `Keyboard(ZQDeviceInfo { ... })`.
std::string debug(const DevEntry& e);

// A change of the device list, as `watcher` carries it.
struct DevChange {
  enum class Kind : std::uint8_t { Add, Remove, Change, RefreshVendor };
  Kind kind = Kind::RefreshVendor;
  ZQDeviceInfo info;  // unused by RefreshVendor

  static DevChange add(ZQDeviceInfo i) { return {Kind::Add, std::move(i)}; }
  static DevChange remove(ZQDeviceInfo i) { return {Kind::Remove, std::move(i)}; }
  static DevChange change(ZQDeviceInfo i) { return {Kind::Change, std::move(i)}; }
  static DevChange refresh_vendor() { return {Kind::RefreshVendor, {}}; }
  bool operator==(const DevChange& o) const {
    return kind == o.kind && (kind == Kind::RefreshVendor || info == o.info);
  }
};
// `Add(ZQDeviceInfo { ... })`, `RefreshVendor`.
std::string debug(const DevChange& c);
// A send that found no receiver: `SendError(Add(ZQDeviceInfo { ... }))`.
std::string debug_send_error(const DevChange& c);

// A pending start event: when the event loop handled it (ns since the Unix epoch) and the
// message that carried it.
struct StartRecord {
  unsigned __int128 time = 0;
  VenderMsg vender_msg;
};
std::string debug_u128(unsigned __int128 v);
std::string debug(const StartRecord& r);

}  // namespace zq_dev_manger
