#pragma once
// gRPC wire pieces that need no I/O: statuses, the 5-byte message framing, percent-encoded
// status texts, base64 for the gRPC-Web text form, grpc-timeout, and the gRPC-Web trailer frame.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rpc {

// The largest message accepted or sent, either way (0xFFFFFF).
inline constexpr std::size_t kMaxMessage = 16'777'215;

enum Code : int { kOk = 0, kCancelled = 1, kOutOfRange = 11, kUnimplemented = 12, kInternal = 13 };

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
// five header bytes are in, before the payload is read.
class Deframer {
 public:
  explicit Deframer(std::size_t limit = kMaxMessage) : limit_(limit) {}
  // Consumes bytes; false once a fault was found (see error()). Complete payloads collect in frames().
  bool feed(const char* data, std::size_t n);
  bool feed(std::string_view s) { return feed(s.data(), s.size()); }
  // The body has ended: false (with error()) when it ended inside a frame or held none.
  bool finish();
  const std::optional<Status>& error() const { return error_; }
  std::vector<std::string>& frames() { return frames_; }
  const std::vector<std::string>& frames() const { return frames_; }

 private:
  std::size_t limit_;
  unsigned char hdr_[5]{};
  std::size_t hdr_have_ = 0;
  std::size_t need_ = 0;  // payload bytes still missing of the current frame
  bool in_payload_ = false;
  std::vector<std::string> frames_;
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
  explicit RequestBody(Wire wire, std::size_t limit = kMaxMessage) : wire_(wire), deframer_(limit) {}
  // False once a fault was found (see error()); later pieces are then ignored.
  bool feed(const char* data, std::size_t n);
  bool feed(std::string_view s) { return feed(s.data(), s.size()); }
  // The body has ended: false (with error()) when it ended inside a frame, inside a base64
  // group, or held no frame.
  bool finish();
  const std::optional<Status>& error() const { return error_ ? error_ : deframer_.error(); }
  std::vector<std::string>& frames() { return deframer_.frames(); }
  // Memory the frames in hand take.
  std::size_t held() const {
    std::size_t n = deframer_.frames().capacity() * sizeof(std::string);
    for (auto& f : deframer_.frames()) n += f.capacity();
    return n;
  }

 private:
  Wire wire_;
  Deframer deframer_;
  Base64Decoder b64_;
  std::string decoded_;
  std::optional<Status> error_;  // faults of the text form; the deframer keeps its own
};

// "grpc-timeout": 1 to 8 digits and a unit H M S m u n. nullopt when absent or malformed.
std::optional<std::chrono::nanoseconds> parse_grpc_timeout(std::string_view v);

// The gRPC-Web trailer frame: flag 0x80, length, "grpc-status:N\r\n" and "grpc-message:...\r\n".
std::string web_trailer_frame(const Status& st);

// The 24 bytes an HTTP/2 client opens with.
inline constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The gRPC-Web content types; nullopt for anything else.
std::optional<Wire> web_wire(std::string_view content_type);

}  // namespace rpc
