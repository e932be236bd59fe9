// gRPC and gRPC-Web over HTTP/2 (prior knowledge) on an nghttp2 server session. A connection
// lives on one single-threaded context: its reads, writes, streams and call tasks never race.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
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
// The window a request body has before it says how large its message is, and what the service
// sets aside for it (each open request body counts this much against the budget's head bytes).
constexpr int32_t kStreamWindow = 16 * 1024;
// Frames up to this size are read within that window; a larger one first has its whole length
// set aside in the budget's body bytes, and only then gets the window it needs.
constexpr std::size_t kSmallFrame = 4 * 1024;
// The most window one stream is granted ahead of what it has sent, so large uploads flow.
constexpr int32_t kMaxGrant = 1 << 20;
// The connection's window is given back as bytes arrive: each stream's own window bounds them.
constexpr int32_t kConnWindow = 32 << 20;
// Streams at once on one connection: enough for a client that multiplexes a thousand watch
// streams and its calls on one connection. What they make the service hold is bounded by the
// service's budget, by the reply budget below and by the watch streams' own buffer bounds.
constexpr uint32_t kMaxStreams = 4096;
// Unsent answer bytes one connection may hold (with room set aside for replies being made):
// past it, calls wait before their handler runs (ReplyRoom).
constexpr std::size_t kReplyBudget = 64u << 20;
// Some clients queue every call's message at once and count what is queued but not yet sent
// against a memory bound of their connection; while past it, they reset each stream whose answer's
// header block reaches them. grpc-js's default client does so past 10 MB (the bound of Node's
// HTTP/2 sessions, which grpc-js offers no option to raise). So while this connection's client
// still has more than this to send of the messages it has announced (counted from their 5-byte
// prefixes; a stream whose prefix has not come yet counts the window it may still use), no answer
// header block (a reply's head, an answer of one block, trailers) goes out: answers wait in order
// and go once it drops below, while windows, DATA already begun, resets and pings flow on. The
// margin below 10 MB is for what the count cannot see: messages whose prefix is on its way.
constexpr std::size_t kHoldAnswersAbove = 4u << 20;
// Held answers' bytes (they count as unsent answers) at most: past it the oldest go anyway. Calls
// waiting for the connection's room keep the budget their requests took, and the uploads the hold
// waits for may need that budget.
constexpr std::size_t kHeldAnswersMost = kReplyBudget / 2;
// The largest header block we send (nghttp2's own default): a block past it is not sent.
constexpr std::size_t kMaxSendHeaderBlock = 64 * 1024;
// After a GOAWAY, how long the peer has to close its side before the socket is closed.
constexpr auto kLinger = std::chrono::seconds(2);

class H2Conn;

// An answer's header block kept as owned strings (names and values), with its status.
struct OwnedAnswer {
  std::string status;
  std::vector<std::pair<std::string, std::string>> fields;
};

