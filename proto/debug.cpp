// Debug forms of the messages for diagnostic lines: `Name { field: value, ... }` in field-number
// order, enums by value name (the bare number when it has none), absent sub-messages and unset
// oneofs as None, set ones as Some(Arm(...)).
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "proto/codec.hpp"
#include "rt/debug.hpp"

namespace proto {
namespace {

// Shortest text that reads back to the same single-precision value, ".0" on whole numbers.
std::string debug_float(float f) {
  // NaN equals nothing, itself included, so the comparison in the loop below could not succeed for
  // it. Both special cases therefore leave before any formatting.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  // Nine significant digits are enough to tell any two single-precision values apart, so the last
  // pass fits even if no shorter one did. For 0.25f, one digit gives "0.2", which reads back as
  // another value; two digits give "0.25" and the loop stops.
  for (int prec = 1; prec <= 9; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  std::string s = buf;
  // "%g" drops a bare decimal point, so 5.0f arrives here as "5" and leaves as "5.0". Text that
  // already has a point or an exponent is kept as it is.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// Takes the raw number because DeviceList::type can hold values outside ChangeType. The names are
// repeated by hand, so a new enumerator prints as its number until it gets a case here.
std::string change_type_name(std::int32_t v) {
  switch (v) {
    case 0: return "Init";
    case 1: return "Add";
    case 2: return "Remove";
    case 3: return "Change";
    default: return std::to_string(v);
  }
}

// Works like change_type_name, for Device::dev_type and the DeviceType names.
std::string device_type_name(std::int32_t v) {
  switch (v) {
    case 0: return "TovKeyboard";
    case 1: return "TovBoot";
    case 2: return "TovVender";
    default: return std::to_string(v);
  }
}

}  // namespace

std::string debug(const ReadMsg& m) {
  return rt::DebugStruct("ReadMsg").field("device_path", rt::debug_str(m.device_path)).finish();
}

std::string debug(const Empty&) { return "Empty"; }

std::string debug(const Status24& m) {
  return rt::DebugStruct("Status24")
      .field("battery", rt::debug(m.battery))
      .field("is_online", rt::debug(m.is_online))
      .finish();
}

std::string debug(const DangleStatus& m) {
  std::string arm = "None";
  if (m.dangle_dev) {
    // The variant has just two alternatives, so once Empty is ruled out std::get cannot throw.
    arm = std::holds_alternative<Empty>(*m.dangle_dev)
              ? "Some(Empty(Empty))"
              : "Some(Status(" + debug(std::get<Status24>(*m.dangle_dev)) + "))";
  }
  return rt::DebugStruct("DangleStatus").field("dangle_dev", arm).finish();
}

std::string debug(const Device& m) {
  return rt::DebugStruct("Device")
      .field("dev_type", device_type_name(m.dev_type))
      .field("is24", rt::debug(m.is24))
      .field("path", rt::debug_str(m.path))
      .field("id", rt::debug(m.id))
      .field("battery", rt::debug(m.battery))
      .field("is_online", rt::debug(m.is_online))
      .field("vid", rt::debug(m.vid))
      .field("pid", rt::debug(m.pid))
      .finish();
}

std::string debug(const DangleCommon& m) {
  return rt::DebugStruct("DangleCommon")
      .field("keyboard", rt::debug(m.keyboard))
      .field("mouse", rt::debug(m.mouse))
      .field("path", rt::debug_str(m.path))
      .field("keyboard_id", rt::debug(m.keyboard_id))
      .field("mouse_id", rt::debug(m.mouse_id))
      .field("vid", rt::debug(m.vid))
      .field("pid", rt::debug(m.pid))
      .finish();
}

std::string debug(const ZqDev& m) {
  std::string arm = "None";
  if (m.oneof_dev) {
    // `&*` turns the optional into a pointer to its variant; get_if then returns null for the
    // other arm instead of throwing.
    if (const auto* d = std::get_if<Device>(&*m.oneof_dev)) {
      arm = "Some(Dev(" + debug(*d) + "))";
    } else {
      arm = "Some(DangleCommonDev(" + debug(std::get<DangleCommon>(*m.oneof_dev)) + "))";
    }
  }
  return rt::DebugStruct("ZqDev").field("oneof_dev", arm).finish();
}

std::string debug(const DeviceList& m) {
  std::string list = "[";
  for (std::size_t i = 0; i < m.dev_list.size(); ++i) {
    if (i != 0) list += ", ";
    list += debug(m.dev_list[i]);
  }
  list += "]";
  // The second label is literally "r#type" although the member is `type`, so anything searching
  // the diagnostics must look for the longer form.
  return rt::DebugStruct("DeviceList")
      .field("dev_list", list)
      .field("r#type", change_type_name(m.type))
      .finish();
}

std::string debug(const Progress& m) {
  return rt::DebugStruct("Progress")
      .field("progress", debug_float(m.progress))
      .field("err", rt::debug_str(m.err))
      .finish();
}

}  // namespace proto
