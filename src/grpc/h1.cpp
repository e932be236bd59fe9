// gRPC-Web over HTTP/1.1 (Beast's parser). Calls on a connection run one after another; while a
// call runs, a read stays pending so a client that leaves is noticed and its call cancelled.
#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "grpc/call.hpp"
#include "grpc/conn.hpp"

namespace rpc {
namespace {

using tcp = asio::ip::tcp;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHighWater = 64 * 1024;
// What a connection's read buffer may take without asking the service's budget: enough for an
// ordinary request head. A buffer that must grow past it (a large head, bytes a client sends
// during a call) first takes the most it can grow to from the budget's head bytes, all at once so
// that connections holding part of it never wait on one another; the connection reads nothing
// while it waits for them.
constexpr std::size_t kFreeBuffer = 4 * 1024;
constexpr std::size_t kHeadRead = 4 * 1024;  // bytes read at once while a head is incomplete
constexpr std::size_t kBufferMax = kMaxHeaderBytes + kHeadRead;
constexpr std::size_t kBufferReserve = kBufferMax - kFreeBuffer;
// Request body bytes read at once; a frame larger than this waits for the budget's body bytes.
constexpr std::size_t kReadChunk = 4 * 1024;

std::string_view reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

void head_line(std::string& out, int code, const Headers& hs) {
  out += "HTTP/1.1 ";
  out += std::to_string(code);
  out += ' ';
  out += reason(code);
  out += "\r\n";
  for (auto& [k, v] : hs) {
    out.append(k);
    out += ": ";
    out += v;
    out += "\r\n";
  }
}

// The CORS headers for the answer to a request head that could not be accepted: those of any
// answer under the service's prefix, with the origin when its field was read whole. The parser
// holds the request line and the fields before the fault; `rest` is what it left unread.
Headers head_error_cors(const http::request_parser<http::buffer_body>::value_type& req,
                        std::string_view rest, std::string_view prefix) {
  Headers hs;
  std::string_view target(req.target().data(), req.target().size());
  std::size_t pos = 0;
  if (target.empty()) {  // the request line itself was not taken: it leads the unread bytes
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return hs;
    std::string_view line = rest.substr(0, eol);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return hs;
    target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    pos = eol + 2;
  }
  if (!strip_query(target).starts_with(prefix)) return hs;
  std::optional<std::string> origin;
  if (auto f = req.find(http::field::origin); f != req.end()) origin.emplace(f->value());
  while (!origin) {
    auto end = rest.find("\r\n", pos);
    if (end == std::string_view::npos || end == pos) break;
    std::string_view field = rest.substr(pos, end - pos);
    pos = end + 2;
    if (field.size() < 7 || field[6] != ':' || !boost::beast::iequals(field.substr(0, 6), "origin"))
      continue;
    std::string_view v = field.substr(7);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    // Echoed in our answer: only a value a field may carry.
    bool plain = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
      return (c >= 0x20 && c <= 0x7E) || c == '\t';
    });
    if (plain) origin.emplace(v);
    break;
  }
  add_cors(hs, origin ? &*origin : nullptr, false);
  return hs;
}

struct H1Responder final : Responder {
  OutQueue out;
  Wire wire = Wire::Web;
  std::optional<std::string> origin;  // a copy: the metadata moves into the call
  bool keep_alive = true;
  bool chunked = true;  // HTTP/1.0 peers get a body that ends with the connection
  bool final_ = false;
  asio::steady_timer* wake = nullptr;

