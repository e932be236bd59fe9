// Reply and stream encoding: fields in number order, proto3 defaults left out (a float equal to
// 0.0, so -0.0 too, is left out; NaN is written), int32 and enums sign-extended to 64 bits,
// present sub-messages written even when their body is empty.
#include <cstring>

#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace proto {
namespace {

// Holds for numbers up to 15: 16 << 3 is already 128, which as a varint takes two bytes. A higher
// number would need changes here and in the len_ functions, which count one byte per key.
constexpr std::uint8_t key(std::uint32_t number, WireType wt) {
  return static_cast<std::uint8_t>((number << 3) | static_cast<std::uint32_t>(wt));
}

// Every key of these messages fits in one byte.
std::size_t len_varint(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_len(v); }
// Sign extension makes negatives long: -1 becomes a ten-byte varint, 11 bytes with its key.
std::size_t len_int32(std::int32_t v) {
  return len_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
// One key byte and the value 1.
std::size_t len_bool(bool v) { return v ? 2 : 0; }
// One key byte and four bytes of value; the test must match the one in put_float.
std::size_t len_float(float v) { return v == 0.0f ? 0 : 5; }
// For 300 bytes this is 1 for the key, 2 for the length and 300 for the content, 303 in all. Zero
// still costs 2 bytes.
std::size_t len_delimited(std::size_t n) { return 1 + varint_len(n) + n; }
// For plain fields, where empty means absent. List elements and sub-messages use len_delimited
// directly because they are written even when empty.
template <class S>
std::size_t len_bytes(const S& s) {
  return s.empty() ? 0 : len_delimited(s.size());
}

// Writes seven bits at a time, lowest first, with the top bit marking that more follow: 300
// becomes AC 02. Like the other put_ functions it checks no bounds and returns the next free
// position; the space comes from encoded_len.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}
std::uint8_t* put_uint(std::uint8_t* p, std::uint32_t number, std::uint64_t v) {
  if (v == 0) return p;
  *p++ = key(number, WireType::Varint);
  return put_varint(p, v);
}
std::uint8_t* put_int32(std::uint8_t* p, std::uint32_t number, std::int32_t v) {
  return put_uint(p, number, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
std::uint8_t* put_bool(std::uint8_t* p, std::uint32_t number, bool v) {
  if (!v) return p;
  *p++ = key(number, WireType::Varint);
  *p++ = 1;
  return p;
}
// Copies the bit pattern and emits it lowest byte first by shifting, so the result does not depend
// on the host's byte order: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
std::uint8_t* put_float(std::uint8_t* p, std::uint32_t number, float v) {
  if (v == 0.0f) return p;
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  *p++ = key(number, WireType::ThirtyTwoBit);
  for (int i = 0; i < 4; ++i) *p++ = static_cast<std::uint8_t>(bits >> (8 * i));
  return p;
}
// Does not leave out empty content: with n 0 it writes the key and a zero length. put_bytes is the
// variant that skips.
std::uint8_t* put_raw(std::uint8_t* p, std::uint32_t number, const void* data, std::size_t n) {
  *p++ = key(number, WireType::LengthDelimited);
  p = put_varint(p, n);
  // An empty vector may return a null data pointer, which memcpy does not allow even for zero
  // bytes.
  if (n != 0) std::memcpy(p, data, n);
  return p + n;
}
template <class S>
std::uint8_t* put_bytes(std::uint8_t* p, std::uint32_t number, const S& s) {
  return s.empty() ? p : put_raw(p, number, s.data(), s.size());
}
template <class M>
std::size_t len_message(const M& m) {
  return len_delimited(encoded_len(m));
}

// Each message's body into a buffer already sized by encoded_len; returns the end.
std::uint8_t* write(const Empty&, std::uint8_t* p) { return p; }
// These must be declared before put_message. Its call to write depends on the template type, and
// argument-dependent lookup searches proto but not the unnamed namespace inside it, so an overload
// declared later would not be found. A new nested message type needs a line here.
std::uint8_t* write(const Status24& m, std::uint8_t* p);
std::uint8_t* write(const DangleStatus& m, std::uint8_t* p);
std::uint8_t* write(const Device& m, std::uint8_t* p);
std::uint8_t* write(const DangleCommon& m, std::uint8_t* p);
std::uint8_t* write(const ZqDev& m, std::uint8_t* p);

// The length precedes the body, so it is computed before anything is written. A Status24 with
// battery 85 and online has the body 08 55 10 01; as field 2 it becomes 12 04 08 55 10 01.
template <class M>
std::uint8_t* put_message(std::uint8_t* p, std::uint32_t number, const M& m) {
  *p++ = key(number, WireType::LengthDelimited);
  p = put_varint(p, encoded_len(m));
  return write(m, p);
}

std::uint8_t* write(const Status24& m, std::uint8_t* p) {
  p = put_uint(p, 1, m.battery);
  return put_bool(p, 2, m.is_online);
}

// The Empty arm goes out as 0A 00 while an unset oneof writes nothing, so a reader can tell the
// two apart.
std::uint8_t* write(const DangleStatus& m, std::uint8_t* p) {
  if (!m.dangle_dev) return p;
  if (std::holds_alternative<Empty>(*m.dangle_dev)) return put_message(p, 1, Empty{});
  return put_message(p, 2, std::get<Status24>(*m.dangle_dev));
}

std::uint8_t* write(const Device& m, std::uint8_t* p) {
  p = put_int32(p, 1, m.dev_type);
  p = put_bool(p, 2, m.is24);
  p = put_bytes(p, 3, m.path);
  p = put_int32(p, 4, m.id);
  p = put_uint(p, 5, m.battery);
  p = put_bool(p, 6, m.is_online);
  p = put_uint(p, 7, m.vid);
  return put_uint(p, 8, m.pid);
}

// Number 4 is not used here: path is 3 and keyboard_id is 5.
std::uint8_t* write(const DangleCommon& m, std::uint8_t* p) {
  if (m.keyboard) p = put_message(p, 1, *m.keyboard);  // present: written even when empty
  if (m.mouse) p = put_message(p, 2, *m.mouse);
  p = put_bytes(p, 3, m.path);
  p = put_uint(p, 5, m.keyboard_id);
  p = put_uint(p, 6, m.mouse_id);
  p = put_uint(p, 7, m.vid);
  return put_uint(p, 8, m.pid);
}

// The chosen arm is written even if all its fields are defaults, since its key is what tells the
// reader which arm was set.
std::uint8_t* write(const ZqDev& m, std::uint8_t* p) {
  if (!m.oneof_dev) return p;
  if (const auto* d = std::get_if<Device>(&*m.oneof_dev)) return put_message(p, 1, *d);
  return put_message(p, 2, std::get<DangleCommon>(*m.oneof_dev));
}

std::uint8_t* write(const MsgRes& m, std::uint8_t* p) { return put_bytes(p, 1, m.msg); }

std::uint8_t* write(const ReadMsgRes& m, std::uint8_t* p) {
  p = put_bytes(p, 1, m.err);
  return put_bytes(p, 2, m.data);
}

std::uint8_t* write(const GetItemRes& m, std::uint8_t* p) {
  p = put_bytes(p, 1, m.value);
  return put_bytes(p, 2, m.err);
}

std::uint8_t* write(const GetAllRes& m, std::uint8_t* p) {
  // Leaving out an empty item would change the number of items the reader sees.
  for (const auto& item : m.items) p = put_raw(p, 1, item.data(), item.size());  // empty ones too
  return put_bytes(p, 2, m.err);
}

std::uint8_t* write(const MicrophoneMuteRes& m, std::uint8_t* p) {
  p = put_bool(p, 1, m.is_mute);
  return put_bytes(p, 2, m.err);
}

std::uint8_t* write(const VersionRes& m, std::uint8_t* p) {
  p = put_bytes(p, 1, m.version);
  return put_bytes(p, 2, m.build_time);
}

std::uint8_t* write(const VenderRes& m, std::uint8_t* p) { return put_bytes(p, 1, m.data); }

std::uint8_t* write(const SystemInfoRes& m, std::uint8_t* p) {
  p = put_uint(p, 1, m.disk_total);
  p = put_uint(p, 2, m.disk_available);
  p = put_uint(p, 3, m.net_transmitted);
  p = put_uint(p, 4, m.net_received);
  p = put_float(p, 5, m.temperature);
  p = put_uint(p, 6, m.mem_total);
  p = put_uint(p, 7, m.mem_used);
  return put_float(p, 8, m.cpu_usage);
}

std::uint8_t* write(const Progress& m, std::uint8_t* p) {
  p = put_float(p, 1, m.progress);
  return put_bytes(p, 2, m.err);
}

std::uint8_t* write(const DeviceList& m, std::uint8_t* p) {
  for (const auto& d : m.dev_list) p = put_message(p, 1, d);  // an element with no arm: key, 0
  return put_int32(p, 2, m.type);
}

// Sizes first, then writes without bounds checks, so encoded_len and write must agree to the byte:
// a length too small overruns the buffer, one too large leaves zero bytes at the end. `out` must
// not be a byte array inside `m`, because the resize would change the message being written.
template <class M>
void append(const M& m, Bytes& out) {
  const std::size_t old = out.size();
  out.resize(old + encoded_len(m));
  // The pointer is taken after the resize, which may have moved the buffer.
  write(m, out.data() + old);
}

}  // namespace

// Each overload mirrors the write overload of its type, field by field and with the same skip
// rules. Change the two together.
std::size_t encoded_len(const Empty&) { return 0; }
std::size_t encoded_len(const MsgRes& m) { return len_bytes(m.msg); }
std::size_t encoded_len(const ReadMsgRes& m) { return len_bytes(m.err) + len_bytes(m.data); }
std::size_t encoded_len(const GetItemRes& m) { return len_bytes(m.value) + len_bytes(m.err); }
std::size_t encoded_len(const GetAllRes& m) {
  std::size_t n = 0;
  // Matches put_raw in write, so an empty item counts 2 bytes; len_bytes would count 0.
  for (const auto& item : m.items) n += len_delimited(item.size());
  return n + len_bytes(m.err);
}
std::size_t encoded_len(const MicrophoneMuteRes& m) {
  return len_bool(m.is_mute) + len_bytes(m.err);
}
std::size_t encoded_len(const VersionRes& m) {
  return len_bytes(m.version) + len_bytes(m.build_time);
}
std::size_t encoded_len(const VenderRes& m) { return len_bytes(m.data); }
std::size_t encoded_len(const SystemInfoRes& m) {
  return len_varint(m.disk_total) + len_varint(m.disk_available) + len_varint(m.net_transmitted) +
         len_varint(m.net_received) + len_float(m.temperature) + len_varint(m.mem_total) +
         len_varint(m.mem_used) + len_float(m.cpu_usage);
}
std::size_t encoded_len(const Progress& m) { return len_float(m.progress) + len_bytes(m.err); }
std::size_t encoded_len(const Status24& m) { return len_varint(m.battery) + len_bool(m.is_online); }
std::size_t encoded_len(const DangleStatus& m) {
  if (!m.dangle_dev) return 0;
  // The key and a zero length, as put_message writes for Empty.
  if (std::holds_alternative<Empty>(*m.dangle_dev)) return 2;
  return len_message(std::get<Status24>(*m.dangle_dev));
}
std::size_t encoded_len(const Device& m) {
  return len_int32(m.dev_type) + len_bool(m.is24) + len_bytes(m.path) + len_int32(m.id) +
         len_varint(m.battery) + len_bool(m.is_online) + len_varint(m.vid) + len_varint(m.pid);
}
std::size_t encoded_len(const DangleCommon& m) {
  // An absent sub-message adds nothing; a present one adds at least 2 bytes for key and length.
  return (m.keyboard ? len_message(*m.keyboard) : 0) + (m.mouse ? len_message(*m.mouse) : 0) +
         len_bytes(m.path) + len_varint(m.keyboard_id) + len_varint(m.mouse_id) +
         len_varint(m.vid) + len_varint(m.pid);
}
std::size_t encoded_len(const ZqDev& m) {
  if (!m.oneof_dev) return 0;
  if (const auto* d = std::get_if<Device>(&*m.oneof_dev)) return len_message(*d);
  return len_message(std::get<DangleCommon>(*m.oneof_dev));
}
std::size_t encoded_len(const DeviceList& m) {
  std::size_t n = 0;
  for (const auto& d : m.dev_list) n += len_message(d);
  return n + len_int32(m.type);
}

// Defines the encode_to overloads declared in codec.hpp, where the inline encode calls them. They
// stand outside the unnamed namespace so that other sources can link to them; a type listed there
// needs a line here too.
#define DRIVER_PROTO_APPEND(T) \
  void encode_to(const T& m, Bytes& out) { append(m, out); }
DRIVER_PROTO_APPEND(Empty)
DRIVER_PROTO_APPEND(MsgRes)
DRIVER_PROTO_APPEND(ReadMsgRes)
DRIVER_PROTO_APPEND(GetItemRes)
DRIVER_PROTO_APPEND(GetAllRes)
DRIVER_PROTO_APPEND(MicrophoneMuteRes)
DRIVER_PROTO_APPEND(VersionRes)
DRIVER_PROTO_APPEND(VenderRes)
DRIVER_PROTO_APPEND(SystemInfoRes)
DRIVER_PROTO_APPEND(Progress)
DRIVER_PROTO_APPEND(DeviceList)
DRIVER_PROTO_APPEND(ZqDev)
DRIVER_PROTO_APPEND(Device)
DRIVER_PROTO_APPEND(DangleCommon)
DRIVER_PROTO_APPEND(DangleStatus)
DRIVER_PROTO_APPEND(Status24)
#undef DRIVER_PROTO_APPEND

}  // namespace proto