// What of a stream's answer waits for its client's uploads (kHoldAnswersAbove).
enum class Held : std::uint8_t {
  none,
  head,      // the head of a reply or a stream, whose DATA follows it
  answer,    // an answer of one header block (`held_answer`)
  trailers,  // the trailers, once the reply's DATA is out
};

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
  bool rejected = false;        // answered before the request ended: its body is dropped
  bool light = false;           // opened while its connection had only a few streams
  bool serving = false;         // the request is complete: one of the connection's calls
  bool reset_sent = false;      // reset by us: stalled, or refused when its connection had to go
  bool dirty = false;           // bytes arrived: its reservations and window are looked at
  std::size_t head_charge = 0;  // head bytes taken from the budget: header fields and `slack`
  std::size_t slack = 0;        // of those, the window the body may use before it is reserved
  std::size_t res_first = 0;    // body bytes set aside for the first message
  std::size_t res_later = 0;    // ... for a later frame being read, the frame `res_later_frame`
  std::size_t res_later_frame = 0;
  std::shared_ptr<RequestBudget::Wait> wait;  // a frame waiting for body bytes
  Clock::time_point progress;  // the request's last bytes, its opening, or its window's grant
  std::size_t held_bytes = 0;  // request bytes in memory, for the figures
  // Output of this stream's data provider.
  OutQueue out;
  bool out_eof = false;
  std::optional<Status> trailer;  // gRPC trailers sent when `out` is drained
  bool deferred = false;
  // Answers decided from the request head alone wait for the end of the request body: some
  // clients (curl 7.88) hang when the answer is complete before their upload is.
  bool at_head = false;
  std::optional<OwnedAnswer> early;
  // What the client still has to send of this request, as the connection counts it.
  std::size_t due = 0;
  // The part of the answer waiting for the client's uploads, and the bytes it counts as held.
  Held held = Held::none;
  std::optional<OwnedAnswer> held_answer;
  std::size_t held_answer_bytes = 0;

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
  void submit_head();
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
      if (auto self = w.lock()) self->evict();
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
    // Windows are granted as the service takes what arrived (grant()), not as bytes arrive.
    nghttp2_option_set_no_auto_window_update(opt, 1);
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
  RequestBudget& budget() { return *shared_->budget; }

  // Request bytes of a stream in the figures.
  void count_request(H2Stream& s) {
    std::size_t held = s.body ? s.body->held() : 0;
    shared_->hold_request(static_cast<std::ptrdiff_t>(held) -
                          static_cast<std::ptrdiff_t>(s.held_bytes));
    s.held_bytes = held;
  }
  void uncount_request(H2Stream& s) {
    shared_->hold_request(-static_cast<std::ptrdiff_t>(s.held_bytes));
    s.held_bytes = 0;
  }

  // Answers and the client's uploads. While the client still has much to upload (or answers
  // decided before wait), a new answer's header block waits; holding() says whether the hold is
  // on now.
  bool holding() const {
    return uploads_due_ > kHoldAnswersAbove && held_bytes_ < kHeldAnswersMost;
  }
  bool answers_wait() const { return !held_.empty() || holding(); }
  // Part of a stream's answer waits, counting `bytes` more than what its queue holds.
  void hold(H2Stream& s, Held what, std::size_t bytes) {
    s.held = what;
    s.held_answer_bytes = bytes + (what == Held::head ? s.out.size() : 0);
    held_bytes_ += s.held_answer_bytes;
    // A held head's DATA already counts as unsent; a held header block counts from now.
    if (what != Held::head) room_->add(bytes);
    held_.push_back(s.id);
  }
  // DATA queued behind a held head.
  void held_more(H2Stream& s, std::size_t n) {
    s.held_answer_bytes += n;
    held_bytes_ += n;
  }
  // The stream's answer no longer waits (it goes, or it is dropped).
  void unhold(H2Stream& s) {
    if (s.held == Held::none) return;
    held_bytes_ -= s.held_answer_bytes;
    if (s.held != Held::head) room_->sent(s.held_answer_bytes);
    s.held = Held::none;
    s.held_answer_bytes = 0;
  }
  // An answer of one header block, submitted now or held.
  template <class Fields>
  void answer(H2Stream& s, std::string_view status, const Fields& fields) {
    if (!answers_wait()) return submit_answer(s, status, fields);
    OwnedAnswer a{std::string(status), {}};
    std::size_t bytes = status.size() + 32;
    for (auto& [k, v] : fields) {
      a.fields.emplace_back(std::string(k), std::string(v));
      bytes += k.size() + v.size() + 32;
    }
    s.held_answer = std::move(a);
    hold(s, Held::answer, bytes);
  }

  // The stream is gone: what it counted in the client's uploads and in held answers.
  void forget(H2Stream& s) {
    uploads_due_ -= s.due;
    s.due = 0;
    unhold(s);
  }

  // What a stream took of the service's budget, given back (its stream is gone).
  void give_back(H2Stream& s) {
    auto& b = budget();
    if (s.head_charge) b.release_head(s.head_charge);
    if (s.res_first + s.res_later) b.release_body(s.res_first + s.res_later);
    if (s.wait) b.cancel(s.wait);
    b.close_stream();
  }

 private:
  bool receive(const char* p, std::size_t n) {
    now_ = Clock::now();
    progress_ = false;
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(p), n);
    if (rv < 0) return false;
    if (overflow_) {
      refuse_header_list();
      return true;
    }
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (int32_t id : dirty)
      if (auto* s = find(id)) {
        s->dirty = false;
        settle(*s);
      }
    if (progress_ && calls_ == 0 && slot_) slot_->idle();
    // Open requests are looked at within the idle time (the timer may be set for the head
    // time-out, or for an idle connection further out).
    auto check = now_ + shared_->settings.idle_timeout;
    if (!streams_.empty() && !finishing_ && !evicted_ && timer_.expiry() > check) arm_timer(check);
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
    if (closed_) return;
    if (!held_.empty()) release_held();
    if (writing_) return;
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
  // closes its side, or after a short linger, so the GOAWAY is not lost to a reset. A connection
  // told to make room closes at once: its place is wanted now.
  void finish() {
    if (finishing_ || closed_) return;
    if (evicted_) return close();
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
    slot_.reset();  // the place is free (or handed over) as soon as the socket is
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

  // A new connection takes this one's place: requests not complete are refused (nothing of them
  // ran, so their clients may send them again), calls being served get a moment to finish, and
  // the connection closes as soon as its GOAWAY is out.
  void evict() {
    if (closed_) return;
    if (finishing_) return close();
    evicted_ = true;
    for (auto& [id, s] : streams_)
      if (!s->request_ended && !s->reset_sent) end_stream(*s, NGHTTP2_REFUSED_STREAM);
    arm_timer(Clock::now() + kLinger);
    go_away();
  }

  // Resets a stream whose request will not be read to its end.
  void end_stream(H2Stream& s, uint32_t code) {
    s.reset_sent = true;
    note_due(s);
    unhold(s);
    s.held_answer.reset();
    if (s.call) s.call->detach();
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code) != 0)
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // One timer serves the head time-out, the idle time-out, stalled requests and the linger: it
  // checks what is due when it fires, so busy connections do not re-arm it on every stream.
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
    if (finishing_ || evicted_) return close();
    const auto& set = shared_->settings;
    if (!head_seen_) {
      if (now >= opened_ + set.head_timeout) return go_away();
      return arm_timer(opened_ + set.head_timeout);
    }
    if (!streams_.empty()) {
      // A request whose body made no progress for the idle time is reset (one waiting for the
      // service's budget waits for us, not for its client); a connection left with nothing
      // else has been idle that long.
      auto next = now + set.idle_timeout;
      std::vector<H2Stream*> stalled;
      bool active = false;
      for (auto& [id, s] : streams_) {
        if (s->reset_sent) continue;
        if (s->request_ended || s->wait) {
          active = true;
          continue;
        }
        auto due = s->progress + set.idle_timeout;
        if (due <= now) {
          stalled.push_back(s.get());
        } else {
          active = true;
          next = std::min(next, due);
        }
      }
      for (H2Stream* s : stalled) end_stream(*s, NGHTTP2_CANCEL);
      if (!stalled.empty() && !active) return go_away();
      if (!stalled.empty()) flush_now();
      return arm_timer(next);
    }
    if (now >= idle_since_ + set.idle_timeout) return go_away();
    arm_timer(idle_since_ + set.idle_timeout);
  }

  H2Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void mark(H2Stream& s) {
    if (s.dirty) return;
    s.dirty = true;
    dirty_.push_back(s.id);
  }

  // The stream's body is read (not dropped after an early answer).
  static bool reading(const H2Stream& s) {
    return s.body && !s.rejected && s.call && !s.call->answered();
  }

  // After bytes arrived (or budget was granted): a frame too large for the window it has gets its
  // length set aside, a later frame's reservation ends with the frame, and the window is topped
  // up to what the stream may hold.
  void settle(H2Stream& s) {
    if (s.request_ended || s.reset_sent) return;
    auto& b = budget();
    if (!reading(s)) {
      // Answered before its end: the rest is dropped as it comes, and nothing of it is kept.
      if (s.wait) b.cancel(std::exchange(s.wait, nullptr));
      if (s.res_first + s.res_later) b.release_body(s.res_first + s.res_later);
      s.res_first = s.res_later = 0;
      s.body.reset();
      uncount_request(s);
      grant(s);
      return note_due(s);
    }
    const Deframer& d = s.body->frames();
    std::size_t f = d.current_frame();
    if (s.res_later && (f != s.res_later_frame || !d.in_payload())) {
      b.release_body(std::exchange(s.res_later, 0));
    }
    bool reserved = f == 1 ? s.res_first > 0 : s.res_later > 0;
    if (d.in_payload() && d.current_len() > kSmallFrame && !reserved && !s.wait) {
      std::size_t n = b.clamp_body(d.current_len());
      auto w = b.reserve_body(n, executor(), [w = weak_from_this(), id = s.id, f, n] {
        if (auto self = w.lock()) self->granted(id, f, n);
      });
      if (!w)
        take(s, f, n);
      else
        s.wait = std::move(w);
    }
    grant(s);
    note_due(s);
  }

  // What the stream's client still has to send, as far as we can tell: the rest of the message
  // whose length it announced, else the window it may still use (its whole message may be queued
  // behind that window, but its length has not come yet).
  void note_due(H2Stream& s) {
    std::size_t due = 0;
    if (!s.request_ended && !s.reset_sent) {
      due = static_cast<std::size_t>(
          std::max(nghttp2_session_get_stream_local_window_size(session_, s.id), 0));
      if (reading(s) && s.body->frames().in_payload()) {
        std::size_t missing = s.body->frames().missing();
        // gRPC-Web text: four characters on the wire for three bytes of frames.
        if (s.cls.wire == Wire::WebText) missing = missing / 3 * 4 + 4;
        due = std::max(due, missing);
      }
    }
    uploads_due_ = uploads_due_ - s.due + due;
    s.due = due;
  }

  // Held answers go, oldest first, once the client's uploads have dropped below the hold's
  // threshold, or while they hold more than their share of the connection's room.
  void release_held() {
    while (!held_.empty() && !holding()) {
      auto* s = find(held_.front());
      held_.pop_front();
      if (!s || s->held == Held::none) continue;  // gone, or reset meanwhile
      Held what = s->held;
      unhold(*s);
      if (what == Held::head) {
        s->submit_head();
      } else if (what == Held::answer) {
        OwnedAnswer a = std::move(*s->held_answer);
        s->held_answer.reset();
        submit_answer(*s, a.status, a.fields);
      } else {
        s->resume();
      }
    }
  }

  // Body bytes set aside for frame `f` of a stream.
  void take(H2Stream& s, std::size_t f, std::size_t n) {
    const Deframer& d = s.body->frames();
    if (f == 1) {
      s.res_first = n;  // the first message is kept for its call
    } else if (d.current_frame() == f && d.in_payload()) {
      s.res_later = n;
      s.res_later_frame = f;
    } else {
      budget().release_body(n);  // read meanwhile within the window it had
    }
  }

  // A waiting frame's turn came.
  void granted(int32_t id, std::size_t f, std::size_t n) {
    auto* s = find(id);
    if (!s || closed_) return;  // never: a stream that goes cancels its wait first
    s->wait.reset();
    if (!reading(*s) || s->request_ended)
      budget().release_body(n);
    else
      take(*s, f, n);
    s->progress = Clock::now();  // its client waited for us, not the other way round
    settle(*s);
    flush_now();
  }

  // What the stream's client may send now without the service holding more than it set aside:
  // the rest of a reserved frame, plus the stream's slack less what it holds unreserved.
  std::size_t allowance(const H2Stream& s) const {
    if (!reading(s)) return static_cast<std::size_t>(kStreamWindow);
    const Deframer& d = s.body->frames();
    std::size_t f = d.current_frame();
    bool later = f > 1 && d.in_payload();
    bool reserved = d.in_payload() && (f == 1 ? s.res_first > 0 : s.res_later > 0);
    std::size_t unreserved = d.header_bytes() + (s.res_first ? 0 : d.first_held()) +
                             (later && !reserved ? d.later_held() : 0);
    std::size_t slack = static_cast<std::size_t>(kStreamWindow);
    std::size_t allow = unreserved < slack ? slack - unreserved : 0;
    if (reserved) allow += d.missing();
    // gRPC-Web text: four characters on the wire for three bytes of frames.
    return s.cls.wire == Wire::WebText ? allow / 3 * 4 : allow;
  }

  // Tops the stream's window up to its allowance (at most kMaxGrant ahead), in steps of at least
  // half of it.
  void grant(H2Stream& s) {
    int32_t out = nghttp2_session_get_stream_local_window_size(session_, s.id);
    if (out < 0) return;
    auto target = static_cast<std::int64_t>(
        std::min<std::size_t>(allowance(s), static_cast<std::size_t>(kMaxGrant)));
    std::int64_t inc = target - out;
    if (inc <= 0 || (out > 0 && inc < target / 2)) return;
    if (nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, s.id,
                                     static_cast<int32_t>(inc)) != 0)
      end_stream(s, NGHTTP2_INTERNAL_ERROR);
  }

  // Once the peer has taken our settings, streams opened before hold the smaller window: what
  // was set aside for the larger one is given back.
  void settings_taken() {
    auto& b = budget();
    for (auto& [id, s] : streams_) {
      note_due(*s);  // the windows of streams opened before are smaller now
      if (s->request_ended || s->slack <= static_cast<std::size_t>(kStreamWindow)) continue;
      int32_t out = nghttp2_session_get_stream_local_window_size(session_, id);
      std::size_t need = std::max<std::size_t>(
          static_cast<std::size_t>(kStreamWindow),
          (reading(*s) ? s->body->held() : 0) + static_cast<std::size_t>(std::max(out, 0)));
      if (need >= s->slack) continue;
      b.release_head(s->slack - need);
      s->head_charge -= s->slack - need;
      s->slack = need;
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    c->block_bytes_ = 0;
    if (f->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // a trailer block
    int32_t id = f->hd.stream_id;
    c->progress_ = true;
    bool light = c->streams_.size() < RequestBudget::kLightStreams;
    // What its body may send before saying how large it is (a peer that has not taken our
    // settings yet still has the protocol's default).
    int32_t win = nghttp2_session_get_stream_local_window_size(c->session_, id);
    std::size_t slack = std::max(static_cast<std::size_t>(kStreamWindow),
                                 static_cast<std::size_t>(std::max(win, 0)));
    if (!c->budget().open_stream(slack, light)) {
      // Past the service's bounds: refused before anything of it ran, so its client may send it
      // again.
      if (nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM) !=
          0)
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      return 0;
    }
    auto s = std::make_unique<H2Stream>(c, id);
    s->light = light;
    s->head_charge = s->slack = slack;
    s->progress = c->now_;
    s->md.reserve(8);
    auto* added = s.get();
    c->streams_.emplace(id, std::move(s));
    c->note_due(*added);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                       const uint8_t* value, size_t vlen, uint8_t, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    std::size_t cost = nlen + vlen + 32;
    c->block_bytes_ += cost;
    if (c->block_bytes_ > kMaxHeaderBytes) {
      // A header list past the bound (a few bytes of HPACK can decode to megabytes): nothing
      // more of the connection's input is decoded; it is answered and closed.
      c->overflow_ = f->hd.stream_id;
      return NGHTTP2_ERR_PAUSE;
    }
    auto* s = c->find(f->hd.stream_id);
    if (!s || s->reset_sent) return 0;
    if (s->head_done) {
      c->budget().take_head(cost);  // trailers of an admitted call: never refused
    } else if (!c->budget().add_head(cost, s->light)) {
      c->refuse(*s);
      return 0;
    }
    s->head_charge += cost;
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

  // A stream the budget cannot take while its header block is read: it was never admitted, so
  // it is refused and forgotten (the rest of its block is decoded for the compression state).
  void refuse(H2Stream& s) {
    int32_t id = s.id;
    streams_.erase(id);
    if (streams_.empty()) idle_since_ = Clock::now();
    if (nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM) != 0)
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->close(); });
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

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    if (f->hd.type == NGHTTP2_SETTINGS && (f->hd.flags & NGHTTP2_FLAG_ACK)) {
      c->settings_taken();
      return 0;
    }
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    if (f->hd.type == NGHTTP2_HEADERS) c->head_seen_ = true;
    auto* s = c->find(f->hd.stream_id);
    if (!s || s->reset_sent) return 0;
    if (f->hd.type == NGHTTP2_HEADERS && !s->head_done) {
      s->head_done = true;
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
    // The connection's window is given back at once: each stream's window bounds what arrives.
    if (nghttp2_session_consume_connection(c->session_, len) != 0)
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    auto* s = c->find(id);
    if (!s || s->reset_sent) return 0;
    s->progress = c->now_;
    c->progress_ = true;
    c->mark(*s);
    if (!reading(*s)) return 0;
    bool ok = s->body->feed(reinterpret_cast<const char*>(data), len);
    c->count_request(*s);
    // At once: a call whose request ends later in this read may answer before the read is settled.
    c->note_due(*s);
    if (!ok) {
      s->rejected = true;
      s->call->fail(*s->body->error());  // settle() lets go of the body
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t, void* ud) {
    auto* c = static_cast<H2Conn*>(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    if (it->second->call) it->second->call->detach();
    bool served = it->second->serving;
    c->streams_.erase(it);
    if (served && --c->calls_ == 0 && c->slot_) c->slot_->idle();
    if (c->streams_.empty()) {
      c->idle_since_ = Clock::now();
      // The timer may be set further out (the head time-out, or a check while busy).
      auto due = c->idle_since_ + c->shared_->settings.idle_timeout;
      if (!c->closed_ && !c->evicted_ && c->timer_.expiry() > due) c->arm_timer(due);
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

  void simple(H2Stream& s, std::string_view status, const Headers& hs) {
    // The rest of the request body is read and dropped (a reset here makes some clients lose
    // the answer that came with it).
    s.rejected = true;
    if (!s.request_ended) {
      s.early.emplace(OwnedAnswer{std::string(status), {}});
      for (auto& [k, v] : hs) s.early->fields.emplace_back(std::string(k), v);
      return;
    }
    answer(s, status, hs);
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
    // The request is complete: the stream is one of the connection's calls, and the window its
    // body was promised is given back, but for a small first message kept for its call.
    note_due(s);
    auto& b = budget();
    if (s.wait) b.cancel(std::exchange(s.wait, nullptr));
    if (s.res_later) b.release_body(std::exchange(s.res_later, 0));
    std::size_t keep = reading(s) && !s.res_first ? s.body->frames().first_held() : 0;
    keep = std::min(keep, s.slack);
    b.release_head(s.slack - keep);
    s.head_charge -= s.slack - keep;
    s.slack = 0;
    s.serving = true;
    if (calls_++ == 0 && slot_) slot_->busy();
    if (s.early) {
      OwnedAnswer a = std::move(*s.early);
      s.early.reset();
      return answer(s, a.status, a.fields);
    }
    if (!reading(s)) return;
    if (!s.body->finish()) return s.call->fail(*s.body->error());
    std::string message = std::move(s.body->message());
    count_request(s);
    // The call's task holds the message and the headers from now on: their budget goes with it.
    BudgetLease lease(shared_->budget, std::exchange(s.head_charge, 0),
                      std::exchange(s.res_first, 0));
    s.call->start(s.m, std::move(message), std::move(s.md), std::move(lease));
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

  // An answer of one header block, now.
  template <class Fields>
  void submit_answer(H2Stream& s, std::string_view status, const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size() + 1);
    nv.push_back(make_nv(":status", status));
    for (auto& [k, v] : fields) nv.push_back(make_nv(k, v));
    if (nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr) != 0) reset(s.id);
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
      if (s->out_eof && s->trailer && c->holding()) {
        // The trailers are a header block too: they wait, and this DATA goes without its end.
        if (n == 0) {
          c->hold(*s, Held::trailers, s->trailer->message.size() + 64);
          s->deferred = true;
          return NGHTTP2_ERR_DEFERRED;
        }
      } else if (s->out_eof) {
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
  nghttp2_session* session_ = nullptr;
  Clock::time_point now_;        // when the bytes being read arrived
  std::size_t block_bytes_ = 0;  // of the header block being read, as HTTP/2 counts them
  int32_t overflow_ = 0;         // the stream whose header list passed the bound
  std::vector<int32_t> dirty_;   // streams whose bytes arrived in this read
  std::size_t calls_ = 0;        // streams whose request is complete
  std::size_t uploads_due_ = 0;  // what the client still has to send (its streams' `due`)
  std::deque<int32_t> held_;     // streams whose answers wait, in the order they were decided
  std::size_t held_bytes_ = 0;   // what held answers count
  bool progress_ = false;        // requests made progress in this read
  std::unordered_map<int32_t, std::unique_ptr<H2Stream>> streams_;
  std::string wbuf_;
  bool writing_ = false;
  bool flush_posted_ = false;
  bool head_seen_ = false;
  bool goaway_sent_ = false;
  bool finishing_ = false;
  bool dropping_ = false;  // being closed: the peer's bytes are no longer read
  bool evicted_ = false;   // a new connection takes this one's place
  bool closed_ = false;
};

H2Stream::~H2Stream() {
  if (call) call->detach();
  conn->forget(*this);
  conn->uncount_request(*this);
  conn->room().sent(out.size());  // dropped with the stream
  conn->give_back(*this);
}

void H2Stream::push(std::string framed) {
  std::string piece = cls.wire == Wire::WebText ? base64_encode(framed) : std::move(framed);
  conn->room().add(piece.size());
  if (held == Held::head) conn->held_more(*this, piece.size());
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
  Headers hs;
  add_cors(hs, origin ? &*origin : nullptr, false);
  hs.emplace_back("content-type", std::string(content_type_of(cls.wire)));
  hs.emplace_back("grpc-status", std::to_string(st.code));
  hs.emplace_back("grpc-message", percent_encode(st.message));
  if (accept_identity) hs.emplace_back("grpc-accept-encoding", "identity");
  if (at_head && !request_ended) {
    early.emplace(OwnedAnswer{"200", {}});
    for (auto& [k, v] : hs) early->fields.emplace_back(std::string(k), std::move(v));
    rejected = true;
    return;
  }
  if (!request_ended) rejected = true;
  conn->answer(*this, "200", hs);
  conn->schedule_flush();
}

void H2Stream::stream_head() {
  if (conn->answers_wait())
    conn->hold(*this, Held::head, 0);  // its DATA queues behind it while it waits
  else
    submit_head();
  conn->schedule_flush();
}

void H2Stream::submit_head() {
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
  if (nghttp2_submit_response(conn->session(), id, nv.data(), n, &dp) != 0) conn->reset(id);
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
