/*
 * Reads and builds the bytes of gRPC bodies: frames, base64 text, time-outs and statuses.
 * RequestBody::feed takes a body in whatever pieces it arrives, decodes them first when the wire
 * form is WebText, and passes them to Deframer, which keeps the first message and drops later ones
 * once they pass the same rules. After the last piece finish() must be called, as only it notices
 * a body cut short or without a message. Once a fault is kept, further input is refused.
 */
#include "grpc/core.hpp"

#include <algorithm>
#include <array>

namespace rpc {

// Names are compared byte for byte, so case matters, and the first of several equal names wins.
// The pointer leads into `md` and lasts only as long as that entry does.
const std::string* find_header(const Metadata& md, std::string_view name) {
  for (const auto& [k, v] : md)
    if (k == name) return &v;
  return nullptr;
}

Status too_large(std::size_t found) {
  return {kOutOfRange, "Error, message length too large: found " + std::to_string(found) +
                           " bytes, the limit is: " + std::to_string(kMaxMessage) + " bytes"};
}

Status compressed_unsupported(std::string_view encoding) {
  std::string m = "Content is compressed with `";
  m.append(encoding);
  m += "` which isn't supported";
  return {kUnimplemented, std::move(m)};
}

std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Read as unsigned, or bytes from 0x80 up could give a negative index into hex. The percent sign
  // is escaped too, so decoding is unambiguous: "a%" and a line feed become "a%25%0A".
  for (unsigned char c : s) {
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Writes exactly 5 bytes, the length with its highest byte first: 300 becomes 0, 0, 1, 44. Only
// the low 32 bits of the length are kept.
void put_frame_header(char* out, std::uint8_t flag, std::size_t len) {
  out[0] = static_cast<char>(flag);
  out[1] = static_cast<char>((len >> 24) & 0xFF);
  out[2] = static_cast<char>((len >> 16) & 0xFF);
  out[3] = static_cast<char>((len >> 8) & 0xFF);
  out[4] = static_cast<char>(len & 0xFF);
}

std::string frame(std::string_view payload) {
  std::string out(5 + payload.size(), '\0');
  put_frame_header(out.data(), 0, payload.size());
  if (!payload.empty()) out.replace(5, payload.size(), payload);
  return out;
}

bool Deframer::fail(Status st) {
  error_ = std::move(st);
  return false;
}

namespace {
// Appends to a payload buffer without growing it past the frame's announced length: the room a
// frame takes follows what has arrived, never what its header claims, and never passes it (a
// string grown in place may double its room whatever was asked; a fresh one gets what is asked).
void append_payload(std::string& buf, std::size_t announced, const char* data, std::size_t n) {
  // With 5000 bytes announced and 1000 arriving at a time, the room asked for goes 1000, 2000,
  // 4000, then 5000 instead of 8000. Doubling keeps the number of copies low.
  if (buf.capacity() < buf.size() + n) {
    std::string grown;
    grown.reserve(std::min(announced, std::max(buf.size() * 2, buf.size() + n)));
    grown.append(buf);
    buf.swap(grown);
  }
  buf.append(data, n);
}
}  // namespace

bool Deframer::feed(const char* data, std::size_t n) {
  if (error_) return false;
  while (n > 0) {
    if (!in_payload_) {
      // A second frame begins: the first is vetted now, so its faults come before this one's.
      if (hdr_have_ == 0 && count_ == 1 && check_) {
        // Runs once, before the second header's first byte is stored. A first frame with nothing
        // after it is not checked here, nor in finish().
        if (auto r = check_(first_); !r) return fail(r.error());
      }
      // A header may be split between calls: 3 bytes now and 2 in the next feed, with hdr_have_
      // keeping the place.
      std::size_t take = std::min(n, 5 - hdr_have_);
      for (std::size_t i = 0; i < take; ++i)
        hdr_[hdr_have_ + i] = static_cast<unsigned char>(data[i]);
      hdr_have_ += take;
      data += take;
      n -= take;
      if (hdr_have_ < 5) return true;
      std::uint8_t flag = hdr_[0];
      std::size_t len = (std::size_t{hdr_[1]} << 24) | (std::size_t{hdr_[2]} << 16) |
                        (std::size_t{hdr_[3]} << 8) | hdr_[4];
      if (flag == 1)
        return fail(
            {kInternal,
             "protocol error: received message with compressed-flag but no grpc-encoding was specified"});
      if (flag > 1)
        return fail({kInternal, "protocol error: received message with invalid compression flag: " +
                                    std::to_string(flag) +
                                    " (valid flags are 0 and 1), while sending request"});
      // Refused on the header alone, before any payload is stored.
      if (len > limit_) return fail(too_large(len));
      if (++count_ == 1)
        first_len_ = len;
      else
        cur_len_ = len;
      need_ = len;
      in_payload_ = true;
      hdr_have_ = 0;
    }
    // A frame of length 0 is completed in this same turn even when no input is left, so it never
    // looks cut short to finish().
    std::size_t take = std::min(n, need_);
    std::string& buf = count_ == 1 ? first_ : cur_;
    // Bytes held plus bytes still due is the announced length again, whichever piece this is: 3000
    // held and 2000 due give 5000.
    if (take) append_payload(buf, buf.size() + need_, data, take);
    data += take;
    n -= take;
    need_ -= take;
    if (need_ == 0) {
      in_payload_ = false;
      if (count_ > 1) {
        // A later frame goes through the same rules as the first, then is dropped.
        if (check_) {
          if (auto r = check_(cur_); !r) return fail(r.error());
        }
        // Clearing keeps the buffer for the next frame; one grown past 64 KiB is swapped away so
        // that a single large message does not hold its memory until the body ends.
        cur_.clear();
        if (cur_.capacity() > 64 * 1024) std::string().swap(cur_);
      }
    }
  }
  return true;
}

bool Deframer::finish() {
  if (error_) return false;
  // Tested before the count: a body of only 3 header bytes is cut short, not missing its message.
  if (in_payload_ || hdr_have_ > 0) return fail({kInternal, std::string(kUnexpectedEof)});
  if (count_ == 0) return fail({kInternal, std::string(kMissingMessage)});
  return true;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Maps a character to its 6-bit value, to -2 for the padding sign and to -1 for anything else, so
// one test for a negative value catches both.
constexpr std::array<signed char, 256> make_rev() {
  std::array<signed char, 256> r{};
  for (auto& x : r) x = -1;
  for (int i = 0; i < 64; ++i) r[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
  r[static_cast<unsigned char>('=')] = -2;
  return r;
}
constexpr auto kRev = make_rev();
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  // Four characters for every three bytes begun: 4 bytes need 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Four characters make a group, and an unfinished group waits in q_ for the next call. Padding
// ends only its own group, so a body joined from separately padded parts decodes throughout. On
// false, the bytes decoded before the fault stay in `out`.
bool Base64Decoder::feed(std::string_view in, std::string& out) {
  for (unsigned char c : in) {
    if (kRev[c] == -1) return false;
    q_[have_++] = c;
    if (have_ < 4) continue;
    have_ = 0;
    int a = kRev[q_[0]], b = kRev[q_[1]], c2 = kRev[q_[2]], d = kRev[q_[3]];
    // Padding is allowed only in the last two places of a group, and a third-place pad needs a
    // fourth.
    if (a < 0 || b < 0) return false;
    if (c2 == -2) {  // "xx=="
      if (d != -2) return false;
      out += static_cast<char>((a << 2) | (b >> 4));
    } else if (d == -2) {  // "xxx="
      // "TWE=" has the values 19, 22 and 4, which give the bytes 77 and 97, "Ma". The low two bits
      // of the third value are ignored.
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 15) << 4) | (c2 >> 2));
    } else {
      unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c2) << 6) | unsigned(d);
      out += static_cast<char>((v >> 16) & 0xFF);
      out += static_cast<char>((v >> 8) & 0xFF);
      out += static_cast<char>(v & 0xFF);
    }
  }
  return true;
}