  void notify() {
    if (wake) wake->cancel();
  }
  Headers base() const {
    Headers hs;
    add_cors(hs, origin ? &*origin : nullptr, false);
    hs.emplace_back("content-type", std::string(content_type_of(wire)));
    if (!keep_alive) hs.emplace_back("connection", "close");
    return hs;
  }
  // The body form of framed bytes: as they are, or as base64 text.
  std::string encode(std::string framed) const {
    return wire == Wire::WebText ? base64_encode(framed) : std::move(framed);
  }
  void head(int code, const Headers& hs) {
    std::string h;
    head_line(h, code, hs);
    h += "\r\n";
    out.push(std::move(h));
  }
  void body_piece(std::string data) {
    if (chunked) {
      char hex[20];
      int n = std::snprintf(hex, sizeof hex, "%zx\r\n", data.size());
      out.push(std::string(hex, static_cast<std::size_t>(n)));
    }
    out.push(std::move(data));
    if (chunked) out.push("\r\n");
  }

  void trailers_only(const Status& st, bool accept_identity) override {
    Headers hs = base();
    hs.emplace_back("grpc-status", std::to_string(st.code));
    hs.emplace_back("grpc-message", percent_encode(st.message));
    if (accept_identity) hs.emplace_back("grpc-accept-encoding", "identity");
    hs.emplace_back("content-length", "0");
    head(200, hs);
    final_ = true;
    notify();
  }
  void unary(std::string framed) override {
    std::string body = encode(std::move(framed));  // the reply's bytes are kept once
    std::string trailer = encode(web_trailer_frame(Status{}));
    Headers hs = base();
    hs.emplace_back("content-length", std::to_string(body.size() + trailer.size()));
    head(200, hs);
    out.push(std::move(body));
    out.push(std::move(trailer));
    final_ = true;
    notify();
  }
  void stream_head() override {
    Headers hs = base();
    if (chunked) hs.emplace_back("transfer-encoding", "chunked");
    head(200, hs);
    notify();
  }
  void stream_message(std::string framed) override {
    body_piece(encode(std::move(framed)));
    notify();
  }
  void stream_end(const Status& st) override {
    body_piece(encode(web_trailer_frame(st)));
    if (chunked) out.push("0\r\n\r\n");
    final_ = true;
    notify();
  }
  bool congested() const override { return out.size() > kHighWater; }
};

struct H1Conn : std::enable_shared_from_this<H1Conn> {
  H1Conn(ConnStart c)
      : sock(std::move(c.sock)),
        svc(std::move(c.svc)),
        shared(std::move(c.shared)),
        slot(std::move(c.slot)),
        opened(c.opened),
        deadline(sock.get_executor()) {}

  ~H1Conn() {
    std::size_t held = head_charge + (buffer_held ? kBufferReserve : 0);
    if (held) shared->budget->release_head(held);
  }

  tcp::socket sock;
  std::shared_ptr<const Service> svc;
  std::shared_ptr<ServerShared> shared;
  std::shared_ptr<ConnSlot> slot;
  Clock::time_point opened;
  boost::beast::flat_buffer buf{kBufferMax};
  bool peer_done = false;  // the peer closed or failed while a call was served
  // The service makes the connection wait for budget: closing the connection ends the wait.
  asio::steady_timer* budget_wait = nullptr;
  bool buffer_held = false;     // kBufferReserve head bytes held for the read buffer
  std::size_t head_charge = 0;  // head bytes held for a large request head being served
  // Closes the socket when a time-out runs out: the pending read then fails and the connection
  // ends without an answer.
  asio::steady_timer deadline;
  bool expired = false;

