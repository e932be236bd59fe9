/*
 * Keeps the supported-device table as TOML text and turns it into typed rows through arrays of
 * field descriptors. A toml++ tree is built first; the outer descriptors then pick out the three
 * lists, and each list passes its elements to the row descriptors, which check type and range and
 * store the value. The first error met ends the read, so a caller gets a complete table or none.
 * The process-wide accessor runs this path over the built-in text and shares the one result.
 */
#include "zq_usb_detect/support_config.hpp"

#include <array>

#include "rt/debug.hpp"
#include "zq_usb_detect/built_once.hpp"
#include "zq_usb_detect/toml_fill.hpp"

namespace zq_usb_detect {

// The supported-device table, CR LF line ends. The vendor and product ids below are
// placeholders in the F0xx vendor range (not assigned to any maker we know of): every group and
// row kind the service handles is present, but no real product matches until the real ids are
// put in. Keep each row on its own line and the groups in this order: discovery takes the first
// matching row.
const std::string_view SUPPORT_CONFIG_TOML =
    "support = [\r\n"
    "  # 新一代接收器 (2.4G)\r\n"
    "  { vid = 0xF0D0, pid = 0x5001, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0D0, pid = 0x5002, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0D0, pid = 0x5003, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0D0, pid = 0x500A, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0D0, pid = 0x500b, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0D0, pid = 0x500C, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0D0, pid = 0x500d, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  # 蓝牙\r\n"
    "  { vid = 0xF0B1, pid = 0x6001, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x6002, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x6003, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x6004, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x6005, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x600A, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x600B, usage = 0x202, usage_page = 0xFF55, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x6101, usage = 0x202, usage_page = 0xFF66, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x6102, usage = 0x202, usage_page = 0xFF66, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x610c, usage = 0x202, usage_page = 0xFF66, interface_number = -1, ble = true },\r\n"
    "  { vid = 0xF0B1, pid = 0x610d, usage = 0x202, usage_page = 0xFF66, interface_number = -1, ble = true },\r\n"
    "  # ==================================\r\n"
    "  { vid = 0xf0a1, pid = 0x0001, usage = 2, usage_page = 0xffff, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0002, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0003, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0004, usage = 2, usage_page = 0xffff, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0005, usage = 2, usage_page = 0xFFFF, interface_number = 2},\r\n"
    "  { vid = 0xf0a1, pid = 0x0006, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0007, usage = 2, usage_page = 0xffff, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0008, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0009, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x000A, usage = 2, usage_page = 0xffff, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x000B, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x000c, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x000d, usage = 2, usage_page = 0xffff, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0101, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0102, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0103, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0104, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0105, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0106, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0107, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0108, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x010E, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xf0a1, pid = 0x010f, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  # brand-a\r\n"
    "  { vid = 0xF0C1, pid = 0x0201, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xF0C1, pid = 0x0202, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  # brand-b\r\n"
    "  { vid = 0xF0C2, pid = 0x0301, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  { vid = 0xF0C2, pid = 0x0302, usage = 6, usage_page = 0x01, interface_number = 0 },\r\n"
    "  # brand-c\r\n"
    "  { vid = 0xF0C3, pid = 0x0401, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0C3, pid = 0x0402, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0C3, pid = 0x0403, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0C3, pid = 0x0404, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0C3, pid = 0x0405, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0C3, pid = 0x0406, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0C3, pid = 0x04A1, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0C3, pid = 0x04a2, usage = 2, usage_page = 0xFFFF, interface_number = 2, dongle_common = true },\r\n"
    "  { vid = 0xF0C3, pid = 0x04B1, usage = 2, usage_page = 0xFFFF, interface_number = 1 },\r\n"
    "  # 鼠标\r\n"
    "  { vid = 0xF0E1, pid = 0x0501, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0E1, pid = 0x0502, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xF0E1, pid = 0x0503, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  { vid = 0xf0a1, pid = 0x0001, usage = 2, usage_page = 0xFFFF, interface_number = -1 },\r\n"
    "  # ================ 手柄\r\n"
    "  { vid = 0xF0E2, pid = 0x0601, usage = 2, usage_page = 0xFFFF, interface_number = 2 },\r\n"
    "  # 耳机\r\n"
    "  { vid = 0xF0E3, pid = 0x0701, usage = 2, usage_page = 0xFFFF, interface_number = 0 },\r\n"
    "]\r\n"
    "\r\n"
    "boot = [\r\n"
    "  { vid = 0xF0F1, pid = 0x7001, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7002, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7003, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7004, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7005, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7006, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7007, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7008, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7009, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x700A, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x700b, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x700C, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x700d, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x700E, usage = 1, usage_page = 0xFF01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7101, usage = 1, usage_page = 0x0C, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7102, usage = 1, usage_page = 0x0C, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7201, usage = 2, usage_page = 0xFFFF, interface_number = -1 },\r\n"
    "  { vid = 0xF0F1, pid = 0x7001, usage = 6, usage_page = 0x01, interface_number = -1 },\r\n"
    "  # brand-c\r\n"
    "  { vid = 0xF0F2, pid = 0x7401, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7402, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7403, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7404, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7405, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7406, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7407, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7408, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "  { vid = 0xF0F2, pid = 0x7409, usage = 1, usage_page = 0xff01, interface_number = -1 },\r\n"
    "]\r\n"
    "\r\n"
    "vender = [\r\n"
    "  { usage = 1, usage_page = 0xffff, interface_number = 1 },\r\n"
    "  { vid = 0xF0D0, pid = 0x5001, usage = 1, usage_page = 0xfffe, interface_number = 1 },\r\n"
    "]\r\n";

namespace {

using toml_fill::Field;

// Order counts here: a row written as an array is filled by position, and the first absent
// required entry is the one the error names. The first five are required; the last three stay
// nullopt when absent, which is distinct from false, so a row with only vid, pid, usage,
// usage_page and interface_number is complete. Keep the array size equal to the number of entries:
// a spare slot would hold a null `set`, which a long enough array row would call.
constexpr std::array<Field<SupportDev>, 8> kSupportDevFields{{
    {"vid", true, [](const toml::node& v, SupportDev& r) { return toml_fill::set_int(v, r.vid); }},
    {"pid", true, [](const toml::node& v, SupportDev& r) { return toml_fill::set_int(v, r.pid); }},
    {"usage", true,
     [](const toml::node& v, SupportDev& r) { return toml_fill::set_int(v, r.usage); }},
    {"usage_page", true,
     [](const toml::node& v, SupportDev& r) { return toml_fill::set_int(v, r.usage_page); }},
    {"interface_number", true,
     [](const toml::node& v, SupportDev& r) { return toml_fill::set_int(v, r.interface_number); }},
    {"report_id", false,
     [](const toml::node& v, SupportDev& r) { return toml_fill::set_int(v, r.report_id); }},
    {"dongle_common", false,
     [](const toml::node& v, SupportDev& r) { return toml_fill::set_bool(v, r.dongle_common); }},
    {"ble", false,
     [](const toml::node& v, SupportDev& r) { return toml_fill::set_bool(v, r.ble); }},
}};

// `vid` and `pid` have no entry, so a `vender` row that carries them has them skipped as unknown
// keys. The second built-in row, written with vid 0xF0D0 and pid 0x5001, therefore reads as usage
// 1, usage page 0xfffe and interface 1, and nothing of the pair is kept.
constexpr std::array<Field<SupportVender>, 3> kSupportVenderFields{{
    {"usage", true,
     [](const toml::node& v, SupportVender& r) { return toml_fill::set_int(v, r.usage); }},
    {"usage_page", true,
     [](const toml::node& v, SupportVender& r) { return toml_fill::set_int(v, r.usage_page); }},
    {"interface_number", true,
     [](const toml::node& v, SupportVender& r) {
       // The member's type picks the range: an int32_t takes -1 as well as 1, while the two
       // uint16_t members above reject it with "invalid value: integer `-1`, expected u16".
       return toml_fill::set_int(v, r.interface_number);
     }},
}};

// Shared by `support` and `boot`, so both accept the same row keys. Rows keep the order of the
// text and duplicates are not merged: vid 0xf0a1 with pid 0x0001 stands twice in `support`, with
// interface 2 and -1, and both rows survive. An empty array gives an empty vector; a bad row
// leaves `out` as it was, since the rows are gathered aside first.
rt::Result<void> set_dev_list(const toml::node& v, std::vector<SupportDev>& out) {
  // The row type is spelled out because a std::array does not deduce to the span parameter. The
  // quoted name serves the error texts: a row `[0xF0D0, 0x5001, 2, 0xFFFF, 2]` fails with "invalid
  // length 5, expected struct SupportDev with 8 elements", as an array row may not leave out the
  // optional fields.
  return toml_fill::set_list<SupportDev>(v, out, "SupportDev", kSupportDevFields);
}

// All three lists are required, so a table without boot rows still needs `boot = []`. Values are
// read in the order of the text and absence is checked last: a bad row in `boot` is reported even
// when `vender` is missing too. Other keys are skipped, so a misspelt `vender` shows up as a
// missing field.
constexpr std::array<Field<SupportDevList>, 3> kSupportDevListFields{{
    {"support", true,
     [](const toml::node& v, SupportDevList& r) { return set_dev_list(v, r.support); }},
    {"boot", true, [](const toml::node& v, SupportDevList& r) { return set_dev_list(v, r.boot); }},
    {"vender", true,
     [](const toml::node& v, SupportDevList& r) {
       // Row type, name and descriptors must agree. An element that cannot be a row, such as `5`,
       // fails with "invalid type: integer `5`, expected struct SupportVender".
       return toml_fill::set_list<SupportVender>(v, r.vender, "SupportVender",
                                                 kSupportVenderFields);
     }},
}};

}  // namespace

// The members are listed by hand; nothing ties this chain to the struct or to kSupportDevFields,
// so a new member has to be added in all three places. The optionals are passed whole, so an
// absent flag is not turned into false on the way.
std::string debug(const SupportDev& d) {
  return rt::DebugStruct("SupportDev")
      .field("vid", rt::debug(d.vid))
      .field("pid", rt::debug(d.pid))
      .field("usage", rt::debug(d.usage))
      .field("usage_page", rt::debug(d.usage_page))
      .field("interface_number", rt::debug(d.interface_number))
      .field("report_id", rt::debug(d.report_id))
      .field("dongle_common", rt::debug(d.dongle_common))
      .field("ble", rt::debug(d.ble))
      .finish();
}

// Covers what was kept of the row: the two built-in rows share usage 1 and interface 1, so only
// usage_page, 0xffff against 0xfffe, tells them apart.
std::string debug(const SupportVender& v) {
  return rt::DebugStruct("SupportVender")
      .field("usage", rt::debug(v.usage))
      .field("usage_page", rt::debug(v.usage_page))
      .field("interface_number", rt::debug(v.interface_number))
      .finish();
}

// Works on the given text alone and leaves the process-wide table untouched. The returned list
// holds numbers and flags copied out of the tree, so it stays valid after `doc` and the text are
// gone.
rt::Result<SupportDevList> parse_support_dev_list(std::string_view toml_text) {
  auto doc = toml_fill::parse_text(toml_text);
  // Has to come before `*doc` is used: after a syntax error there is no tree to fill from.
  DRIVER_TRY(doc);
  // The root of a TOML document is a table, so the by-key branch of fill_record applies; a text
  // with no keys gives "missing field `support`", after the first descriptor.
  return toml_fill::fill_record<SupportDevList>(*doc, "SupportDevList", kSupportDevListFields);
}

// Returns a reference into a function-local static, so callers share one table and can keep the
// reference without copying. Being a function, it puts the read off until the first access; an
// exception from a namespace-level initializer would end the process before main, whereas here it
// reaches a caller.
const SupportDevList& SUPPORT_DEV_LIST() {
  static BuiltOnce<SupportDevList> table(
      [] { return parse_support_dev_list(SUPPORT_CONFIG_TOML); });
  return table.get();
}

}  // namespace zq_usb_detect
