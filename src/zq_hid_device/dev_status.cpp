/*
 * Prints each status record as its type name followed by its fields, built up through
 * rt::DebugStruct. The field names are literals, so a field added to a record or renamed there
 * must be changed here too.
 */
#include "zq_hid_device/dev_status.hpp"

#include "rt/debug.hpp"

namespace zq_hid_device {

std::string debug(const Status24& s) {
  return rt::DebugStruct("Status24")
      .field("is_ready_read", rt::debug(s.is_ready_read))
      .field("battery", rt::debug(s.battery))
      .field("is_online", rt::debug(s.is_online))
      .field("is_write_finish", rt::debug(s.is_write_finish))
      .finish();
}

// Absent halves and ids are passed on as empty optionals, so their names still appear.
std::string debug(const DangleCommonStatus& s) {
  return rt::DebugStruct("DangleCommonStatus")
      .field("keyboard_status", rt::debug(s.keyboard_status))
      .field("mouse_status", rt::debug(s.mouse_status))
      .field("keyboard_id", rt::debug(s.keyboard_id))
      .field("mouse_id", rt::debug(s.mouse_id))
      .finish();
}

std::string debug(const BleStatus& s) {
  return rt::DebugStruct("BleStatus")
      .field("value", rt::debug(s.value))
      .field("battery", rt::debug(s.battery))
      .field("is_online", rt::debug(s.is_online))
      .finish();
}

}  // namespace zq_hid_device
