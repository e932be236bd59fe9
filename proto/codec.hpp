#pragma once
// The wire codec of driver.DriverGrpc: one decoder per request type, an encoder and an
// encoded length per reply and stream type, and the debug forms shown in diagnostics.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/messages.hpp"
#include "rt/result.hpp"

namespace proto {

// ---- decoding ----

// Why a decode failed. `message`/`field` name the field being read (both null when the error
// came from reading a key or skipping an undefined field); `description` is one of the fixed
// descriptions ("invalid varint", "buffer underflow", ...).
struct DecodeError {
  const char* message = nullptr;
  const char* field = nullptr;
  std::string description;

  // "failed to decode Protobuf message: " [+ "Message.field: "] + description; the text that
  // reaches the client inside status 13.
  std::string text() const;
};

// Decode `in` (one message frame's payload, without the 5-byte header) into `out`, which is
// reset to its defaults first. Nothing is allocated beyond the field values themselves.
using DecodeResult = rt::Result<void, DecodeError>;
DecodeResult decode(std::span<const std::uint8_t> in, Empty& out);
DecodeResult decode(std::span<const std::uint8_t> in, GetItem& out);
DecodeResult decode(std::span<const std::uint8_t> in, DeleteItem& out);
DecodeResult decode(std::span<const std::uint8_t> in, GetAll& out);
DecodeResult decode(std::span<const std::uint8_t> in, InsertDb& out);
DecodeResult decode(std::span<const std::uint8_t> in, OtaUpgrade& out);
DecodeResult decode(std::span<const std::uint8_t> in, MuteMicrophone& out);
DecodeResult decode(std::span<const std::uint8_t> in, WirelessLoopStatus& out);
DecodeResult decode(std::span<const std::uint8_t> in, ReadMsg& out);
DecodeResult decode(std::span<const std::uint8_t> in, SendMsg& out);
DecodeResult decode(std::span<const std::uint8_t> in, SetLight& out);
DecodeResult decode(std::span<const std::uint8_t> in, WeatherReq& out);

// The same with the error as text: decode_message<SendMsg>(payload).
template <class T>
rt::Result<T> decode_message(std::span<const std::uint8_t> in) {
  T out;
  if (auto r = decode(in, out); !r) return rt::Err(r.error().text());
  return out;
}

// ---- encoding ----
// encode_to appends the message's bytes to `out`; encode returns them; encoded_len is the number
// of bytes either writes. Encoding never fails.
#define DRIVER_PROTO_ENCODER(T)           \
  std::size_t encoded_len(const T& m);    \
  void encode_to(const T& m, Bytes& out); \
  inline Bytes encode(const T& m) {       \
    Bytes out;                            \
    out.reserve(encoded_len(m));          \
    encode_to(m, out);                    \
    return out;                           \
  }
DRIVER_PROTO_ENCODER(Empty)
DRIVER_PROTO_ENCODER(MsgRes)
DRIVER_PROTO_ENCODER(ReadMsgRes)
DRIVER_PROTO_ENCODER(GetItemRes)
DRIVER_PROTO_ENCODER(GetAllRes)
DRIVER_PROTO_ENCODER(MicrophoneMuteRes)
DRIVER_PROTO_ENCODER(VersionRes)
DRIVER_PROTO_ENCODER(VenderRes)
DRIVER_PROTO_ENCODER(SystemInfoRes)
DRIVER_PROTO_ENCODER(Progress)
DRIVER_PROTO_ENCODER(DeviceList)
DRIVER_PROTO_ENCODER(ZqDev)
DRIVER_PROTO_ENCODER(Device)
DRIVER_PROTO_ENCODER(DangleCommon)
DRIVER_PROTO_ENCODER(DangleStatus)
DRIVER_PROTO_ENCODER(Status24)
#undef DRIVER_PROTO_ENCODER

// ---- debug forms (diagnostics) ----
// `ReadMsg { device_path: "..." }`, `Device { dev_type: TovKeyboard, ... }`, `Empty`, ...
std::string debug(const ReadMsg& m);
std::string debug(const Empty& m);
std::string debug(const Status24& m);
std::string debug(const DangleStatus& m);
std::string debug(const Device& m);
std::string debug(const DangleCommon& m);
std::string debug(const ZqDev& m);
std::string debug(const DeviceList& m);
std::string debug(const Progress& m);

}  // namespace proto
