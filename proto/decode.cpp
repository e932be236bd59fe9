// Request decoding. One routine walks the buffer; a small table per message says which field
// numbers it defines, with which kind and where the value goes. Undefined fields are skipped by
// their wire type. Nothing is allocated except the field values themselves, and error texts
// are built only when a decode fails.
#include <cstring>
#include <type_traits>

#include "proto/codec.hpp"
#include "proto/wire.hpp"

namespace proto {

// The prefix needs both names. A short `msg` in SendMsg reads "failed to decode Protobuf message:
// SendMsg.msg: buffer underflow"; a bad key gives just the description after the first colon.
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  if (message != nullptr && field != nullptr) {
    out.append(message).append(".").append(field).append(": ");
  }
  out += description;
  return out;
}

namespace {

// A kind fixes both the wire type read_field demands and the C++ type behind the pointer it writes
// through. A new kind needs handling in read_field, reset and row.
enum class Kind : std::uint8_t { String, Bytes, Bool, Int32, Uint32 };

// `at` returns an untyped pointer, and read_field and reset cast it by `kind` alone. The two must
// agree, which is why the tables are built through row, where the compiler checks the pairing.
struct FieldDesc {
  std::uint32_t number;
  Kind kind;
  const char* name;
  void* (*at)(void* msg);  // the member that holds the value
};

// Declared without a body because it is used only inside decltype, to deduce the class from a
// member pointer.
template <class C, class F>
C class_of(F C::*);
// Each member gets its own instantiation, so its address is an ordinary function pointer that fits
// in FieldDesc. `msg` must point to an object of the member's own class.
template <auto Member>
void* field_at(void* msg) {
  using C = decltype(class_of(Member));
  return &(static_cast<C*>(msg)->*Member);
}

// Nesting of groups inside one skipped field that is still accepted.
constexpr int kMaxGroupDepth = 100;

// `p` never passes `end`; the unsigned cast in remaining relies on that, as a negative difference
// would become a huge length.
struct Cursor {
  const std::uint8_t* p;
  const std::uint8_t* end;
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

// What went wrong, kept small so the walk passes it around in registers; the text is built
// once, when the decode has failed.
enum class Fault : std::uint8_t {
  None,
  KeyValue,
  WireTypeValue,
  TagZero,
  Varint,
  WrongWireType,
  Underflow,
  NotUtf8,
  EndGroup,
  Recursion,
};
// Converts to true on failure, so `if (auto f = ...)` is the error branch. DecodeResult works the
// other way round: there true means success.
struct Failure {
  Fault fault = Fault::None;
  WireType found = WireType::Varint;
  WireType expected = WireType::Varint;
  std::uint64_t value = 0;           // the key or wire type number shown in the text
  const FieldDesc* field = nullptr;  // the defined field being read, if any
  explicit operator bool() const { return fault != Fault::None; }
};
constexpr Failure fail(Fault f, std::uint64_t value = 0) {
  return Failure{f, WireType::Varint, WireType::Varint, value, nullptr};
}

// `field` is set only by read_field, so errors from keys and skipped fields leave both names null.
DecodeError to_error(const Failure& f, const char* msg_name) {
  DecodeError e;
  if (f.field != nullptr) {
    e.message = msg_name;
    e.field = f.field->name;
  }
  switch (f.fault) {
    case Fault::None: break;
    case Fault::KeyValue: e.description = "invalid key value: " + std::to_string(f.value); break;
    case Fault::WireTypeValue:
      e.description = "invalid wire type value: " + std::to_string(f.value);
      break;
    case Fault::TagZero: e.description = "invalid tag value: 0"; break;
    case Fault::Varint: e.description = "invalid varint"; break;
    case Fault::WrongWireType:
      e.description = std::string("invalid wire type: ") + wire_type_name(f.found) + " (expected " +
                      wire_type_name(f.expected) + ")";
      break;
    case Fault::Underflow: e.description = "buffer underflow"; break;
    case Fault::NotUtf8: e.description = "invalid string value: data is not UTF-8 encoded"; break;
    case Fault::EndGroup: e.description = "unexpected end group tag"; break;
    case Fault::Recursion: e.description = "recursion limit reached"; break;
  }
  return e;
}

// Splits a key into its low three bits (wire type) and the rest (field number): 18 gives wire type
// 2 and number 2. The checks run in a fixed order that decides which error is reported: key 7
// fails on its wire type before its zero number is looked at. The outputs are meaningful only on
// success.
inline Failure read_key(Cursor& c, std::uint32_t& number, WireType& wt) {
  std::uint64_t key;
  if (!read_varint(c.p, c.end, key)) return fail(Fault::Varint);
  if (key > 0xFFFFFFFFull) return fail(Fault::KeyValue, key);
  const auto w = static_cast<std::uint32_t>(key & 7);
  if (w > 5) return fail(Fault::WireTypeValue, w);
  number = static_cast<std::uint32_t>(key >> 3);
  if (number == 0) return fail(Fault::TagZero);
  wt = static_cast<WireType>(w);
  return {};
}

// Moves the cursor past one value without storing it. `number` matters only for a group, whose end
// key must repeat it; `depth` is the count of groups already open around this field.
Failure skip_field(Cursor& c, WireType wt, std::uint32_t number, int depth) {
  std::uint64_t len = 0;
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored;
      if (!read_varint(c.p, c.end, ignored)) return fail(Fault::Varint);
      return {};
    }
    case WireType::SixtyFourBit: len = 8; break;
    case WireType::ThirtyTwoBit: len = 4; break;
    case WireType::LengthDelimited:
      if (!read_varint(c.p, c.end, len)) return fail(Fault::Varint);
      break;
    case WireType::StartGroup: {
      // Bounds the recursion, and with it the stack that input can use. The outermost group
      // arrives with depth 0, so 100 nested groups pass and the 101st is refused.
      if (depth >= kMaxGroupDepth) return fail(Fault::Recursion);
      // The loop ends only at an end key or on an error, so a group cut off by the end of the
      // input is not accepted.
      for (;;) {
        std::uint32_t inner;
        WireType inner_wt;
        if (auto f = read_key(c, inner, inner_wt)) return f;
        if (inner_wt == WireType::EndGroup) {
          // Group 3 opens with key 27 and must close with key 28; an end key of another number is
          // an error.
          if (inner != number) return fail(Fault::EndGroup);
          return {};
        }
        if (auto f = skip_field(c, inner_wt, inner, depth + 1)) return f;
      }
    }
    // End keys that close a group are consumed in the loop above, so one arriving here has no
    // group to close.
    case WireType::EndGroup: return fail(Fault::EndGroup);
  }
  // Compares lengths rather than pointers: `len` can be any 64-bit number, and adding it to `p`
  // first could run far outside the buffer.
  if (len > c.remaining()) return fail(Fault::Underflow);
  c.p += len;
  return {};
}

