#pragma once
// Independent models for the request-body fuzz targets: the whole body parsed in one go, and a
// strict base64 decoder, to hold the incremental readers against.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzmodel {

inline void require(bool ok) {
  if (!ok) std::abort();
}

struct Outcome {
  std::vector<std::string> frames;
  std::optional<std::string> error;  // the status text when the body is refused
  int code = 0;
  bool operator==(const Outcome&) const = default;
};

// The framing of a request body read from a complete buffer: flag byte, 32-bit big-endian
// length, payload; header faults before payload faults, then the endings.
inline Outcome parse_frames(std::string_view b, std::size_t limit) {
  Outcome o;
  std::size_t pos = 0;
  for (;;) {
    std::size_t left = b.size() - pos;
    if (left == 0) {
      if (o.frames.empty()) o.error = "Missing request message.", o.code = 13;
      return o;
    }
    if (left < 5) {
      o.error = "Unexpected EOF decoding stream.", o.code = 13;
      return o;
    }
    auto u = [&](std::size_t i) { return std::uint64_t(static_cast<unsigned char>(b[pos + i])); };
    std::uint64_t flag = u(0), len = (u(1) << 24) | (u(2) << 16) | (u(3) << 8) | u(4);
    if (flag == 1) {
      o.error =
          "protocol error: received message with compressed-flag but no grpc-encoding was specified",
      o.code = 13;
      return o;
    }
    if (flag > 1) {
      o.error = "protocol error: received message with invalid compression flag: " +
                std::to_string(flag) + " (valid flags are 0 and 1), while sending request";
      o.code = 13;
      return o;
    }
    if (len > limit) {
      o.error = "Error, message length too large: found " + std::to_string(len) +
                " bytes, the limit is: " + std::to_string(limit) + " bytes";
      o.code = 11;
      return o;
    }
    if (left - 5 < len) {
      o.error = "Unexpected EOF decoding stream.", o.code = 13;
      return o;
    }
    o.frames.emplace_back(b.substr(pos + 5, len));
    pos += 5 + len;
  }
}

// A refused body yields no messages.
inline Outcome parse_body(std::string_view b, std::size_t limit = 16'777'215) {
  Outcome o = parse_frames(b, limit);
  if (o.error) o.frames.clear();
  return o;
}

// Base64 as groups of four, each possibly padded ("xx==", "xxx="), groups back to back.
inline std::optional<std::string> base64_groups(std::string_view t) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (t.size() % 4) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < t.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = val(t[i + k]);
    int pad = t[i + 3] == '=' ? (t[i + 2] == '=' ? 2 : 1) : 0;
    for (int k = 0; k < 4 - pad; ++k)
      if (v[k] < 0) return std::nullopt;
    std::uint32_t n = 0;
    for (int k = 0; k < 4; ++k) n = (n << 6) | std::uint32_t(v[k] < 0 ? 0 : v[k]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Piece sizes for feeding a body in parts, from a seed: 1..32 bytes, now and then larger.
struct Splitter {
  std::uint32_t s;
  std::size_t next() {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return (s & 7) == 0 ? 64 + (s >> 8) % 512 : 1 + (s >> 8) % 32;
  }
};

// Feeds `body` to an incremental reader (`bool feed(std::string_view)`, false once refused):
// whole for seed 0, else in the pieces the seed gives, stopping at a refusal. The last answer.
template <class Reader>
bool feed_body(Reader& r, std::string_view body, std::uint32_t seed) {
  if (seed == 0) return r.feed(body);
  Splitter sp{seed};
  bool ok = true;
  for (std::size_t i = 0; i < body.size() && ok;) {
    std::size_t n = std::min(sp.next(), body.size() - i);
    ok = r.feed(body.substr(i, n));
    i += n;
  }
  return ok;
}

}  // namespace fuzzmodel
