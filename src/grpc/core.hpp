#pragma once
// gRPC wire pieces that need no I/O: statuses, the 5-byte message framing, percent-encoded
// status texts, base64 for the gRPC-Web text form, grpc-timeout, and the gRPC-Web trailer frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/result.hpp"

namespace rpc {

// The largest message accepted or sent, either way (0xFFFFFF).
inline constexpr std::size_t kMaxMessage = 16'777'215;

enum Code : int { kOk = 0, kCancelled = 1, kOutOfRange = 11, kUnimplemented = 12, kInternal = 13 };

// A gRPC status: the error type of the call machinery (rt::Result<T, Status>), and what any
// failed call turns into on the wire.
struct Status {
  int code = kOk;
  std::string message;
};

// Request headers (lower-case names, in arrival order) merged with request trailers.
using Metadata = std::vector<std::pair<std::string, std::string>>;
const std::string* find_header(const Metadata& md, std::string_view name);

// Status texts of the call machinery.
Status too_large(std::size_t found);
Status compressed_unsupported(std::string_view encoding);
inline constexpr std::string_view kMissingMessage = "Missing request message.";
inline constexpr std::string_view kUnexpectedEof = "Unexpected EOF decoding stream.";
inline constexpr std::string_view kTimeoutExpired = "Timeout expired";

// grpc-message form: bytes outside 0x20..0x7E, and '%', become %XX.
std::string percent_encode(std::string_view s);

// Frame header of an uncompressed message of `len` bytes.
void put_frame_header(char* out, std::uint8_t flag, std::size_t len);
// A framed message: 5 header bytes then the payload.
std::string frame(std::string_view payload);

// Incremental reader of the request body's frames. Header faults are reported as soon as the
// five header bytes are in, before the payload is read. Only the first frame's payload is kept:
// every later frame is vetted by `check` as it completes and then dropped, so a body of any length
// holds at most two frames. `check` also vets the first frame once a second one begins, so faults
// come in body order.
class Deframer {
 public:
  using Check = std::function<rt::Result<void, Status>(std::string_view payload)>;
  explicit Deframer(std::size_t limit = kMaxMessage, Check check = {})
      : limit_(limit), check_(std::move(check)) {}
  // Consumes bytes; false once a fault was found (see error()).
  bool feed(const char* data, std::size_t n);
  bool feed(std::string_view s) { return feed(s.data(), s.size()); }
  // The body has ended: false (with error()) when it ended inside a frame or held none.
  bool finish();
  const std::optional<Status>& error() const { return error_; }
  // The first frame's payload (whole once finish() succeeded).
  std::string& message() { return first_; }
  std::size_t frame_count() const { return count_; }
  // Memory the payloads take now: the first frame's and the one being read after it.
  std::size_t held() const { return first_.capacity() + cur_.capacity(); }
  // Where reading stands, for flow control: frames begun (the one being read is the last), whether
  // its payload is being read, its announced length and the bytes of it still missing, the
  // bytes of a frame header read so far, and what is held of the first and of a later frame.
  std::size_t current_frame() const { return count_; }
  bool in_payload() const { return in_payload_; }
  std::size_t current_len() const { return count_ == 1 ? first_len_ : cur_len_; }
  std::size_t missing() const { return need_; }
  std::size_t header_bytes() const { return hdr_have_; }
  std::size_t first_held() const { return first_.size(); }
  std::size_t later_held() const { return cur_.size(); }

 private:
  bool fail(Status st);
  std::size_t limit_;
  Check check_;
  unsigned char hdr_[5]{};
  std::size_t hdr_have_ = 0;
  std::size_t need_ = 0;  // payload bytes still missing of the current frame
  bool in_payload_ = false;
  std::size_t count_ = 0;      // frames begun
  std::size_t first_len_ = 0;  // the first frame's announced length
  std::size_t cur_len_ = 0;    // the later frame's
  std::string first_, cur_;
  std::optional<Status> error_;
};

// How a request is carried.
enum class Wire { Grpc, Web, WebText };

// Base64 (standard alphabet, padded). The decoder takes concatenated padded groups, as gRPC-Web
// text clients pad every chunk they send, and ignores nothing else.
std::string base64_encode(std::string_view in);
class Base64Decoder {
 public:
  // Appends decoded bytes to out; false on a character outside the alphabet or bad padding.
  bool feed(std::string_view in, std::string& out);
  // True when no partial group is left.
  bool finish() const { return have_ == 0; }

 private:
  unsigned char q_[4]{};
  std::size_t have_ = 0;
};

// The request body of one call as it arrives, in its wire form (gRPC-Web text is base64 of the
// framed body): pieces go in as read, the messages come out. Both transports use it.
class RequestBody {
 public:
  explicit RequestBody(Wire wire, std::size_t limit = kMaxMessage, Deframer::Check check = {})
      : wire_(wire), deframer_(limit, std::move(check)) {}
  // False once a fault was found (see error()); later pieces are then ignored.
  bool feed(const char* data, std::size_t n);
  bool feed(std::string_view s) { return feed(s.data(), s.size()); }
  // The body has ended: false (with error()) when it ended inside a frame, inside a base64
  // group, or held no frame.
  bool finish();
  const std::optional<Status>& error() const { return error_ ? error_ : deframer_.error(); }
  std::string& message() { return deframer_.message(); }
  std::size_t frame_count() const { return deframer_.frame_count(); }
  std::size_t held() const { return deframer_.held() + decoded_.capacity(); }
  const Deframer& frames() const { return deframer_; }

 private:
  Wire wire_;
  Deframer deframer_;
  Base64Decoder b64_;
  std::string decoded_;
  std::optional<Status> error_;  // faults of the text form; the deframer keeps its own
};

// "grpc-timeout": 1 to 8 digits and a unit H M S m u n. nullopt when absent or malformed. A value
// past what nanoseconds hold (from 2562048H up) saturates: a huge time-out is no time-out.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view v);

// The gRPC-Web trailer frame: flag 0x80, length, "grpc-status:N\r\n" and "grpc-message:...\r\n".
std::string web_trailer_frame(const Status& st);

// The 24 bytes an HTTP/2 client opens with.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The gRPC-Web content types; nullopt for anything else.
std::optional<Wire> web_wire(std::string_view content_type);

}  // namespace rpc
