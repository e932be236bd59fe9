#pragma once
// The wire between the hidraw node library (preloaded into the process under test) and the
// simulated kernel (in the test process). Both ends are SOCK_SEQPACKET connections to one
// abstract unix socket named by SIM_HIDRAW_SOCKET, so every message keeps its boundaries.
//
// Opening /dev/hidrawN makes two connections:
// - the data connection, which the caller gets as its file descriptor: the kernel sends one
//   message per input report, the library answers each report read with a one-byte Ack (so the
//   kernel can keep hidraw's 64-report queue), and an unplug shuts it down (poll then reports
//   a hang-up, reads fail once the queued reports are read);
// - the control connection, private to the library: one Request and one Reply at a time, for
//   writes and ioctls, so a thread blocked in read never sees an ioctl's answer.
// A stat of /dev/hidrawN uses a short connection of its own.
#include <cstdint>

namespace hidraw_sim {

inline constexpr const char* kSocketEnv = "SIM_HIDRAW_SOCKET";
// The character-device major of the simulated hidraw nodes.
inline constexpr unsigned kHidrawMajor = 243;
// hidraw's HID_MAX_BUFFER_SIZE: the largest report a write or a feature ioctl takes.
inline constexpr std::uint32_t kMaxReport = 16384;

enum class Op : std::uint32_t {
  Open = 1,    // a: minor, b: open flags        -> ret: handle id, data: NodeStat
  Attach = 2,  // a: handle id                   -> ret: 0
  Ioctl = 3,   // b: request, data: input bytes  -> ret: the ioctl's result, data: output bytes
  Write = 4,   // data: the report               -> ret: bytes written
  Stat = 5,    // a: minor                       -> ret: 0, data: NodeStat
};

struct Request {
  std::uint32_t op;
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t len;  // bytes that follow in the same message
};

struct Reply {
  std::int32_t ret;
  std::int32_t err;  // errno when ret < 0
  std::uint32_t len;
  std::uint32_t reserved;
};

struct NodeStat {
  std::uint32_t mode;  // permission bits
  std::uint32_t uid;
  std::uint32_t gid;
  std::uint32_t minor;
};

inline constexpr std::uint8_t kAck = 'A';

}  // namespace hidraw_sim
