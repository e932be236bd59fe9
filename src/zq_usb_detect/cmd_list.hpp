#pragma once
// The built-in command-id table: the one-byte ids of the vendor command protocol.
// Part of the catalog, beside the supported-device table; it keeps the namespace of the device
// interfaces that read it, zq_dev_api.
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/result.hpp"

namespace zq_dev_api {

struct CMDList {
  std::uint8_t FEA_CMD_SET_REV = 0;
  std::uint8_t FEA_CMD_GET_REV = 0;
  std::uint8_t FEA_CMD_GET_INFOR = 0;
  std::uint8_t FEA_CMD_SET_RESERT = 0;
  std::uint8_t FEA_CMD_GET_BATTERY = 0;
  std::uint8_t FEA_CMD_SET_REPORT = 0;
  std::uint8_t FEA_CMD_GET_REPORT = 0;
  std::uint8_t FEA_CMD_SET_PROFILE = 0;
  std::uint8_t FEA_CMD_GET_PROFILE = 0;
  std::uint8_t FEA_CMD_SET_KBOPTION = 0;
  std::uint8_t FEA_CMD_GET_KBOPTION = 0;
  std::uint8_t FEA_CMD_SET_LEDPARAM = 0;
  std::uint8_t FEA_CMD_GET_LEDPARAM = 0;
  std::uint8_t FEA_CMD_SET_SLEDPARAM = 0;
  std::uint8_t FEA_CMD_GET_SLEDPARAM = 0;
  std::uint8_t FEA_CMD_SET_KEYMATRIX = 0;
  std::uint8_t FEA_CMD_GET_KEYMATRIX = 0;
  std::uint8_t FEA_CMD_SET_KEYENABLE = 0;
  std::uint8_t FEA_CMD_GET_KEYENABLE = 0;
  std::uint8_t FEA_CMD_SET_MACRO = 0;
  std::uint8_t FEA_CMD_GET_MACRO = 0;
  std::uint8_t FEA_CMD_SET_USERPIC = 0;
  std::uint8_t FEA_CMD_GET_USERPIC = 0;
  std::uint8_t FEA_CMD_SET_AUDIO = 0;
  std::uint8_t FEA_CMD_SET_WINDOS = 0;
  bool operator==(const CMDList&) const = default;
};

// The built-in TOML text, byte for byte.
extern const std::string_view CMD_LIST_TOML;

rt::Result<CMDList> parse_cmd_list(std::string_view toml_text);

// The process-wide record, built on the first call (concurrent first callers wait for the one
// build); afterwards a plain read. A text that cannot be read throws std::runtime_error with
// "called `Result::unwrap()` on an `Err` value: " and the reader's error, every time.
const CMDList& get_cmd_list();

}  // namespace zq_dev_api
