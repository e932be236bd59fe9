#include "grpc/server.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>

#include "grpc/conn.hpp"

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
  return "Os { code: " + std::to_string(ec.value()) + ", kind: " + kind + ", message: \"" + ec.message() + "\" }";
}

// Reads until the HTTP/2 preface is complete or a byte differs, then hands the connection over.
rt::Task<void> sniff(tcp::socket sock, std::shared_ptr<const Service> svc, std::shared_ptr<ServerShared> shared) {
  std::string got(kH2Preface.size(), '\0');
  std::size_t have = 0;
  bool h2 = true;
  while (have < kH2Preface.size()) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(got.data() + have, got.size() - have),
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    if (std::memcmp(got.data() + have, kH2Preface.data() + have, n) != 0) h2 = false;
    have += n;
    if (!h2) break;
  }
  got.resize(have);
  if (h2) start_http2(std::move(sock), std::move(got), std::move(svc), std::move(shared));
  else start_http1(std::move(sock), std::move(got), std::move(svc), std::move(shared));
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
      : svc(std::move(s)), rt(r), shared(std::make_shared<ServerShared>(settings)) {}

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
      boost::system::error_code ignore;
      sock.set_option(tcp::no_delay(true), ignore);
      asio::co_spawn(ex, sniff(std::move(sock), svc, shared), asio::detached);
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
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (a.bind(ep, ec); ec) {
    a.close();
    return rt::Err(os_error_debug(ec));
  }
  if (a.listen(asio::socket_base::max_listen_connections, ec); ec) {
    a.close();
    return rt::Err(os_error_debug(ec));
  }
  impl_->port = a.local_endpoint().port();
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

ServerStats Server::stats() const {
  auto& s = *impl_->shared;
  return {s.connections.load(), s.request_bytes_peak.load(), s.reply_bytes_peak.load(), s.calls_waiting.load()};
}

void Server::reset_peaks() {
  impl_->shared->request_bytes_peak = 0;
  impl_->shared->reply_bytes_peak = 0;
}

}  // namespace rpc
