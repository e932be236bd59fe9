#include "grpc/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "grpc/conn.hpp"
#include "rt/debug.hpp"

namespace rpc {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The bind error as its OS-level debug form: Os { code: 98, kind: AddrInUse, message: "..." }.
std::string os_error_debug(const boost::system::error_code& ec) {
  const char* kind = "Uncategorized";
  switch (ec.value()) {
    case EADDRINUSE: kind = "AddrInUse"; break;
    case EADDRNOTAVAIL: kind = "AddrNotAvailable"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EINVAL: kind = "InvalidInput"; break;
    default: break;
  }
  return rt::DebugStruct("Os")
      .field("code", rt::debug(ec.value()))
      .field("kind", kind)
      .field("message", rt::debug_str(ec.message()))
      .finish();
}

// A socket whose protocol is not known yet: the time-out for its first request head, and an
// eviction, close it (the pending read then fails).
struct Sniffing {
  explicit Sniffing(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
  void close() {
    boost::system::error_code ec;
    sock.close(ec);
  }
  tcp::socket sock;
  asio::steady_timer timer;
};

// Reads until the HTTP/2 preface is complete or a byte differs, then hands the connection over.
rt::Task<void> sniff(std::shared_ptr<Sniffing> st, ConnStart c) {
  std::weak_ptr<Sniffing> w = st;
  st->timer.expires_at(c.opened + c.shared->settings.head_timeout);
  st->timer.async_wait([w](boost::system::error_code ec) {
    if (auto s = w.lock(); s && !ec) s->close();
  });
  std::string got(kH2Preface.size(), '\0');
  std::size_t have = 0;
  bool h2 = true;
  while (have < kH2Preface.size()) {
    auto [ec, n] = co_await st->sock.async_read_some(
        asio::buffer(got.data() + have, got.size() - have), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (std::memcmp(got.data() + have, kH2Preface.data() + have, n) != 0) h2 = false;
    have += n;
    if (!h2) break;
  }
  st->timer.cancel();
  got.resize(have);
  c.sock = std::move(st->sock);
  c.initial = std::move(got);
  if (h2)
    start_http2(std::move(c));
  else
    start_http1(std::move(c));
}

// Descriptors kept for the rest of the process (devices, stores, the weather client, the
// desktop and sound servers): connections get what is left of the open-file limit.
std::size_t connection_bound(std::size_t wanted) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t files = static_cast<std::size_t>(lim.rlim_cur);
  std::size_t left = files > 2048 ? files - 1024 : files / 2;
  return std::max<std::size_t>(1, std::min(wanted, left));
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<const Service> svc;
  rt::Runtime& rt;
  std::shared_ptr<ServerShared> shared;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  std::thread bg;
  std::uint16_t port = 0;

  Impl(std::shared_ptr<const Service> s, rt::Runtime& r, ServerSettings settings)
      : svc(std::move(s)),
        rt(r),
        shared(
            std::make_shared<ServerShared>(settings, connection_bound(settings.max_connections))) {}

  void accept() {
    auto ex = rt.executor();
    acceptor.async_accept(ex, [this, ex](boost::system::error_code ec, tcp::socket sock) {
      if (ec == asio::error::operation_aborted && !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors and the like: wait a little and go on accepting.
        retry.expires_after(std::chrono::milliseconds(10));
        retry.async_wait([this](boost::system::error_code e) {
          if (!e && acceptor.is_open()) accept();
        });
        return;
      }
      auto opened = std::chrono::steady_clock::now();
      boost::system::error_code ignore;
      auto st = std::make_shared<Sniffing>(std::move(sock));
      st->sock.set_option(tcp::no_delay(true), ignore);
      bool placed = ServerShared::admit(
          shared, ex, [st, ex, svc = svc, shared = shared, opened](std::shared_ptr<ConnSlot> slot) {
            slot->on_evict(ex, [w = std::weak_ptr<Sniffing>(st)] {
              if (auto s = w.lock()) s->close();
            });
            asio::co_spawn(
                ex, sniff(st, ConnStart{tcp::socket(ex), {}, svc, shared, std::move(slot), opened}),
                asio::detached);
          });
      // Every place is taken by a connection that is serving: this one ends at once.
      if (!placed) st->close();
      accept();
    });
  }
};

Server::Server(std::shared_ptr<const Service> service, rt::Runtime& rt, ServerSettings settings)
    : impl_(std::make_unique<Impl>(std::move(service), rt, settings)) {}

Server::~Server() {
  if (impl_->bg.joinable()) {
    asio::post(impl_->ioc, [this] {
      boost::system::error_code ec;
      impl_->acceptor.close(ec);
      impl_->retry.cancel();
    });
    impl_->bg.join();
  }
}

rt::Result<std::uint16_t> Server::bind(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return rt::Err(os_error_debug(ec));
  tcp::endpoint ep(addr, port);
  auto& a = impl_->acceptor;
  if (a.open(ep.protocol(), ec); ec) return rt::Err(os_error_debug(ec));
  // A failure past the open leaves the acceptor closed again, so bind may be tried once more.
  auto fail = [&a](const boost::system::error_code& why) {
    boost::system::error_code ignored;  // closing a socket that never listened cannot lose anything
    a.close(ignored);
    return rt::Err(os_error_debug(why));
  };
  if (a.set_option(tcp::acceptor::reuse_address(true), ec); ec) return fail(ec);
  if (a.bind(ep, ec); ec) return fail(ec);
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) return fail(ec);
  tcp::endpoint bound = a.local_endpoint(ec);
  if (ec) return fail(ec);
  impl_->port = bound.port();
  return impl_->port;
}

void Server::run_accept_loop() {
  impl_->accept();
  impl_->ioc.run();
}

void Server::start_background() {
  impl_->accept();
  impl_->bg = std::thread([this] { impl_->ioc.run(); });
}

std::uint16_t Server::port() const { return impl_->port; }

ConnSlot::ConnSlot(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {
  idle_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
}

ConnSlot::~ConnSlot() {
  std::lock_guard lk(shared_->mu_);
  if (next_) {
    // The connection waiting for this place takes it: the count never passes the bound.
    auto slot = std::make_shared<ConnSlot>(shared_);
    slot->pos_ = shared_->slots_.insert(pos_, slot.get());
    asio::post(next_ex_, [start = std::move(next_), slot]() mutable { start(std::move(slot)); });
  } else {
    shared_->connections--;
  }
  shared_->slots_.erase(pos_);
}

void ConnSlot::busy() { idle_since_.store(0, std::memory_order_relaxed); }

void ConnSlot::idle() {
  idle_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
}

void ConnSlot::on_evict(asio::any_io_executor ex, std::function<void()> close) {
  std::lock_guard lk(shared_->mu_);
  ex_ = std::move(ex);
  evict_ = std::move(close);
  // Told to leave while the previous stage was handing over: this stage leaves.
  if (evicting_) asio::post(ex_, evict_);
}

bool ServerShared::admit(const std::shared_ptr<ServerShared>& self, asio::any_io_executor ex,
                         std::function<void(std::shared_ptr<ConnSlot>)> start) {
  std::lock_guard lk(self->mu_);
  if (self->slots_.size() < self->max_connections) {
    auto slot = std::make_shared<ConnSlot>(self);
    slot->pos_ = self->slots_.insert(self->slots_.end(), slot.get());
    self->connections++;
    asio::post(ex, [start = std::move(start), slot]() mutable { start(std::move(slot)); });
    return true;
  }
  ConnSlot* oldest = nullptr;
  std::int64_t since = std::numeric_limits<std::int64_t>::max();
  for (ConnSlot* s : self->slots_) {
    if (s->evicting_ || !s->evict_) continue;
    std::int64_t t = s->idle_since_.load(std::memory_order_relaxed);
    if (t != 0 && t < since) since = t, oldest = s;
  }
  if (!oldest) return false;
  oldest->evicting_ = true;
  oldest->next_ex_ = std::move(ex);
  oldest->next_ = std::move(start);
  asio::post(oldest->ex_, oldest->evict_);
  return true;
}

ServerStats Server::stats() const {
  auto& s = *impl_->shared;
  return {s.connections.load(), s.request_bytes_peak.load(), s.reply_bytes_peak.load(),
          s.calls_waiting.load()};
}

void Server::reset_peaks() {
  impl_->shared->request_bytes_peak = 0;
  impl_->shared->reply_bytes_peak = 0;
}

}  // namespace rpc
