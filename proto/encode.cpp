// Reply and stream encoding: fields in number order, proto3 defaults left out (a float equal to
// 0.0, so -0.0 too, is left out; NaN is written), int32 and enums sign-extended to 64 bits,
// present sub-messages written even when their body is empty.
#include <cstring>

#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace proto {
namespace {

constexpr std::uint8_t key(std::uint32_t number, WireType wt) {
  return static_cast<std::uint8_t>((number << 3) | static_cast<std::uint32_t>(wt));
}

// Every key of these messages fits in one byte.
std::size_t len_varint(std::uint64_t v) { return v == 0 ? 0 : 1 + varint_len(v); }
std::size_t len_int32(std::int32_t v) { return len_varint(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
std::size_t len_bool(bool v) { return v ? 2 : 0; }
std::size_t len_float(float v) { return v == 0.0f ? 0 : 5; }
std::size_t len_delimited(std::size_t n) { return 1 + varint_len(n) + n; }
template <class S>
std::size_t len_bytes(const S& s) { return s.empty() ? 0 : len_delimited(s.size()); }

void put_uint(Bytes& out, std::uint32_t number, std::uint64_t v) {
  if (v == 0) return;
  out.push_back(key(number, WireType::Varint));
  put_varint(out, v);
}
void put_int32(Bytes& out, std::uint32_t number, std::int32_t v) {
  put_uint(out, number, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
}
void put_bool(Bytes& out, std::uint32_t number, bool v) {
  if (!v) return;
  out.push_back(key(number, WireType::Varint));
  out.push_back(1);
}
void put_float(Bytes& out, std::uint32_t number, float v) {
  if (v == 0.0f) return;
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  out.push_back(key(number, WireType::ThirtyTwoBit));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
void put_raw(Bytes& out, std::uint32_t number, const void* data, std::size_t n) {
  out.push_back(key(number, WireType::LengthDelimited));
  put_varint(out, n);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}
template <class S>
void put_bytes(Bytes& out, std::uint32_t number, const S& s) {
  if (!s.empty()) put_raw(out, number, s.data(), s.size());
}
template <class M>
void put_message(Bytes& out, std::uint32_t number, const M& m) {
  out.push_back(key(number, WireType::LengthDelimited));
  put_varint(out, encoded_len(m));
  encode_to(m, out);
}
template <class M>
std::size_t len_message(const M& m) { return len_delimited(encoded_len(m)); }

}  // namespace

std::size_t encoded_len(const Empty&) { return 0; }
void encode_to(const Empty&, Bytes&) {}

std::size_t encoded_len(const MsgRes& m) { return len_bytes(m.msg); }
void encode_to(const MsgRes& m, Bytes& out) { put_bytes(out, 1, m.msg); }

std::size_t encoded_len(const ReadMsgRes& m) { return len_bytes(m.err) + len_bytes(m.data); }
void encode_to(const ReadMsgRes& m, Bytes& out) {
  put_bytes(out, 1, m.err);
  put_bytes(out, 2, m.data);
}

std::size_t encoded_len(const GetItemRes& m) { return len_bytes(m.value) + len_bytes(m.err); }
void encode_to(const GetItemRes& m, Bytes& out) {
  put_bytes(out, 1, m.value);
  put_bytes(out, 2, m.err);
}

std::size_t encoded_len(const GetAllRes& m) {
  std::size_t n = 0;
  for (const auto& item : m.items) n += len_delimited(item.size());
  return n + len_bytes(m.err);
}
void encode_to(const GetAllRes& m, Bytes& out) {
  for (const auto& item : m.items) put_raw(out, 1, item.data(), item.size());  // empty ones too
  put_bytes(out, 2, m.err);
}

std::size_t encoded_len(const MicrophoneMuteRes& m) { return len_bool(m.is_mute) + len_bytes(m.err); }
void encode_to(const MicrophoneMuteRes& m, Bytes& out) {
  put_bool(out, 1, m.is_mute);
  put_bytes(out, 2, m.err);
}

std::size_t encoded_len(const VersionRes& m) { return len_bytes(m.version) + len_bytes(m.build_time); }
void encode_to(const VersionRes& m, Bytes& out) {
  put_bytes(out, 1, m.version);
  put_bytes(out, 2, m.build_time);
}

std::size_t encoded_len(const VenderRes& m) { return len_bytes(m.data); }
void encode_to(const VenderRes& m, Bytes& out) { put_bytes(out, 1, m.data); }

std::size_t encoded_len(const SystemInfoRes& m) {
  return len_varint(m.disk_total) + len_varint(m.disk_available) + len_varint(m.net_transmitted) +
         len_varint(m.net_received) + len_float(m.temperature) + len_varint(m.mem_total) +
         len_varint(m.mem_used) + len_float(m.cpu_usage);
}
void encode_to(const SystemInfoRes& m, Bytes& out) {
  put_uint(out, 1, m.disk_total);
  put_uint(out, 2, m.disk_available);
  put_uint(out, 3, m.net_transmitted);
  put_uint(out, 4, m.net_received);
  put_float(out, 5, m.temperature);
  put_uint(out, 6, m.mem_total);
  put_uint(out, 7, m.mem_used);
  put_float(out, 8, m.cpu_usage);
}

std::size_t encoded_len(const Progress& m) { return len_float(m.progress) + len_bytes(m.err); }
void encode_to(const Progress& m, Bytes& out) {
  put_float(out, 1, m.progress);
  put_bytes(out, 2, m.err);
}

std::size_t encoded_len(const Status24& m) { return len_varint(m.battery) + len_bool(m.is_online); }
void encode_to(const Status24& m, Bytes& out) {
  put_uint(out, 1, m.battery);
  put_bool(out, 2, m.is_online);
}

std::size_t encoded_len(const DangleStatus& m) {
  if (!m.dangle_dev) return 0;
  if (std::holds_alternative<Empty>(*m.dangle_dev)) return 2;
  return len_message(std::get<Status24>(*m.dangle_dev));
}
void encode_to(const DangleStatus& m, Bytes& out) {
  if (!m.dangle_dev) return;
  if (std::holds_alternative<Empty>(*m.dangle_dev)) {
    put_message(out, 1, Empty{});
  } else {
    put_message(out, 2, std::get<Status24>(*m.dangle_dev));
  }
}

std::size_t encoded_len(const Device& m) {
  return len_int32(m.dev_type) + len_bool(m.is24) + len_bytes(m.path) + len_int32(m.id) +
         len_varint(m.battery) + len_bool(m.is_online) + len_varint(m.vid) + len_varint(m.pid);
}
void encode_to(const Device& m, Bytes& out) {
  put_int32(out, 1, m.dev_type);
  put_bool(out, 2, m.is24);
  put_bytes(out, 3, m.path);
  put_int32(out, 4, m.id);
  put_uint(out, 5, m.battery);
  put_bool(out, 6, m.is_online);
  put_uint(out, 7, m.vid);
  put_uint(out, 8, m.pid);
}

std::size_t encoded_len(const DangleCommon& m) {
  return (m.keyboard ? len_message(*m.keyboard) : 0) + (m.mouse ? len_message(*m.mouse) : 0) +
         len_bytes(m.path) + len_varint(m.keyboard_id) + len_varint(m.mouse_id) + len_varint(m.vid) +
         len_varint(m.pid);
}
void encode_to(const DangleCommon& m, Bytes& out) {
  if (m.keyboard) put_message(out, 1, *m.keyboard);
  if (m.mouse) put_message(out, 2, *m.mouse);
  put_bytes(out, 3, m.path);
  put_uint(out, 5, m.keyboard_id);
  put_uint(out, 6, m.mouse_id);
  put_uint(out, 7, m.vid);
  put_uint(out, 8, m.pid);
}

std::size_t encoded_len(const ZqDev& m) {
  if (!m.oneof_dev) return 0;
  if (const auto* d = std::get_if<Device>(&*m.oneof_dev)) return len_message(*d);
  return len_message(std::get<DangleCommon>(*m.oneof_dev));
}
void encode_to(const ZqDev& m, Bytes& out) {
  if (!m.oneof_dev) return;
  if (const auto* d = std::get_if<Device>(&*m.oneof_dev)) {
    put_message(out, 1, *d);
  } else {
    put_message(out, 2, std::get<DangleCommon>(*m.oneof_dev));
  }
}

std::size_t encoded_len(const DeviceList& m) {
  std::size_t n = 0;
  for (const auto& d : m.dev_list) n += len_message(d);
  return n + len_int32(m.type);
}
void encode_to(const DeviceList& m, Bytes& out) {
  for (const auto& d : m.dev_list) put_message(out, 1, d);
  put_int32(out, 2, m.type);
}

}  // namespace proto