bool RequestBody::feed(const char* data, std::size_t n) {
  if (error()) return false;
  if (wire_ != Wire::WebText) return deframer_.feed(data, n);
  decoded_.clear();
  bool text_ok = b64_.feed(std::string_view(data, n), decoded_);
  // What decoded before a bad character is read first, so faults come in body order whatever
  // the pieces the body arrived in.
  if (!deframer_.feed(decoded_)) return false;
  if (!text_ok) {
    error_ = Status{kInternal, "invalid base64 in the request body"};
    return false;
  }
  return true;
}

bool RequestBody::finish() {
  if (error()) return false;
  // A text body that stops inside a base64 group is reported as an unexpected end before the
  // frames are looked at.
  if (wire_ == Wire::WebText && !b64_.finish()) {
    error_ = Status{kInternal, std::string(kUnexpectedEof)};
    return false;
  }
  return deframer_.finish();
}

std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view v) {
  // One to eight digits and a unit letter. Eight digits at most also keep n below 100 million, so
  // the sum in the loop cannot overflow.
  if (v.size() < 2 || v.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i + 1 < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
  }
  std::int64_t unit_ns;
  switch (v.back()) {
    case 'H': unit_ns = 3'600'000'000'000; break;
    case 'M': unit_ns = 60'000'000'000; break;
    case 'S': unit_ns = 1'000'000'000; break;
    case 'm': unit_ns = 1'000'000; break;
    case 'u': unit_ns = 1'000; break;
    case 'n': unit_ns = 1; break;
    default: return std::nullopt;
  }
  using std::chrono::nanoseconds;
  // Eight digits of hours overflow 64-bit nanoseconds: such a time-out saturates.
  if (n > nanoseconds::max().count() / unit_ns) return nanoseconds::max();
  // The product fits after the test above: up to 2562047 hours are exact, more saturate. "100m"
  // gives 100000000 ns, a tenth of a second.
  return nanoseconds(n * unit_ns);
}

std::string web_trailer_frame(const Status& st) {
  std::string body = "grpc-status:" + std::to_string(st.code) + "\r\n";
  if (!st.message.empty()) {
    body += "grpc-message:";
    // Encoding also turns line breaks into escapes, so a message cannot end its own line and start
    // another trailer.
    body += percent_encode(st.message);
    body += "\r\n";
  }
  std::string out(5, '\0');
  put_frame_header(out.data(), 0x80, body.size());
  out += body;
  return out;
}

// Only these exact spellings match; a type with parameters or other letter case is not taken as
// gRPC-Web.
std::optional<Wire> web_wire(std::string_view ct) {
  if (ct == "application/grpc-web" || ct == "application/grpc-web+proto") return Wire::Web;
  if (ct == "application/grpc-web-text" || ct == "application/grpc-web-text+proto")
    return Wire::WebText;
  return std::nullopt;
}

}  // namespace rpc
