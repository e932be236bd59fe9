#pragma once
// The checksum a frame carries: the NOT of the 8-bit sum of the bytes before it, written into
// byte 7 or byte 8 (one byte later on BLE, whose frames lead with a byte of their own), or none.
#include <cstdint>

namespace zq_hid_device {

enum class CheckSum : std::uint8_t {
  Sum7,  // bytes 0-6 summed into byte 7
  Sum8,  // bytes 0-7 summed into byte 8
  None,
};

}  // namespace zq_hid_device
