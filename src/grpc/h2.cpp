// gRPC and gRPC-Web over HTTP/2 (prior knowledge) on an nghttp2 server session. A connection
// lives on one single-threaded context: its reads, writes, streams and call tasks never race.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "grpc/call.hpp"
#include "grpc/conn.hpp"

namespace rpc {
namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kHighWater = 64 * 1024;   // unsent bytes per stream before a stream pauses
constexpr std::size_t kWriteBatch = 64 * 1024;  // bytes gathered before a socket write
constexpr int32_t kStreamWindow = 4 << 20;
constexpr int32_t kConnWindow = 32 << 20;
// Streams at once on one connection: enough for a client that multiplexes a thousand watch
// streams and its calls on one connection. What they can make the service hold stays bounded by
// the two budgets below and by the watch streams' own buffer bounds.
constexpr uint32_t kMaxStreams = 4096;
// Request messages one connection may hold at once (first messages waiting for the end of their
// body, later ones being vetted): four largest messages. A stream past it is refused.
constexpr std::size_t kRequestBudget = 64u << 20;
// Unsent answer bytes one connection may hold (with room set aside for replies being made):
// past it, calls wait before their handler runs (ReplyRoom).
constexpr std::size_t kReplyBudget = 64u << 20;
// The largest header block we send (nghttp2's own default): a block past it is not sent.
constexpr std::size_t kMaxSendHeaderBlock = 64 * 1024;
// After a GOAWAY, how long the peer has to close its side before the socket is closed.
constexpr auto kLinger = std::chrono::seconds(2);

class H2Conn;

struct H2Stream final : Responder {
  H2Conn* conn;
  int32_t id;
  std::string method, path, content_type;
  Metadata md;
  std::optional<std::string> origin;  // a copy: the metadata moves into the call
  Classified cls{Route::Outside};
  const Method* m = nullptr;
  std::optional<RequestBody> body;  // made once the wire form is known
  std::shared_ptr<CallState> call;
  bool head_done = false;  // request headers complete (later HEADERS are trailers)
  bool request_ended = false;
  bool rejected = false;       // answered before the request ended: its body is dropped
  std::size_t announced = 0;   // request bytes counted against the connection's budget
  std::size_t held_bytes = 0;  // request bytes in memory, for the figures
  // Output of this stream's data provider.
  OutQueue out;
  bool out_eof = false;
  std::optional<Status> trailer;  // gRPC trailers sent when `out` is drained
  bool deferred = false;
  // Answers decided from the request head alone wait for the end of the request body: some
  // clients (curl 7.88) hang when the answer is complete before their upload is.
  bool at_head = false;
  std::optional<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> held;

  H2Stream(H2Conn* c, int32_t i) : conn(c), id(i) {}
  ~H2Stream() override;
  void trailers_only(const Status& st, bool accept_identity) override;
  void unary(std::string framed) override;
  void stream_head() override;
  void stream_message(std::string framed) override;
  void stream_end(const Status& st) override;
  bool congested() const override { return out.size() > kHighWater; }
  void push(std::string framed);
  void resume();
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  explicit H2Conn(ConnStart c)
      : sock_(std::move(c.sock)),
        svc_(std::move(c.svc)),
        shared_(std::move(c.shared)),
        slot_(std::move(c.slot)),
        opened_(c.opened),
        idle_since_(c.opened),
        timer_(sock_.get_executor()),
        room_(std::make_shared<ReplyRoom>(sock_.get_executor(), kReplyBudget, shared_)) {}
  ~H2Conn() {
    streams_.clear();
    if (session_) nghttp2_session_del(session_);
  }

  void start(std::string initial) {
    // A connection whose session cannot be set up (out of memory) is closed at once.
    if (!make_session()) return close();
    boost::system::error_code ec;
    // Reads are non-blocking reads from a readiness wait: one that could block would stall the
    // whole worker.
    if (sock_.non_blocking(true, ec); ec) return close();
    slot_->on_evict(sock_.get_executor(), [w = weak_from_this()] {
      if (auto self = w.lock()) self->go_away();
    });
    arm_timer(opened_ + shared_->settings.head_timeout);
    if (!initial.empty() && !receive(initial.data(), initial.size())) return close();
    flush_now();
    read();
  }

