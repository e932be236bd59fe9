#pragma once
// ComError: the error of a failed step of the microphone operations. The name is kept from the
// service's API although no COM is involved on Linux: the code is a PulseAudio error code and
// the message its description. "No microphone" (no default source, or the default source only
// records an output) is PA_ERR_NOENTITY: "No such entity (0x00000005)".
#include <cstdint>
#include <string>

#include "rt/result.hpp"

namespace mircophone {

struct ComError {
  std::int32_t code = 0;
  std::string message;  // may be empty

  // The message, a blank and the code in parentheses as 0x and eight upper-case hex digits; the
  // code alone when there is no message.
  std::string text() const;
  friend bool operator==(const ComError&, const ComError&) = default;
};

std::string debug(const ComError& e);  // ComError { code: 5, message: "No such entity" }

// A value or a ComError.
template <class T>
using ComResult = rt::Result<T, ComError>;

}  // namespace mircophone
