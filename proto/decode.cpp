// Request decoding. One routine walks the buffer; a small table per message says which field
// numbers it defines, with which kind and where the value goes. Undefined fields are skipped by
// their wire type. Nothing is allocated except the field values themselves, and error texts
// are built only when a decode fails.
#include <cstring>

#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace proto {

std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  if (message != nullptr && field != nullptr) {
    out.append(message).append(".").append(field).append(": ");
  }
  out += description;
  return out;
}

namespace {

enum class Kind : std::uint8_t { String, Bytes, Bool, Int32, Uint32 };

struct FieldDesc {
  std::uint32_t number;
  Kind kind;
  const char* name;
  void* (*at)(void* msg);  // the member that holds the value
};

template <class C, class F>
C class_of(F C::*);
template <auto Member>
void* field_at(void* msg) {
  using C = decltype(class_of(Member));
  return &(static_cast<C*>(msg)->*Member);
}

// Nesting of groups inside one skipped field that is still accepted.
constexpr int kMaxGroupDepth = 100;

struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

DecodeError error(std::string description) { return DecodeError{nullptr, nullptr, std::move(description)}; }

std::optional<DecodeError> read_key(Cursor& c, std::uint32_t& number, WireType& wt) {
  std::uint64_t key;
  if (!read_varint(c.p, c.end, key)) return error("invalid varint");
  if (key > 0xFFFFFFFFull) return error("invalid key value: " + std::to_string(key));
  const auto w = static_cast<std::uint32_t>(key & 7);
  if (w > 5) return error("invalid wire type value: " + std::to_string(w));
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return error("invalid tag value: 0");
  wt = static_cast<WireType>(w);
  return std::nullopt;
}

std::optional<DecodeError> skip_field(Cursor& c, WireType wt, std::uint32_t number, int depth) {
  std::uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!read_varint(c.p, c.end, ignored)) return error("invalid varint");
      return std::nullopt;
    }
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!read_varint(c.p, c.end, len)) return error("invalid varint");
      break;
    case WireType::StartGroup: {
      if (depth >= kMaxGroupDepth) return error("recursion limit reached");
      for (;;) {
        std::uint32_t inner;
        WireType inner_wt;
        if (auto e = read_key(c, inner, inner_wt)) return e;
        if (inner_wt == WireType::EndGroup) {
          if (inner != number) return error("unexpected end group tag");
          return std::nullopt;
        }
        if (auto e = skip_field(c, inner_wt, inner, depth + 1)) return e;
      }
    }
    case WireType::EndGroup: return error("unexpected end group tag");
  }
  if (len > c.remaining()) return error("buffer underflow");
  c.p += len;
  return std::nullopt;
}

std::optional<DecodeError> read_field(Cursor& c, WireType wt, const FieldDesc& f, const char* msg_name,
                                      void* msg) {
  auto fail = [&](std::string description) {
    return DecodeError{msg_name, f.name, std::move(description)};
  };
  const bool len_kind = f.kind == Kind::String || f.kind == Kind::Bytes;
  const WireType expected = len_kind ? WireType::LengthDelimited : WireType::Varint;
  if (wt != expected) {
    return fail(std::string("invalid wire type: ") + wire_type_name(wt) + " (expected " +
                wire_type_name(expected) + ")");
  }
  std::uint64_t v;
  if (!read_varint(c.p, c.end, v)) return fail("invalid varint");
  switch (f.kind) {
    case Kind::Bool: *static_cast<bool*>(f.at(msg)) = v != 0; return std::nullopt;
    case Kind::Int32: *static_cast<std::int32_t*>(f.at(msg)) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); return std::nullopt;
    case Kind::Uint32: *static_cast<std::uint32_t*>(f.at(msg)) = static_cast<std::uint32_t>(v); return std::nullopt;
    case Kind::String:
    case Kind::Bytes: break;
  }
  if (v > c.remaining()) return fail("buffer underflow");
  const auto* data = c.p;
  const auto n = static_cast<std::size_t>(v);
  c.p += n;
  if (f.kind == Kind::Bytes) {
    static_cast<Bytes*>(f.at(msg))->assign(data, data + n);
    return std::nullopt;
  }
  auto& s = *static_cast<std::string*>(f.at(msg));
  if (!valid_utf8(data, n)) {
    s.clear();
    return fail("invalid string value: data is not UTF-8 encoded");
  }
  s.assign(reinterpret_cast<const char*>(data), n);
  return std::nullopt;
}