  bool make_session() {
    nghttp2_session_callbacks* cb;
    if (nghttp2_session_callbacks_new(&cb) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, on_stream_close);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cb, read_length);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, on_frame_not_send);
    nghttp2_option* opt;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cb);
      return false;
    }
    nghttp2_option_set_max_send_header_block_length(opt, kMaxSendHeaderBlock);
    int rv = nghttp2_session_server_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    std::array<nghttp2_settings_entry, 4> iv{
        {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams},
         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
         {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, 16'777'215},
         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderBytes}}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size()) == 0 &&
           nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow) == 0;
  }

  // Output became ready outside nghttp2's callbacks: send it from a fresh handler, so a stream
  // (the responder) is never closed and freed under its own caller.
  void schedule_flush() {
    if (flush_posted_ || closed_) return;
    flush_posted_ = true;
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      self->flush_posted_ = false;
      self->flush_now();
    });
  }

  nghttp2_session* session() const { return session_; }
  const Service& service() const { return *svc_; }
  asio::any_io_executor executor() { return sock_.get_executor(); }
  ReplyRoom& room() { return *room_; }

  // Request bytes of a stream, against the connection's budget and in its figures.
  void count_request(H2Stream& s) {
    std::size_t announced = s.body ? s.body->announced() : 0, held = s.body ? s.body->held() : 0;
    request_announced_ += announced - s.announced;
    request_held_ += held - s.held_bytes;
    s.announced = announced;
    s.held_bytes = held;
    ServerShared::raise(shared_->request_bytes_peak, request_held_);
  }
  void uncount_request(H2Stream& s) {
    request_announced_ -= s.announced;
    request_held_ -= s.held_bytes;
    s.announced = s.held_bytes = 0;
  }

 private:
  bool receive(const char* p, std::size_t n) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(p), n);
    if (rv < 0) return false;
    if (overflow_) refuse_header_list();
    return true;
  }

  // Waits until the socket is readable, then reads into a buffer of the thread: an idle
  // connection holds no read buffer of its own. nghttp2 consumes every byte before the handler
  // returns, so no other connection of the thread can meet the buffer half-read.
  void read() {
    sock_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code ec) {
                       if (ec || self->closed_) return self->close();
                       thread_local std::array<char, 64 * 1024> buf;
                       std::size_t n = self->sock_.read_some(asio::buffer(buf), ec);
                       if (ec == asio::error::would_block || ec == asio::error::try_again)
                         return self->read();
                       if (ec) return self->close();
                       // After our GOAWAY, or once the connection is being closed, the peer's last words are
                       // dropped unread.
                       if (self->finishing_ || self->dropping_) return self->read();
                       if (!self->receive(buf.data(), n)) return self->close();
                       self->flush_now();
                       if (!self->closed_) self->read();
                     });
  }

  void flush_now() {
    if (writing_ || closed_) return;
    wbuf_.clear();
    for (;;) {
      const uint8_t* data;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return close();
      if (n == 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (wbuf_.size() >= kWriteBatch) break;
    }
    if (wbuf_.empty()) {
      if (dropping_ ||
          (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
        finish();
      return;
    }
    writing_ = true;
    asio::async_write(sock_, asio::buffer(wbuf_),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) return self->close();
                        self->flush_now();
                      });
  }

  // The session is done (after a GOAWAY): our side is shut, and the socket closes once the peer
  // closes its side, or after a short linger, so the GOAWAY is not lost to a reset.
  void finish() {
    if (finishing_ || closed_) return;
    finishing_ = true;
    boost::system::error_code ec;
    // A socket that cannot even be shut has nothing left to deliver: no linger then.
    if (sock_.shutdown(tcp::socket::shutdown_send, ec); ec) return close();
    arm_timer(Clock::now() + kLinger);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    timer_.cancel();
    sock_.close(ec);
    for (auto& [id, s] : streams_)
      if (s->call) s->call->detach();
    streams_.clear();
  }

  // No new streams: the peer finishes what it has begun and opens a new connection for more.
  void go_away() {
    if (closed_ || goaway_sent_) return;
    goaway_sent_ = true;
    if (nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                              nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                              nullptr, 0) != 0)
      return close();
    flush_now();
  }

  // One timer serves the head time-out, the idle time-out and the linger: it checks what is due
  // when it fires, so busy connections do not re-arm it on every stream.
  void arm_timer(Clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (!ec && self) self->on_timer();
    });
  }
  void on_timer() {
    if (closed_) return;
    auto now = Clock::now();
    if (finishing_) return close();
    const auto& set = shared_->settings;
    if (!head_seen_) {
      if (now >= opened_ + set.head_timeout) return go_away();
      return arm_timer(opened_ + set.head_timeout);
    }
    if (!streams_.empty()) return arm_timer(now + set.idle_timeout);
    if (now >= idle_since_ + set.idle_timeout) return go_away();
    arm_timer(idle_since_ + set.idle_timeout);
  }

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    c->block_bytes_ = 0;
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // a trailer block
    auto s = std::make_unique<H2Stream>(c, f->hd.stream_id);
    s->md.reserve(8);
    // Fails only for a stream nghttp2 does not know: refused then (reset with INTERNAL_ERROR).
    if (nghttp2_session_set_stream_user_data(c->session_, f->hd.stream_id, s.get()) != 0)
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (c->streams_.empty()) c->slot_->busy();
    c->streams_.emplace(f->hd.stream_id, std::move(s));
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                       const uint8_t* value, size_t vlen, uint8_t, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    c->block_bytes_ += nlen + vlen + 32;
    if (c->block_bytes_ > kMaxHeaderBytes) {
      // A header list past the bound (a few bytes of HPACK can decode to megabytes): nothing
      // more of the connection's input is decoded; it is answered and closed.
      c->overflow_ = f->hd.stream_id;
      return NGHTTP2_ERR_PAUSE;
    }
    auto* s = c->find(f->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nlen),
        v(reinterpret_cast<const char*>(value), vlen);
    if (!s->head_done) {
      if (n == ":method")
        s->method = v;
      else if (n == ":path")
        s->path = v;
      else if (!n.empty() && n[0] == ':')
        return 0;
      else {
        if (n == "content-type") s->content_type = v;
        if (n == "origin" && !s->origin) s->origin = v;
        s->md.emplace_back(n, v);
      }
    } else if (n.empty() || n[0] != ':') {
      s->md.emplace_back(n, v);  // request trailers join the metadata
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto* s = c->find(f->hd.stream_id);
    if (!s) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !s->head_done) {
      s->head_done = true;
      c->head_seen_ = true;
      s->at_head = true;
      c->on_request_head(*s);
      s->at_head = false;
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      s->request_ended = true;
      c->on_request_end(*s);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                           void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    auto* s = c->find(id);
    if (!s || s->rejected || !s->call || s->call->answered()) return 0;
    bool ok = s->body->feed(reinterpret_cast<const char*>(data), len);
    c->count_request(*s);
    if (!ok) {
      s->rejected = true;
      c->uncount_request(*s);
      s->call->fail(*s->body->error());
    } else if (c->request_announced_ > kRequestBudget) {
      // The connection holds all it may of unfinished requests: this one is refused before its
      // handler ever ran, so the client may send it again.
      s->rejected = true;
      c->uncount_request(*s);
      s->body.reset();
      s->call->detach();
      if (nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM) !=
          0)
        return NGHTTP2_ERR_CALLBACK_FAILURE;  // the stream cannot be ended: the connection is
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    if (it->second->call) it->second->call->detach();
    c->streams_.erase(it);
    if (c->streams_.empty()) {
      c->idle_since_ = Clock::now();
      c->slot_->idle();
      // The timer may be set further out (the head time-out, or a check while busy).
      auto due = c->idle_since_ + c->shared_->settings.idle_timeout;
      if (!c->closed_ && c->timer_.expiry() > due) c->arm_timer(due);
    }
    return 0;
  }

  // A response or trailer block nghttp2 could not send (past the header block bound) would leave
  // the client waiting for the end of its call: the stream is reset instead.
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* f, int, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type == NGHTTP2_HEADERS && c->find(f->hd.stream_id)) c->reset(f->hd.stream_id);
    return 0;
  }

  static ssize_t read_length(nghttp2_session*, uint8_t, int32_t, int32_t session_window,
                             int32_t stream_window, uint32_t remote_max_frame, void*) {
    // Large replies go out in large DATA frames, as far as the peer allows.
    ssize_t n = std::min<ssize_t>(
        {session_window, stream_window, static_cast<ssize_t>(remote_max_frame), 1 << 20});
    return std::max<ssize_t>(n, 1);
  }

  void simple(H2Stream& s, const char* status, const Headers& hs) {
    if (!s.request_ended) {
      std::vector<std::pair<std::string, std::string>> owned;
      for (auto& [k, v] : hs) owned.emplace_back(std::string(k), v);
      s.held.emplace(status, std::move(owned));
      s.rejected = true;
      return;
    }
    std::vector<nghttp2_nv> nv;
    nv.reserve(hs.size() + 1);
    nv.push_back(make_nv(":status", status));
    for (auto& [k, v] : hs) nv.push_back(make_nv(k, v));
    if (nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr) != 0)
      return reset(s.id);
    // The rest of the request body is read and dropped (a reset here makes some clients lose
    // the answer that came with it).
    s.rejected = true;
  }

  // The header list that passed the bound is answered 431 (with CORS when its origin was read
  // under the service's prefix), and the connection closed with a GOAWAY.
  void refuse_header_list() {
    int32_t id = std::exchange(overflow_, 0);
    dropping_ = true;
    Headers hs;
    if (auto* s = find(id); s && !s->head_done) {
      if (s->origin && strip_query(s->path).starts_with(svc_->prefix()))
        add_cors(hs, &*s->origin, false);
      if (s->call) s->call->detach();
      std::vector<nghttp2_nv> nv;
      nv.push_back(make_nv(":status", "431"));
      for (auto& [k, v] : hs) nv.push_back(make_nv(k, v));
      // Fails only when the stream is already answered: the GOAWAY says enough then.
      (void)nghttp2_submit_response(session_, id, nv.data(), nv.size(), nullptr);
    }
    go_away();
  }

  void on_request_head(H2Stream& s) {
    std::string_view path = strip_query(s.path);
    s.cls = classify(true, svc_->prefix(), s.method, path, s.content_type);
    Headers hs;
    switch (s.cls.route) {
      case Route::Outside:
        hs.emplace_back("grpc-status", "12");
        hs.emplace_back("content-type", "application/grpc");
        return simple(s, "200", hs);
      case Route::Preflight:
        add_cors(hs, s.origin ? &*s.origin : nullptr, true);
        return simple(s, "200", hs);
      case Route::Status400:
      case Route::Status405:
        add_cors(hs, s.origin ? &*s.origin : nullptr, false);
        return simple(s, s.cls.route == Route::Status400 ? "400" : "405", hs);
      case Route::Call: break;
    }
    s.m = svc_->find(path);
    if (!s.m) {
      add_cors(hs, s.origin ? &*s.origin : nullptr, false);
      hs.emplace_back("grpc-status", "12");
      hs.emplace_back("content-type", std::string(content_type_of(s.cls.wire)));
      return simple(s, "200", hs);
    }
    s.call = std::make_shared<CallState>(executor(), &s, room_);
    s.body.emplace(s.cls.wire, kMaxMessage, s.m->check);
    if (auto* enc = find_header(s.md, "grpc-encoding"); enc && *enc != "identity") {
      s.rejected = true;
      return s.call->fail(compressed_unsupported(*enc), true);
    }
    if (auto* t = find_header(s.md, "grpc-timeout"))
      if (auto d = parse_grpc_timeout(*t)) s.call->arm_deadline(*d);
  }

  void on_request_end(H2Stream& s) {
    if (s.held) {
      Headers hs;
      for (auto& [k, v] : s.held->second) hs.emplace_back(k, v);
      std::string status = s.held->first;
      simple(s, status.c_str(), hs);
      s.held.reset();
      return;
    }
    if (s.rejected || !s.call || s.call->answered()) return;
    if (!s.body->finish()) return s.call->fail(*s.body->error());
    std::string message = std::move(s.body->message());
    count_request(s);
    s.call->start(s.m, std::move(message), std::move(s.md));
  }

 public:
  // Ends a stream whose answer cannot be sent: RST_STREAM with INTERNAL_ERROR, and when even that
  // cannot be queued (out of memory), the whole connection, from a fresh handler since the
  // caller may be inside nghttp2 or hold the stream.
  void reset(int32_t id) {
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) == 0)
      return schedule_flush();
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  static nghttp2_nv make_nv(std::string_view k, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
            NGHTTP2_NV_FLAG_NONE};
  }

  static ssize_t read_data(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source*, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    auto* s = c->find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = s->out.take(reinterpret_cast<char*>(buf), length);
    c->room_->sent(n);
    if (s->out.empty()) {
      if (s->out_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        if (s->trailer) {
          *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
          std::string code = std::to_string(s->trailer->code);
          std::string msg = percent_encode(s->trailer->message);
          std::array<nghttp2_nv, 2> nv{make_nv("grpc-status", code), make_nv("grpc-message", msg)};
          // Without its trailers the stream would never end: it is reset instead.
          if (nghttp2_submit_trailer(session, id, nv.data(), s->trailer->message.empty() ? 1 : 2) !=
                  0 &&
              nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR) !=
                  0)
            return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
      } else if (n == 0) {
        s->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    if (s->call && !s->congested()) s->call->wake();
    return static_cast<ssize_t>(n);
  }

 private:
  tcp::socket sock_;
  std::shared_ptr<const Service> svc_;
  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<ConnSlot> slot_;
  Clock::time_point opened_, idle_since_;
  asio::steady_timer timer_;
  std::shared_ptr<ReplyRoom> room_;
  std::size_t request_announced_ = 0, request_held_ = 0;
  std::size_t block_bytes_ = 0;  // of the header block being read, as HTTP/2 counts them
  int32_t overflow_ = 0;         // the stream whose header list passed the bound
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::string wbuf_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool head_seen_ = false;
  bool goaway_sent_ = false;
  bool finishing_ = false;
  bool dropping_ = false;  // being closed: the peer's bytes are no longer read
  bool closed_ = false;
};

H2Stream::~H2Stream() {
  if (call) call->detach();
  conn->uncount_request(*this);
  conn->room().sent(out.size());  // dropped with the stream
}

void H2Stream::push(std::string framed) {
  std::string piece = cls.wire == Wire::WebText ? base64_encode(framed) : std::move(framed);
  conn->room().add(piece.size());
  out.push(std::move(piece));
}

void H2Stream::resume() {
  if (deferred) {
    deferred = false;
    // Fails only when the stream or its deferred answer is already gone: nothing to resume then.
    (void)nghttp2_session_resume_data(conn->session(), id);
  }
  conn->schedule_flush();
}

void H2Stream::trailers_only(const Status& st, bool accept_identity) {
  if (at_head && !request_ended) {
    Headers hs;
    add_cors(hs, origin ? &*origin : nullptr, false);
    hs.emplace_back("content-type", std::string(content_type_of(cls.wire)));
    hs.emplace_back("grpc-status", std::to_string(st.code));
    hs.emplace_back("grpc-message", percent_encode(st.message));
    if (accept_identity) hs.emplace_back("grpc-accept-encoding", "identity");
    std::vector<std::pair<std::string, std::string>> owned;
    for (auto& [k, v] : hs) owned.emplace_back(std::string(k), v);
    held.emplace("200", std::move(owned));
    rejected = true;
    return;
  }
  std::string code = std::to_string(st.code), msg = percent_encode(st.message);
  std::vector<nghttp2_nv> nv;
  nv.push_back(H2Conn::make_nv(":status", "200"));
  Headers hs;
  add_cors(hs, origin ? &*origin : nullptr, false);
  for (auto& [k, v] : hs) nv.push_back(H2Conn::make_nv(k, v));
  nv.push_back(H2Conn::make_nv("content-type", content_type_of(cls.wire)));
  nv.push_back(H2Conn::make_nv("grpc-status", code));
  nv.push_back(H2Conn::make_nv("grpc-message", msg));
  if (accept_identity) nv.push_back(H2Conn::make_nv("grpc-accept-encoding", "identity"));
  if (!request_ended) rejected = true;
  if (nghttp2_submit_response(conn->session(), id, nv.data(), nv.size(), nullptr) != 0)
    return conn->reset(id);
  conn->schedule_flush();
}

void H2Stream::stream_head() {
  // The common head, without building owned strings: every value here is a literal or the origin.
  std::array<nghttp2_nv, 6> nv;
  std::size_t n = 0;
  nv[n++] = H2Conn::make_nv(":status", "200");
  for_each_cors_header(origin ? &*origin : nullptr, false,
                       [&](std::string_view name, std::string_view value) {
                         nv[n++] = H2Conn::make_nv(name, value);
                       });
  nv[n++] = H2Conn::make_nv("content-type", content_type_of(cls.wire));
  nghttp2_data_provider dp{};
  dp.read_callback = H2Conn::read_data;
  if (nghttp2_submit_response(conn->session(), id, nv.data(), n, &dp) != 0) return conn->reset(id);
  conn->schedule_flush();
}

void H2Stream::stream_message(std::string framed) {
  push(std::move(framed));
  resume();
}

void H2Stream::stream_end(const Status& st) {
  if (cls.wire == Wire::Grpc)
    trailer = st;
  else
    push(web_trailer_frame(st));
  out_eof = true;
  resume();
}

void H2Stream::unary(std::string framed) {
  stream_head();
  push(std::move(framed));  // the reply's bytes, kept as they are until the window takes them
  stream_end(Status{});
}

}  // namespace

void start_http2(ConnStart c) {
  std::string initial = std::move(c.initial);
  auto conn = std::make_shared<H2Conn>(std::move(c));
  conn->start(std::move(initial));
}

}  // namespace rpc
