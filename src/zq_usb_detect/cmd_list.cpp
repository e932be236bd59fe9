/*
 * Supplies the command ids as a CMDList record, read from a TOML text built into the program. The
 * getter parses that text on first use through a BuiltOnce holder, and later calls return the same
 * record. Parsing goes from text to a TOML document, then through a field table that pairs each
 * key with the member it fills.
 */
#include "zq_usb_detect/cmd_list.hpp"

#include <array>

#include "zq_usb_detect/built_once.hpp"
#include "zq_usb_detect/toml_fill.hpp"

namespace zq_dev_api {

// The command-id table, CR LF line ends.
const std::string_view CMD_LIST_TOML =
    "FEA_CMD_SET_REV = 0x00\r\n"
    "FEA_CMD_GET_REV = 0x80\r\n"
    "FEA_CMD_GET_INFOR = 0x8F\r\n"
    "FEA_CMD_SET_RESERT = 0x02\r\n"
    "FEA_CMD_GET_BATTERY = 0x83\r\n"
    "FEA_CMD_SET_REPORT = 0x04\r\n"
    "FEA_CMD_GET_REPORT = 0x84\r\n"
    "FEA_CMD_SET_PROFILE = 0x05\r\n"
    "FEA_CMD_GET_PROFILE = 0x85\r\n"
    "FEA_CMD_SET_KBOPTION = 0x06\r\n"
    "FEA_CMD_GET_KBOPTION = 0x86\r\n"
    "FEA_CMD_SET_LEDPARAM = 0x07\r\n"
    "FEA_CMD_GET_LEDPARAM = 0x87\r\n"
    "FEA_CMD_SET_SLEDPARAM = 0x08\r\n"
    "FEA_CMD_GET_SLEDPARAM = 0x88\r\n"
    "FEA_CMD_SET_KEYMATRIX = 0x09\r\n"
    "FEA_CMD_GET_KEYMATRIX = 0x89\r\n"
    "FEA_CMD_SET_KEYENABLE = 0x0A\r\n"
    "FEA_CMD_GET_KEYENABLE = 0x8A\r\n"
    "FEA_CMD_SET_MACRO = 0x0B\r\n"
    "FEA_CMD_GET_MACRO = 0x8B\r\n"
    "FEA_CMD_SET_USERPIC = 0x0C\r\n"
    "FEA_CMD_GET_USERPIC = 0x8C\r\n"
    "FEA_CMD_SET_AUDIO = 0x0D\r\n"
    "FEA_CMD_SET_WINDOS = 0x0E\r\n";

namespace {

using zq_usb_detect::toml_fill::Field;

// The one argument becomes both the key string, through #name, and the member written, through
// r.name, so the two cannot drift apart. For FEA_CMD_GET_INFOR the lambda hands the node holding
// 0x8F, which is 143, to set_int together with that member. The lambda captures nothing, which
// lets the entries sit in a constexpr table.
#define ZQ_CMD_FIELD(name)                                                      \
  Field<CMDList> {                                                              \
#name, true,                                                                \
        [](const toml::node& v,                                                 \
           CMDList& r) { return zq_usb_detect::toml_fill::set_int(v, r.name); } \
  }

// The size is spelled out and must follow the list: an extra entry does not compile, while a
// missing one would leave a blank entry at the end. A new command needs a line in the text, a
// member in CMDList and an entry here.
constexpr std::array<Field<CMDList>, 25> kCmdListFields{{
    ZQ_CMD_FIELD(FEA_CMD_SET_REV),       ZQ_CMD_FIELD(FEA_CMD_GET_REV),
    ZQ_CMD_FIELD(FEA_CMD_GET_INFOR),     ZQ_CMD_FIELD(FEA_CMD_SET_RESERT),
    ZQ_CMD_FIELD(FEA_CMD_GET_BATTERY),   ZQ_CMD_FIELD(FEA_CMD_SET_REPORT),
    ZQ_CMD_FIELD(FEA_CMD_GET_REPORT),    ZQ_CMD_FIELD(FEA_CMD_SET_PROFILE),
    ZQ_CMD_FIELD(FEA_CMD_GET_PROFILE),   ZQ_CMD_FIELD(FEA_CMD_SET_KBOPTION),
    ZQ_CMD_FIELD(FEA_CMD_GET_KBOPTION),  ZQ_CMD_FIELD(FEA_CMD_SET_LEDPARAM),
    ZQ_CMD_FIELD(FEA_CMD_GET_LEDPARAM),  ZQ_CMD_FIELD(FEA_CMD_SET_SLEDPARAM),
    ZQ_CMD_FIELD(FEA_CMD_GET_SLEDPARAM), ZQ_CMD_FIELD(FEA_CMD_SET_KEYMATRIX),
    ZQ_CMD_FIELD(FEA_CMD_GET_KEYMATRIX), ZQ_CMD_FIELD(FEA_CMD_SET_KEYENABLE),
    ZQ_CMD_FIELD(FEA_CMD_GET_KEYENABLE), ZQ_CMD_FIELD(FEA_CMD_SET_MACRO),
    ZQ_CMD_FIELD(FEA_CMD_GET_MACRO),     ZQ_CMD_FIELD(FEA_CMD_SET_USERPIC),
    ZQ_CMD_FIELD(FEA_CMD_GET_USERPIC),   ZQ_CMD_FIELD(FEA_CMD_SET_AUDIO),
    ZQ_CMD_FIELD(FEA_CMD_SET_WINDOS),
}};

#undef ZQ_CMD_FIELD

}  // namespace

// Takes any text and reports failure through the Result, whereas get_cmd_list turns a failure into
// an exception.
rt::Result<CMDList> parse_cmd_list(std::string_view toml_text) {
  auto doc = zq_usb_detect::toml_fill::parse_text(toml_text);
  // The document is dereferenced next, so a parse error has to leave the function here.
  DRIVER_TRY(doc);
  return zq_usb_detect::toml_fill::fill_record<CMDList>(*doc, "CMDList", kCmdListFields);
}

const CMDList& get_cmd_list() {
  // Initialising a local static is thread-safe, and it only stores the lambda; parsing waits for
  // get(). The returned reference points into this static, so callers can keep it without copying
  // the record.
  static zq_usb_detect::BuiltOnce<CMDList> table([] { return parse_cmd_list(CMD_LIST_TOML); });
  return table.get();
}

}  // namespace zq_dev_api
