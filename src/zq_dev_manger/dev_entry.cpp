/*
 * Wraps a shared device object in an immutable list entry and gives uniform access to it. The
 * factories fix the variant alternative, and the accessors switch on its index to reach the
 * device's record or interface. The rest turns entries, list changes and pending starts into text
 * for logs.
 */
#include "zq_dev_manger/dev_entry.hpp"

#include "rt/debug.hpp"

namespace zq_dev_manger {

std::string debug(DevKind k) {
  switch (k) {
    case DevKind::Keyboard: return "Keyboard";
    case DevKind::Boot: return "Boot";
    case DevKind::Vender: return "Vender";
    case DevKind::DangleCommon: return "DangleCommon";
  }
  // Reached only by a value outside the four enumerators, which a cast can produce.
  return "Unknown";
}

// The index passed here is what kind() casts to DevKind, so the order of the variant's
// alternatives and the enum's values must change together. The constructor is private, which rules
// out make_shared.
DevEntryPtr DevEntry::keyboard(std::shared_ptr<zq_dev_api::TovDevApi> dev) {
  return DevEntryPtr(new DevEntry(Obj(std::in_place_index<0>, std::move(dev))));
}
DevEntryPtr DevEntry::boot(std::shared_ptr<zq_dev_api::BootApi> dev) {
  return DevEntryPtr(new DevEntry(Obj(std::in_place_index<1>, std::move(dev))));
}
DevEntryPtr DevEntry::vender(std::shared_ptr<zq_dev_api::VenderApi> dev) {
  return DevEntryPtr(new DevEntry(Obj(std::in_place_index<2>, std::move(dev))));
}
DevEntryPtr DevEntry::dangle_common(std::shared_ptr<zq_dev_api::DangleApi> dev) {
  return DevEntryPtr(new DevEntry(Obj(std::in_place_index<3>, std::move(dev))));
}

// Returns a reference into the device object, not a copy, so it must not outlive the entry that
// keeps the object alive.
const ZQDeviceInfo& DevEntry::info() const {
  switch (obj_.index()) {
    case 0: return std::get<0>(obj_)->hid_device().info();
    case 1: return std::get<1>(obj_)->hid_device().info();
    case 2: return std::get<2>(obj_)->inner();
    default: return std::get<3>(obj_)->hid_device().info();
  }
}

std::shared_ptr<zq_dev_api::TovDevApi> DevEntry::as_keyboard() const {
  return obj_.index() == 0 ? std::get<0>(obj_) : nullptr;
}
std::shared_ptr<zq_dev_api::BootApi> DevEntry::as_boot() const {
  return obj_.index() == 1 ? std::get<1>(obj_) : nullptr;
}
std::shared_ptr<zq_dev_api::VenderApi> DevEntry::as_vender() const {
  return obj_.index() == 2 ? std::get<2>(obj_) : nullptr;
}
std::shared_ptr<zq_dev_api::DangleApi> DevEntry::as_dangle() const {
  return obj_.index() == 3 ? std::get<3>(obj_) : nullptr;
}

// The pointer is borrowed: the caller keeps the entry, or its own shared reference to the device,
// while using it.
zq_dev_api::DevBase* DevEntry::dev_base() const {
  switch (obj_.index()) {
    case 0: return std::get<0>(obj_).get();
    case 1: return std::get<1>(obj_).get();
    case 3: return std::get<3>(obj_).get();
    default: return nullptr;
  }
}

const zq_hid_device::ZQHidDevice* DevEntry::hid_identity() const {
  if (auto* b = dev_base()) return &b->hid_device();
  // dev_base is null for a vendor entry, so alternative 2 is read here. The cast yields null when
  // the source is not itself a HID device object.
  return dynamic_cast<const zq_hid_device::ZQHidDevice*>(std::get<2>(obj_).get());
}

std::string debug(const DevEntry& e) {
  return debug(e.kind()) + "(" + zq_hid_device::debug(e.info()) + ")";
}

std::string debug(const DevChange& c) {
  switch (c.kind) {
    case DevChange::Kind::Add: return "Add(" + zq_hid_device::debug(c.info) + ")";
    case DevChange::Kind::Remove: return "Remove(" + zq_hid_device::debug(c.info) + ")";
    case DevChange::Kind::Change: return "Change(" + zq_hid_device::debug(c.info) + ")";
    case DevChange::Kind::RefreshVendor: return "RefreshVendor";
  }
  return "RefreshVendor";
}

std::string debug_send_error(const DevChange& c) { return "SendError(" + debug(c) + ")"; }

// Builds the digits from the lowest up, putting each in front: 507 gives "7", "07", then "507".
// Zero is answered first because the loop would leave the string empty.
std::string debug_u128(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return s;
}

std::string debug(const StartRecord& r) {
  return rt::DebugStruct("StartRecord")
      .field("time", debug_u128(r.time))
      .field("vender_msg", zq_hid_device::debug(r.vender_msg))
      .finish();
}

}  // namespace zq_dev_manger