inline Failure read_field(Cursor& c, WireType wt, const FieldDesc& f, void* msg) {
  // Attaches the field so that to_error can name it.
  auto named = [&](Failure x) {
    x.field = &f;
    return x;
  };
  const bool len_kind = f.kind == Kind::String || f.kind == Kind::Bytes;
  const WireType expected = len_kind ? WireType::LengthDelimited : WireType::Varint;
  // A defined field with another wire type is an error, not skipped like an undefined one.
  if (wt != expected) return named(Failure{Fault::WrongWireType, wt, expected, 0, nullptr});
  // Holds the value itself for the numeric kinds and the byte count for String and Bytes.
  std::uint64_t v;
  if (!read_varint(c.p, c.end, v)) return named(fail(Fault::Varint));
  switch (f.kind) {
    case Kind::Bool: *static_cast<bool*>(f.at(msg)) = v != 0; return {};
    // Keeps the low 32 bits. A -1 sent as the 64-bit varint 0xFFFFFFFFFFFFFFFF becomes 0xFFFFFFFF
    // and then -1 again.
    case Kind::Int32:
      *static_cast<std::int32_t*>(f.at(msg)) =
          static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
      return {};
    case Kind::Uint32:
      *static_cast<std::uint32_t*>(f.at(msg)) = static_cast<std::uint32_t>(v);
      return {};
    case Kind::String:
    case Kind::Bytes: break;
  }
  // Must come before the cast to size_t below, which could cut a huge length down to one that
  // seems to fit.
  if (v > c.remaining()) return named(fail(Fault::Underflow));
  const auto* data = c.p;
  const auto n = static_cast<std::size_t>(v);
  c.p += n;
  // Assignment replaces the content, so if a field occurs twice the last one wins; nothing is
  // joined.
  if (f.kind == Kind::Bytes) {
    static_cast<Bytes*>(f.at(msg))->assign(data, data + n);
    return {};
  }
  auto& s = *static_cast<std::string*>(f.at(msg));
  if (!valid_utf8(data, n)) {
    // The text may still hold an earlier occurrence of the same field; clearing it keeps that from
    // being left behind by the failure.
    s.clear();
    return named(fail(Fault::NotUtf8));
  }
  s.assign(reinterpret_cast<const char*>(data), n);
  return {};
}

// Back to the defaults, keeping the capacity of texts and byte arrays so that a record decoded
// into again does not allocate.
template <std::size_t N>
void reset(const FieldDesc (&fields)[N], void* msg) {
  // Only members with a table row are reset. A member added to a message without a row would keep
  // its old value across decodes.
  for (const auto& f : fields) {
    switch (f.kind) {
      case Kind::String: static_cast<std::string*>(f.at(msg))->clear(); break;
      case Kind::Bytes: static_cast<Bytes*>(f.at(msg))->clear(); break;
      case Kind::Bool: *static_cast<bool*>(f.at(msg)) = false; break;
      case Kind::Int32: *static_cast<std::int32_t*>(f.at(msg)) = 0; break;
      case Kind::Uint32: *static_cast<std::uint32_t*>(f.at(msg)) = 0; break;
    }
  }
}