  void close_socket() {
    boost::system::error_code ec;
    sock.close(ec);
    if (budget_wait) budget_wait->cancel();
  }
  void arm(Clock::time_point at) {
    deadline.expires_at(at);
    deadline.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto c = w.lock();
      if (ec || !c) return;
      c->expired = true;
      c->close_socket();
    });
  }
  // No time-out while an answer is served: a watch stream may last for hours.
  void disarm() { deadline.cancel(); }

  Task<bool> write(std::string& s) {
    auto [ec, n] =
        co_await asio::async_write(sock, asio::buffer(s), asio::as_tuple(asio::use_awaitable));
    (void)n;
    s.clear();
    co_return !ec;
  }

  // Writes what is queued, in one gathered write.
  Task<bool> write(OutQueue& q) {
    std::deque<std::string> pieces = q.take_all();
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (auto& p : pieces) bufs.push_back(asio::buffer(p));
    auto [ec, n] = co_await asio::async_write(sock, bufs, asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

  // Writes the call's output as it comes; true once its final part is out.
  Task<bool> writer(H1Responder& r, CallState& call, asio::steady_timer& wake) {
    for (;;) {
      if (!r.out.empty()) {
        bool ok = co_await write(r.out);
        if (!ok) co_return false;
        call.wake();
        continue;
      }
      if (r.final_) co_return true;
      wake.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != asio::error::operation_aborted) co_return false;
      // A cancelled wait is either our wake-up or the peer watcher winning: the loop re-checks,
      // and a cancelled coroutine throws at its next wait.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
  }

  // Completes when the client closes or fails; bytes it sends meanwhile (a pipelined request)
  // are kept for the next round.
  Task<void> watch_peer() {
    for (;;) {
      if (!(co_await hold_buffer(4096))) co_return;
      auto [ec, n] =
          co_await sock.async_read_some(buf.prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec != asio::error::operation_aborted) peer_done = true;
        co_return;
      }
      buf.commit(n);
      // A client sending more than a request head during a call is dropped.
      if (buf.size() > kMaxHeaderBytes) co_return;
    }
  }

  // Reads the rest of a request body and drops it; false when the connection failed.
  Task<bool> drain(http::request_parser<http::buffer_body>& p) {
    std::vector<char> sink(kReadChunk);
    while (!p.is_done()) {
      arm(Clock::now() + shared->settings.idle_timeout);
      p.get().body().data = sink.data();
      p.get().body().size = sink.size();
      auto [ec, n] = co_await http::async_read(sock, buf, p, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec && ec != http::error::need_buffer) co_return false;
    }
    co_return true;
  }

  using Parser = http::request_parser<http::buffer_body>;

  // What the router and the call take from a request head. The views point into the parser.
  struct RequestHead {
    std::string_view method, path, content_type;
    Metadata md;  // names in lower case
    bool keep = true;
    const std::string* origin() const { return find_header(md, "origin"); }
  };

  static RequestHead request_head(const Parser::value_type& req) {
    RequestHead h;
    h.method = std::string_view(req.method_string().data(), req.method_string().size());
    h.path = strip_query(std::string_view(req.target().data(), req.target().size()));
    auto ctf = req.find(http::field::content_type);
    if (ctf != req.end())
      h.content_type = std::string_view(ctf->value().data(), ctf->value().size());
    for (auto& f : req) {
      std::string name(f.name_string().data(), f.name_string().size());
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      h.md.emplace_back(std::move(name), std::string(f.value().data(), f.value().size()));
    }
    h.keep = req.keep_alive();
    return h;
  }

  // Waits for the next request head: the first one within the head time-out of the connection's
  // opening, later ones within the idle time-out of the previous answer. A head that cannot be
  // read is answered (400, or 431 when too large) unless the peer left or the time ran out;
  // false then: the connection ends.
  Task<bool> read_head(Parser& p, bool first) {
    slot->idle();
    arm(first ? opened + shared->settings.head_timeout
              : Clock::now() + shared->settings.idle_timeout);
    boost::system::error_code ec;
    std::size_t head_size = 0;
    for (;;) {
      if (buf.size() > 0) {
        std::size_t used = p.put(buf.data(), ec);
        buf.consume(used);
        head_size += used;
        if (ec == http::error::need_more)
          ec = {};
        else if (ec || p.is_header_done())
          break;
      }
      // More of the head is needed: what the buffer grows by is taken from the budget first.
      if (!(co_await hold_buffer(kHeadRead))) co_return false;
      auto [rec, n] = co_await sock.async_read_some(buf.prepare(kHeadRead),
                                                    asio::as_tuple(asio::use_awaitable));
      if (rec) {
        ec = rec;
        break;
      }
      buf.commit(n);
    }
    slot->idle();  // a request is being read: still quiet until its call is served
    if (!ec) {
      settle_buffer(head_size);
      co_return true;
    }
    if (expired || !sock.is_open()) co_return false;
    if (ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset)
      co_return false;
    // A page on another origin reads this answer only with the CORS headers.
    auto raw = buf.data();
    Headers hs = head_error_cors(
        p.get(), std::string_view(static_cast<const char*>(raw.data()), raw.size()), svc->prefix());
    hs.emplace_back("content-length", "0");
    hs.emplace_back("connection", "close");
    std::string out;
    head_line(out, ec == http::error::header_limit ? 431 : 400, hs);
    out += "\r\n";
    co_await write(out);
    co_return false;
  }

  // A request the service does not take (outside the prefix, a pre-flight, a bad method or
  // content type) gets its empty answer; its body is read and dropped, so a client still
  // sending it is not cut off. True when the connection goes on.
  Task<bool> answer_outside_call(Parser& p, const RequestHead& head, Route route) {
    Headers hs;
    int code = 200;
    const std::string* origin = head.origin();
    switch (route) {
      case Route::Outside:
        hs.emplace_back("grpc-status", "12");
        hs.emplace_back("content-type", "application/grpc");
        break;
      case Route::Preflight: add_cors(hs, origin, true); break;
      case Route::Status400:
        code = 400;
        add_cors(hs, origin, false);
        break;
      case Route::Status405:
        code = 405;
        add_cors(hs, origin, false);
        break;
      case Route::Call: break;
    }
    if (!head.keep) hs.emplace_back("connection", "close");
    hs.emplace_back("content-length", "0");
    std::string out;
    head_line(out, code, hs);
    out += "\r\n";
    if (!(co_await write(out))) co_return false;
    if (!(co_await drain(p)) || !head.keep) co_return false;
    disarm();
    co_return true;
  }

  // The call's opening from its head: an unknown method gets the router's answer and a
  // compressed request its status; otherwise the deadline is armed and a client that waits for
  // it is told to go on. False when the connection failed.
  Task<bool> open_call(const Parser& p, const RequestHead& head, H1Responder& r, CallState& call,
                       const Method* m) {
    if (!m) {
      // The body is still read (and dropped) with the others'.
      Headers hs = r.base();
      hs.emplace_back("grpc-status", "12");
      hs.emplace_back("content-length", "0");
      r.head(200, hs);
      r.final_ = true;
      call.detach();
      co_return true;
    }
    if (auto* enc = find_header(head.md, "grpc-encoding"); enc && *enc != "identity") {
      call.fail(compressed_unsupported(*enc), true);
      co_return true;
    }
    if (auto* t = find_header(head.md, "grpc-timeout"))
      if (auto d = parse_grpc_timeout(*t)) call.arm_deadline(*d);
    if (p.is_done()) co_return true;
    auto ex = p.get().find(http::field::expect);
    if (ex == p.get().end() || !boost::beast::iequals(ex->value(), "100-continue")) co_return true;
    std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
    co_return co_await write(cont);
  }

  // Waits for its turn in one of the budget's lines (head or body bytes) and takes `n` bytes;
  // false when the connection closed meanwhile.
  Task<bool> wait_turn(bool head, std::size_t n) {
    struct Wake {
      explicit Wake(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
      asio::steady_timer timer;
      bool granted = false;
    };
    auto& b = *shared->budget;
    auto wake = std::make_shared<Wake>(sock.get_executor());
    auto granted = [wake] {
      wake->granted = true;
      wake->timer.cancel();
    };
    auto w = head ? b.reserve_head(n, sock.get_executor(), granted)
                  : b.reserve_body(n, sock.get_executor(), granted);
    if (!w) co_return true;
    // A body's wait is the service's, not the client's: no idle time-out meanwhile. A head's is
    // bounded by the head's own time-out, so heads that never end cannot hold the budget.
    if (!head) disarm();
    budget_wait = &wake->timer;
    boost::system::error_code ec;
    co_await wake->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    budget_wait = nullptr;
    if (wake->granted && sock.is_open()) co_return true;
    if (!wake->granted)
      b.cancel(w);
    else if (head)
      b.release_head(n);
    else
      b.release_body(n);
    co_return false;
  }

  // The read buffer's capacity once `n` more bytes are prepared in it (flat_buffer's growth).
  std::size_t capacity_for(std::size_t n) const {
    std::size_t len = buf.size();
    if (n <= buf.capacity() - len) return buf.capacity();
    return std::min(kBufferMax, std::max(2 * len, len + n));
  }
  // Before the read buffer grows past the free allowance: waits until the budget holds what it
  // can grow to; false when the connection closed meanwhile.
  Task<bool> hold_buffer(std::size_t n) {
    if (buffer_held || capacity_for(n) <= kFreeBuffer) co_return true;
    auto op = wait_turn(true, kBufferReserve);
    if (!(co_await std::move(op))) co_return false;
    buffer_held = true;
    co_return true;
  }
  // The buffer is shrunk back within the free allowance when it can be, and its hold given back;
  // a head just read keeps the part of the hold its fields take (`head_size` bytes).
  void settle_buffer(std::size_t head_size = 0) {
    if (buf.capacity() > kFreeBuffer && buf.size() <= kFreeBuffer) buf.shrink_to_fit();
    if (!buffer_held || buf.capacity() > kFreeBuffer) return;
    std::size_t keep =
        head_size > kFreeBuffer ? std::min(head_size - kFreeBuffer, kBufferReserve) : 0;
    shared->budget->release_head(kBufferReserve - keep);
    head_charge += keep;
    buffer_held = false;
  }

  // Reads the body into the deframer and starts the call on its message. A frame larger than
  // the reading chunk has its length taken from the service's budget before more of it is read,
  // so bodies wait (by TCP) instead of adding up. A fault (or the deadline) is answered at once;
  // the rest of the body is then read and dropped, so the client is not cut off mid-upload. False
  // when the connection failed.
  Task<bool> read_body(Parser& p, H1Responder& r, CallState& call, const Method* m, Wire wire,
                       Metadata md) {
    RequestBody body(wire, kMaxMessage, m ? m->check : Deframer::Check{});
    std::vector<char> chunk(kReadChunk);
    // Budget and figures taken for this body, given back however it ends.
    struct Taken {
      ServerShared& shared;
      std::size_t first = 0, later = 0, later_frame = 0, held = 0;
      void hold(std::size_t now) {
        shared.hold_request(static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(held));
        held = now;
      }
      void done() {
        if (first + later) shared.budget->release_body(first + later);
        first = later = 0;
        hold(0);
      }
      ~Taken() { done(); }
    } taken{*shared};
    while (!p.is_done()) {
      if (call.answered() && !r.out.empty() && !(co_await write(r.out))) co_return false;
      arm(Clock::now() + shared->settings.idle_timeout);  // a body that stalls ends the connection
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      auto [ec, n] = co_await http::async_read(sock, buf, p, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return false;
      slot->idle();  // progress
      if (call.answered()) continue;
      std::string_view piece(chunk.data(), chunk.size() - p.get().body().size);
      if (!body.feed(piece)) {
        call.fail(*body.error());
        taken.hold(0);
        continue;
      }
      taken.hold(body.held());
      const Deframer& d = body.frames();
      std::size_t f = d.current_frame();
      if (taken.later && (f != taken.later_frame || !d.in_payload()))
        shared->budget->release_body(std::exchange(taken.later, 0));
      bool reserved = f == 1 ? taken.first > 0 : taken.later > 0;
      if (d.in_payload() && d.current_len() > kReadChunk && !reserved) {
        std::size_t want = shared->budget->clamp_body(d.current_len());
        if (!(co_await wait_turn(false, want))) co_return false;
        if (f == 1) {
          taken.first = want;
        } else {
          taken.later = want;
          taken.later_frame = f;
        }
      }
    }
    disarm();
    if (!call.answered()) {
      if (!body.finish()) {
        call.fail(*body.error());
      } else {
        // The call's task holds the message from now on: its budget goes with it, and it leaves
        // the figures before the task can end (and its budget let the next body in).
        std::string message = std::move(body.message());
        taken.hold(0);
        BudgetLease lease(shared->budget, 0, std::exchange(taken.first, 0));
        call.start(m, std::move(message), std::move(md), std::move(lease));
      }
    }
    // Nothing of the body is held here any more (this frame lives on until the answer is out).
    taken.done();
    co_return true;
  }

  // One call from its head to its answer. True when the connection takes a further request.
  Task<bool> serve_call(Parser& p, RequestHead head, Wire wire) {
    H1Responder r;
    r.wire = wire;
    if (auto* origin = head.origin()) r.origin = *origin;
    r.chunked = p.get().version() >= 11;
    if (!r.chunked) head.keep = false;
    r.keep_alive = head.keep;
    asio::steady_timer wake(sock.get_executor());
    r.wake = &wake;
    auto call = std::make_shared<CallState>(sock.get_executor(), &r);
    // However this ends, the call lets go of the responder and the timer before they go.
    struct DetachOnExit {
      CallState& call;
      ~DetachOnExit() { call.detach(); }
    } detach_on_exit{*call};
    const Method* m = svc->find(head.path);
    if (!(co_await open_call(p, head, r, *call, m))) co_return false;
    auto body_op = read_body(p, r, *call, m, wire, std::move(head.md));
    if (!(co_await std::move(body_op))) co_return false;
    // Serve the answer while watching the peer.
    slot->busy();
    auto res = co_await (writer(r, *call, wake) || watch_peer());
    // A client that closed its side sends no further request: the connection ends here even
    // when the answer went out first (reading on would wait for ever on a closed peer).
    if (res.index() != 0 || !std::get<0>(res) || peer_done) co_return false;
    const bool serve_next = r.final_ && head.keep;  // a whole answer, on a kept connection
    co_return serve_next;
  }

  Task<void> run() {
    // Chosen to make room while quiet (waiting for a request, or reading one): it closes now,
    // even when a request has just begun, so the new connection gets its place.
    slot->on_evict(sock.get_executor(), [w = weak_from_this()] {
      if (auto c = w.lock()) c->close_socket();
    });
    for (bool first = true;; first = false) {
      Parser p;
      p.body_limit(boost::none);  // every message after the first is vetted and dropped as it comes
      p.header_limit(kMaxHeaderBytes);
      if (!(co_await read_head(p, first))) co_return;
      RequestHead head = request_head(p.get());
      Classified cls = classify(false, svc->prefix(), head.method, head.path, head.content_type);
      bool more;
      if (cls.route == Route::Call) {
        auto op = serve_call(p, std::move(head), cls.wire);
        more = co_await std::move(op);
      } else {
        more = co_await answer_outside_call(p, head, cls.route);
      }
      if (!more) co_return;
      // The request is done: what its large head took is given back, and so is a large buffer.
      if (head_charge) shared->budget->release_head(std::exchange(head_charge, 0));
      settle_buffer();
    }
  }
};

Task<void> serve_h1(std::shared_ptr<H1Conn> c, std::string initial) {
  if (!initial.empty()) {
    auto b = c->buf.prepare(initial.size());
    std::memcpy(b.data(), initial.data(), initial.size());
    c->buf.commit(initial.size());
  }
  co_await c->run();
  c->disarm();
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_send, ec);
  c->sock.close(ec);
}

}  // namespace

void start_http1(ConnStart c) {
  auto ex = c.sock.get_executor();
  std::string initial = std::move(c.initial);
  auto conn = std::make_shared<H1Conn>(std::move(c));
  asio::co_spawn(ex, serve_h1(std::move(conn), std::move(initial)), asio::detached);
}

}  // namespace rpc
