// Every request decoder on arbitrary bytes. Besides not crashing: an accepted message holds only
// valid UTF-8 in its string fields (checked here by a separate code-point decoder), whatever a
// message accepts the field-less Empty accepts too, a rejected one gives a text with the fixed
// prefix, and an accepted message written back out decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "proto/driver.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Code point by code point: shortest form only, no surrogates, nothing past U+10FFFF.
bool utf8_ok(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      n = 1, cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A plain writer for requests: every field written, defaults included, as some clients do.
struct Writer {
  proto::Bytes out;
  void varint(std::uint64_t v) {
    while (v >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  void num(std::uint32_t field, std::uint64_t v) {
    varint(field << 3);
    varint(v);
  }
  template <class S>
  void len(std::uint32_t field, const S& s) {
    varint((field << 3) | 2);
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
  }
};
std::uint64_t sx(std::int32_t v) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

Writer write(const proto::SendMsg& m) {
  Writer w;
  w.len(1, m.device_path), w.len(2, m.msg), w.num(3, sx(m.check_sum_type)),
      w.num(4, sx(m.dangle_dev_type));
  return w;
}
Writer write(const proto::SetLight& m) {
  Writer w;
  w.len(1, m.device_path), w.num(2, sx(m.light_type)), w.num(3, m.screen_id),
      w.num(4, sx(m.dangle_dev_type));
  return w;
}
Writer write(const proto::InsertDb& m) {
  Writer w;
  w.len(1, m.db_path), w.len(2, m.key), w.len(3, m.value);
  return w;
}
Writer write(const proto::WeatherReq& m) {
  Writer w;
  w.len(1, m.language), w.len(2, m.address);
  return w;
}
Writer write(const proto::MuteMicrophone& m) {
  Writer w;
  w.num(1, m.need_mute);
  return w;
}

// The string fields of each request.
std::vector<std::string_view> texts(const proto::GetItem& m) { return {m.db_path}; }
std::vector<std::string_view> texts(const proto::DeleteItem& m) { return {m.db_path}; }
std::vector<std::string_view> texts(const proto::GetAll& m) { return {m.db_path}; }
std::vector<std::string_view> texts(const proto::InsertDb& m) { return {m.db_path}; }
std::vector<std::string_view> texts(const proto::OtaUpgrade& m) { return {m.dev_path}; }
std::vector<std::string_view> texts(const proto::ReadMsg& m) { return {m.device_path}; }
std::vector<std::string_view> texts(const proto::SendMsg& m) { return {m.device_path}; }
std::vector<std::string_view> texts(const proto::SetLight& m) { return {m.device_path}; }
std::vector<std::string_view> texts(const proto::WeatherReq& m) { return {m.language, m.address}; }
std::vector<std::string_view> texts(const proto::MuteMicrophone&) { return {}; }
std::vector<std::string_view> texts(const proto::WirelessLoopStatus&) { return {}; }

template <class M>
void check(std::span<const std::uint8_t> in, bool empty_ok) {
  M m;
  const auto r = proto::decode(in, m);
  if (!r) {
    const proto::DecodeError& err = r.error();
    require(err.text().starts_with("failed to decode Protobuf message: "));
    require((err.message == nullptr) == (err.field == nullptr));
    require(!err.description.empty());
    return;
  }
  require(empty_ok);
  for (auto t : texts(m)) require(utf8_ok(t));
  if constexpr (requires { write(m); }) {
    const auto again = write(m);
    M back;
    require(proto::decode(again.out, back).ok());
    require(back == m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  proto::Empty empty;
  const bool empty_ok = proto::decode(in, empty).ok();
  check<proto::GetItem>(in, empty_ok);
  check<proto::DeleteItem>(in, empty_ok);
  check<proto::GetAll>(in, empty_ok);
  check<proto::InsertDb>(in, empty_ok);
  check<proto::OtaUpgrade>(in, empty_ok);
  check<proto::MuteMicrophone>(in, empty_ok);
  check<proto::WirelessLoopStatus>(in, empty_ok);
  check<proto::ReadMsg>(in, empty_ok);
  check<proto::SendMsg>(in, empty_ok);
  check<proto::SetLight>(in, empty_ok);
  check<proto::WeatherReq>(in, empty_ok);
  return 0;
}