template <class T, std::size_t N>
std::optional<DecodeError> decode_table(std::span<const std::uint8_t> in, const char* msg_name,
                                        const FieldDesc (&fields)[N], T& out) {
  out = T{};
  Cursor c{in.data(), in.data() + in.size()};
  while (c.p != c.end) {
    std::uint32_t number;
    WireType wt;
    if (auto e = read_key(c, number, wt)) return e;
    const FieldDesc* f = nullptr;
    for (const auto& d : fields) {
      if (d.number == number) {
        f = &d;
        break;
      }
    }
    auto e = f != nullptr ? read_field(c, wt, *f, msg_name, &out) : skip_field(c, wt, number, 0);
    if (e) return e;
  }
  return std::nullopt;
}

#define F(num, kind, Msg, member) FieldDesc{num, Kind::kind, #member, &field_at<&Msg::member>}

constexpr FieldDesc kGetItem[] = {F(1, String, GetItem, db_path), F(2, Bytes, GetItem, key)};
constexpr FieldDesc kDeleteItem[] = {F(1, String, DeleteItem, db_path), F(2, Bytes, DeleteItem, key)};
constexpr FieldDesc kGetAll[] = {F(1, String, GetAll, db_path)};
constexpr FieldDesc kInsertDb[] = {F(1, String, InsertDb, db_path), F(2, Bytes, InsertDb, key),
                                   F(3, Bytes, InsertDb, value)};
constexpr FieldDesc kOtaUpgrade[] = {F(1, String, OtaUpgrade, dev_path), F(2, Bytes, OtaUpgrade, file_buf)};
constexpr FieldDesc kMuteMicrophone[] = {F(1, Bool, MuteMicrophone, need_mute)};
constexpr FieldDesc kWirelessLoopStatus[] = {F(1, Bool, WirelessLoopStatus, lock)};
constexpr FieldDesc kReadMsg[] = {F(1, String, ReadMsg, device_path)};
constexpr FieldDesc kSendMsg[] = {F(1, String, SendMsg, device_path), F(2, Bytes, SendMsg, msg),
                                  F(3, Int32, SendMsg, check_sum_type), F(4, Int32, SendMsg, dangle_dev_type)};
constexpr FieldDesc kSetLight[] = {F(1, String, SetLight, device_path), F(2, Int32, SetLight, light_type),
                                   F(3, Uint32, SetLight, screen_id), F(4, Int32, SetLight, dangle_dev_type)};
constexpr FieldDesc kWeatherReq[] = {F(1, String, WeatherReq, language), F(2, String, WeatherReq, address)};
#undef F

}  // namespace

std::optional<DecodeError> decode(std::span<const std::uint8_t> in, Empty& out) {
  out = Empty{};
  Cursor c{in.data(), in.data() + in.size()};
  while (c.p != c.end) {
    std::uint32_t number;
    WireType wt;
    if (auto e = read_key(c, number, wt)) return e;
    if (auto e = skip_field(c, wt, number, 0)) return e;
  }
  return std::nullopt;
}

#define DRIVER_PROTO_DECODER(T) \
  std::optional<DecodeError> decode(std::span<const std::uint8_t> in, T& out) { return decode_table(in, #T, k##T, out); }
DRIVER_PROTO_DECODER(GetItem)
DRIVER_PROTO_DECODER(DeleteItem)
DRIVER_PROTO_DECODER(GetAll)
DRIVER_PROTO_DECODER(InsertDb)
DRIVER_PROTO_DECODER(OtaUpgrade)
DRIVER_PROTO_DECODER(MuteMicrophone)
DRIVER_PROTO_DECODER(WirelessLoopStatus)
DRIVER_PROTO_DECODER(ReadMsg)
DRIVER_PROTO_DECODER(SendMsg)
DRIVER_PROTO_DECODER(SetLight)
DRIVER_PROTO_DECODER(WeatherReq)
#undef DRIVER_PROTO_DECODER

}  // namespace proto
