#pragma once
// Clients that speak the wire by hand, for what well-behaved client libraries will not do: an
// HTTP/2 client (frames written here, header blocks coded with nghttp2's HPACK) that can send
// endless bodies, huge header blocks and more streams than it was allowed, or stop reading; and
// plain sockets for HTTP/1.1. Everything blocks, with a generous bound against hanging.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rawclient {

using Fields = std::vector<std::pair<std::string, std::string>>;
inline constexpr auto kBound = std::chrono::seconds(60);

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline void send_all(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("send failed");
    b.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads what is there, waiting at most `ms`: the bytes, "" at the peer's end (eof set), or
// nullopt-like empty with timed_out set.
struct ReadResult {
  std::string bytes;
  bool eof = false;
  bool timed_out = false;
};
inline ReadResult read_some(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r == 0) return {{}, false, true};
  char buf[1 << 16];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return {{}, true, false};
  return {std::string(buf, static_cast<std::size_t>(n)), false, false};
}

// Reads until `marker` has arrived, the peer closes, or a read waits `ms`: everything read.
inline std::string read_until(int fd, std::string_view marker, int ms = 60'000) {
  std::string got;
  while (got.find(marker) == std::string::npos) {
    auto r = read_some(fd, ms);
    if (r.eof || r.timed_out) break;
    got += r.bytes;
  }
  return got;
}

// Waits for the peer to close: true when it did (bytes it sent before are returned in `got`).
inline bool wait_closed(int fd, std::string* got = nullptr) {
  auto end = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < end) {
    auto r = read_some(fd, 1000);
    if (r.eof) return true;
    if (got) *got += r.bytes;
  }
  return false;
}

inline std::string grpc_frame(std::string_view payload, std::uint8_t flag = 0) {
  std::string f(5, '\0');
  f[0] = static_cast<char>(flag);
  std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  return f.append(payload);
}

class H2 {
 public:
  enum : std::uint8_t {
    DATA = 0,
    HEADERS = 1,
    RST_STREAM = 3,
    SETTINGS = 4,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9
  };

  struct Stream {
    Fields headers, trailers;
    std::string data;
    bool ended = false;
    std::uint32_t reset = 0xFFFFFFFF;  // RST_STREAM error code, when reset
    std::int64_t send_window = 65535;
    bool closed() const { return ended || reset != 0xFFFFFFFF; }
    std::string header(std::string_view name) const {
      for (auto* list : {&headers, &trailers})
        for (auto& [k, v] : *list)
          if (k == name) return v;
      return {};
    }
  };

  // Connects and sends the preface with our SETTINGS (`initial_window` for the server's sends).
  explicit H2(std::uint16_t port, std::uint32_t initial_window = 65535) : fd_(connect_to(port)) {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
    std::string settings;
    put16(settings, 4);  // SETTINGS_INITIAL_WINDOW_SIZE
    put32(settings, initial_window);
    send_all(fd_, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(SETTINGS, 0, 0, settings));
    // Frames larger than the default may only follow the server's settings.
    pump_until([&] { return settings_seen_; });
  }
  ~H2() {
    if (fd_ >= 0) ::close(fd_);
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }
  H2(const H2&) = delete;
  H2& operator=(const H2&) = delete;

