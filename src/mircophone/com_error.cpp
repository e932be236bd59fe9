/*
 * Renders a microphone error as reply text for clients and as a struct-style dump for debugging.
 */
#include "mircophone/com_error.hpp"

#include <cinttypes>
#include <cstdio>

#include "rt/debug.hpp"

namespace mircophone {

std::string ComError::text() const {
  char hex[16];
  // The unsigned cast keeps negative codes at eight digits: -1 prints as 0xFFFFFFFF.
  std::snprintf(hex, sizeof hex, "0x%08" PRIX32, static_cast<std::uint32_t>(code));
  if (message.empty()) return hex;
  return message + " (" + hex + ")";
}

std::string debug(const ComError& e) {
  return rt::DebugStruct("ComError")
      .field("code", rt::debug(e.code))
      .field("message", rt::debug_str(e.message))
      .finish();
}

}  // namespace mircophone