// Writes fields in the order they arrive, so after a failure `msg` keeps whatever was read before
// it. Empty input is valid and leaves the defaults.
Failure walk(std::span<const std::uint8_t> in, const FieldDesc* fields, std::size_t n, void* msg) {
  Cursor c{in.data(), in.data() + in.size()};
  while (c.p != c.end) {
    std::uint32_t number;
    WireType wt;
    if (auto f = read_key(c, number, wt)) return f;
    const FieldDesc* d = nullptr;
    // A linear search is enough, as the tables have at most four rows.
    for (std::size_t i = 0; i < n; ++i) {
      if (fields[i].number == number) {
        d = &fields[i];
        break;
      }
    }
    auto f = d != nullptr ? read_field(c, wt, *d, msg) : skip_field(c, wt, number, 0);
    if (f) return f;
  }
  return {};
}

template <class T, std::size_t N>
DecodeResult decode_table(std::span<const std::uint8_t> in, const char* msg_name,
                          const FieldDesc (&fields)[N], T& out) {
  reset(fields, &out);
  if (auto f = walk(in, fields, N, &out)) return to_error(f, msg_name);
  return {};
}

// A table row; the member's type must be the one its kind is read into.
template <Kind K, class C, class M>
constexpr FieldDesc row(std::uint32_t number, const char* name, M C::*, void* (*at)(void*)) {
  // The unnamed member pointer parameter exists so that M can be deduced. A row pairing, say, Bool
  // with a text member stops the build here instead of writing through a wrong pointer later.
  if constexpr (K == Kind::String) static_assert(std::is_same_v<M, std::string>);
  if constexpr (K == Kind::Bytes) static_assert(std::is_same_v<M, Bytes>);
  if constexpr (K == Kind::Bool) static_assert(std::is_same_v<M, bool>);
  if constexpr (K == Kind::Int32) static_assert(std::is_same_v<M, std::int32_t>);
  if constexpr (K == Kind::Uint32) static_assert(std::is_same_v<M, std::uint32_t>);
  return FieldDesc{number, K, name, at};
}
// The member is spelled once and supplies the error name, the type check and the accessor, so
// these cannot drift apart.
#define F(num, kind, Msg, member) \
  row<Kind::kind>(num, #member, &Msg::member, &field_at<&Msg::member>)

constexpr FieldDesc kGetItem[] = {F(1, String, GetItem, db_path), F(2, Bytes, GetItem, key)};
constexpr FieldDesc kDeleteItem[] = {F(1, String, DeleteItem, db_path),
                                     F(2, Bytes, DeleteItem, key)};
constexpr FieldDesc kGetAll[] = {F(1, String, GetAll, db_path)};
constexpr FieldDesc kInsertDb[] = {F(1, String, InsertDb, db_path), F(2, Bytes, InsertDb, key),
                                   F(3, Bytes, InsertDb, value)};
constexpr FieldDesc kOtaUpgrade[] = {F(1, String, OtaUpgrade, dev_path),
                                     F(2, Bytes, OtaUpgrade, file_buf)};
constexpr FieldDesc kMuteMicrophone[] = {F(1, Bool, MuteMicrophone, need_mute)};
constexpr FieldDesc kWirelessLoopStatus[] = {F(1, Bool, WirelessLoopStatus, lock)};
constexpr FieldDesc kReadMsg[] = {F(1, String, ReadMsg, device_path)};
// Enum fields use Int32, so numbers outside the known lists are stored as received and do not fail
// the decode.
constexpr FieldDesc kSendMsg[] = {F(1, String, SendMsg, device_path), F(2, Bytes, SendMsg, msg),
                                  F(3, Int32, SendMsg, check_sum_type),
                                  F(4, Int32, SendMsg, dangle_dev_type)};
constexpr FieldDesc kSetLight[] = {
    F(1, String, SetLight, device_path), F(2, Int32, SetLight, light_type),
    F(3, Uint32, SetLight, screen_id), F(4, Int32, SetLight, dangle_dev_type)};
constexpr FieldDesc kWeatherReq[] = {F(1, String, WeatherReq, language),
                                     F(2, String, WeatherReq, address)};
#undef F

}  // namespace

// The null table and record are never dereferenced, because with zero rows no field is looked up.
// The bytes must still be well formed: a bad key fails here as in other messages.
DecodeResult decode(std::span<const std::uint8_t> in, Empty&) {
  // Every field is skipped.
  if (auto f = walk(in, nullptr, 0, nullptr)) return to_error(f, "Empty");
  return {};
}

// The message name also selects the table, so decoding T requires a table called k followed by
// exactly that name.
#define DRIVER_PROTO_DECODER(T)                                   \
  DecodeResult decode(std::span<const std::uint8_t> in, T& out) { \
    return decode_table(in, #T, k##T, out);                       \
  }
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