  int fd() const { return fd_; }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                           std::string_view payload) {
    std::string f;
    std::uint32_t n = static_cast<std::uint32_t>(payload.size());
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    put32(f, stream);
    return f.append(payload);
  }

  static Fields request(std::string_view path, Fields extra = {}) {
    Fields f{{":method", "POST"},
             {":scheme", "http"},
             {":path", std::string(path)},
             {":authority", "127.0.0.1"},
             {"content-type", "application/grpc"},
             {"te", "trailers"}};
    for (auto& e : extra) f.push_back(std::move(e));
    return f;
  }

  // HEADERS (and CONTINUATION frames when the block is larger than `max_frame`).
  void headers(std::uint32_t sid, const Fields& fields, bool end_stream,
               std::size_t max_frame = 16384) {
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NO_INDEX});
    std::string block(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()),
                                   block.size(), nv.data(), nv.size());
    if (n < 0) throw std::runtime_error("hpack");
    block.resize(static_cast<std::size_t>(n));
    headers_raw(sid, block, end_stream, max_frame);
  }

  // A header block already coded (HPACK bytes as given), in HEADERS and CONTINUATION frames. A
  // block coded by hand bypasses the client's own coder: later blocks on this connection are not
  // understood.
  void headers_raw(std::uint32_t sid, std::string_view block, bool end_stream,
                   std::size_t max_frame = 16384) {
    auto [it, fresh] = streams.try_emplace(sid);
    if (fresh) it->second.send_window = peer_initial_;
    bool first = true;
    do {
      auto piece = block.substr(0, max_frame);
      block.remove_prefix(piece.size());
      std::uint8_t flags = block.empty() ? 4 : 0;  // END_HEADERS
      if (first && end_stream) flags |= 1;
      send_all(fd_, frame(first ? HEADERS : CONTINUATION, flags, sid, piece));
      first = false;
    } while (!block.empty());
  }

  // DATA frames of at most `max_frame` bytes, as the windows allow (reading the server's frames
  // while it waits for room). False when the stream was closed meanwhile.
  bool data(std::uint32_t sid, std::string_view payload, bool end_stream,
            std::size_t max_frame = 16384) {
    auto& s = streams[sid];
    do {
      if (s.closed() || eof) return false;
      std::int64_t frame_limit = peer_settings.count(5) ? peer_settings[5] : 16384;
      std::int64_t room =
          std::min<std::int64_t>({conn_window_, s.send_window, static_cast<std::int64_t>(max_frame),
                                  frame_limit, static_cast<std::int64_t>(payload.size())});
      if (room <= 0 && !payload.empty()) {
        pump_once(kBound);
        continue;
      }
      auto piece = payload.substr(0, static_cast<std::size_t>(room));
      payload.remove_prefix(piece.size());
      send_all(fd_, frame(DATA, payload.empty() && end_stream ? 1 : 0, sid, piece));
      conn_window_ -= static_cast<std::int64_t>(piece.size());
      s.send_window -= static_cast<std::int64_t>(piece.size());
    } while (!payload.empty());
    return true;
  }

  void rst(std::uint32_t sid, std::uint32_t code = 8) {
    std::string p;
    put32(p, code);
    send_all(fd_, frame(RST_STREAM, 0, sid, p));
  }
  void window_update(std::uint32_t sid, std::uint32_t inc) {
    std::string p;
    put32(p, inc);
    send_all(fd_, frame(WINDOW_UPDATE, 0, sid, p));
  }

  // A PING and its answer: every frame the server sent before answering has been read.
  bool ping() {
    send_all(fd_, frame(PING, 0, 0, "syncsync"));
    std::size_t want = pings_answered_ + 1;
    return pump_until([&] { return pings_answered_ >= want; });
  }
  // What the peer may still send on a stream, as the server's WINDOW_UPDATEs say.
  std::int64_t window(std::uint32_t sid) {
    return std::min(conn_window_, streams[sid].send_window);
  }

  // Reads and handles the server's frames until `done()` holds; false at the end of the
  // connection or after the bound.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds bound = kBound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (eof || std::chrono::steady_clock::now() > end) return false;
      pump_once(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
    }
    return true;
  }
  bool wait_stream(std::uint32_t sid) {
    return pump_until([&] { return streams[sid].closed(); });
  }

  std::map<std::uint32_t, Stream> streams;
  std::vector<std::uint32_t> blocks;  // the stream of each header block received, in order
  bool goaway = false;
  std::uint32_t goaway_last = 0;
  bool eof = false;
  std::map<std::uint16_t, std::uint32_t> peer_settings;

 private:
  static void put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  static void put32(std::string& s, std::uint32_t v) {
    s += static_cast<char>(v >> 24);
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
  }
  static std::uint32_t get32(const char* p) {
    auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
  }

  void pump_once(std::chrono::milliseconds wait) {
    auto r = read_some(fd_, static_cast<int>(std::max<std::int64_t>(1, wait.count())));
    if (r.eof) eof = true;
    in_ += r.bytes;
    while (in_.size() >= 9) {
      std::size_t len = (std::size_t(static_cast<unsigned char>(in_[0])) << 16) |
                        (std::size_t(static_cast<unsigned char>(in_[1])) << 8) |
                        static_cast<unsigned char>(in_[2]);
      if (in_.size() < 9 + len) break;
      std::uint8_t type = static_cast<std::uint8_t>(in_[3]),
                   flags = static_cast<std::uint8_t>(in_[4]);
      std::uint32_t sid = get32(in_.data() + 5) & 0x7FFFFFFF;
      std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      handle(type, flags, sid, payload);
    }
  }

  void handle(std::uint8_t type, std::uint8_t flags, std::uint32_t sid, const std::string& p) {
    switch (type) {
      case SETTINGS:
        if (flags & 1) return;
        for (std::size_t i = 0; i + 6 <= p.size(); i += 6) {
          std::uint16_t key = static_cast<std::uint16_t>((static_cast<unsigned char>(p[i]) << 8) |
                                                         static_cast<unsigned char>(p[i + 1]));
          std::uint32_t val = get32(p.data() + i + 2);
          if (key == 4) {
            for (auto& [id, s] : streams)
              s.send_window += static_cast<std::int64_t>(val) - peer_initial_;
            peer_initial_ = val;
          }
          peer_settings[key] = val;
        }
        settings_seen_ = true;
        send_all(fd_, frame(SETTINGS, 1, 0, ""));
        return;
      case WINDOW_UPDATE:
        if (sid == 0)
          conn_window_ += get32(p.data()) & 0x7FFFFFFF;
        else
          streams[sid].send_window += get32(p.data()) & 0x7FFFFFFF;
        return;
      case PING:
        if (!(flags & 1))
          send_all(fd_, frame(PING, 1, 0, p));
        else
          ++pings_answered_;
        return;
      case GOAWAY:
        goaway = true;
        goaway_last = get32(p.data()) & 0x7FFFFFFF;
        return;
      case RST_STREAM: streams[sid].reset = get32(p.data()); return;
      case HEADERS:
      case CONTINUATION:
        block_ += p;
        if (type == HEADERS) block_flags_ = flags, block_sid_ = sid;
        if (flags & 4) decode_block();
        return;
      case DATA:
        streams[sid].data += p;
        if (flags & 1) streams[sid].ended = true;
        if (!p.empty()) {
          // Keep the server's windows open: this client reads everything it is sent.
          window_update(0, static_cast<std::uint32_t>(p.size()));
          if (!(flags & 1)) window_update(sid, static_cast<std::uint32_t>(p.size()));
        }
        return;
      default: return;
    }
  }

  void decode_block() {
    auto& s = streams[block_sid_];
    Fields& out = s.headers.empty() ? s.headers : s.trailers;
    auto* in = reinterpret_cast<const uint8_t*>(block_.data());
    std::size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int fl = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &fl, in, left, 1);
      if (n < 0) throw std::runtime_error("hpack inflate");
      in += n;
      left -= static_cast<std::size_t>(n);
      if (fl & NGHTTP2_HD_INFLATE_EMIT)
        out.emplace_back(std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                         std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
      if (fl & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      if (n == 0 && left == 0) break;
    }
    if (block_flags_ & 1) s.ended = true;
    blocks.push_back(block_sid_);
    block_.clear();
  }

  int fd_;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_, block_;
  std::uint8_t block_flags_ = 0;
  std::uint32_t block_sid_ = 0;
  bool settings_seen_ = false;
  std::size_t pings_answered_ = 0;
  std::int64_t conn_window_ = 65535;
  std::int64_t peer_initial_ = 65535;
};

}  // namespace rawclient
