// One HTTP/1.1 connection of the server, fed an arbitrary byte stream from a real loopback
// client that then half-closes: requests of any shape (pipelined, chunked, Expect, gRPC-Web
// binary and text bodies) to a unary echo method and a short stream. The connection must answer
// only with HTTP/1.1 responses and close once the client has finished: no crash, no sanitizer
// report, no hang.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "grpc/conn.hpp"
#include "grpc/service.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Items final : rpc::ItemSource {
  std::vector<std::string> items;
  std::size_t at = 0;
  rt::Task<std::optional<rpc::StreamItem>> next() override {
    if (at == items.size()) co_return std::nullopt;
    co_return rpc::StreamItem(items[at++]);
  }
};

struct FuzzService final : rpc::Service {
  rpc::Method echo, stream;
  FuzzService() {
    echo.unary = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
      co_return rpc::UnaryResult(rpc::frame(message));
    };
    // Later messages that start with "!" do not "decode".
    echo.check = [](std::string_view m) -> rt::Result<void, rpc::Status> {
      if (!m.empty() && m[0] == '!') return rpc::Status{rpc::kInternal, "bad message"};
      return {};
    };
    stream.streaming = true;
    stream.stream = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::StreamResult> {
      auto src = std::make_unique<Items>();
      for (int i = 0; i < 2; ++i) src->items.push_back(rpc::frame(message));
      std::unique_ptr<rpc::ItemSource> out = std::move(src);
      co_return rpc::StreamResult(std::move(out));
    };
  }
  std::string_view prefix() const override { return "/driver.DriverGrpc/"; }
  const rpc::Method* find(std::string_view path) const override {
    if (path == "/driver.DriverGrpc/echo") return &echo;
    if (path == "/driver.DriverGrpc/stream") return &stream;
    return nullptr;
  }
};

struct Rig {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::shared_ptr<const rpc::Service> svc = std::make_shared<FuzzService>();
  std::shared_ptr<rpc::ServerShared> shared =
      std::make_shared<rpc::ServerShared>(rpc::ServerSettings{}, 1'000'000);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  tcp::socket client(rig.io);
  client.connect(rig.acceptor.local_endpoint());
  tcp::socket server = rig.acceptor.accept();
  // The connection starts once the io_context below runs, with the place it was given.
  const auto opened = std::chrono::steady_clock::now();
  if (!rpc::ServerShared::admit(
          rig.shared, rig.io.get_executor(),
          [&server, opened](std::shared_ptr<rpc::ConnSlot> slot) {
            rpc::start_http1(rpc::ConnStart{
                std::move(server), {}, rig.svc, rig.shared, std::move(slot), opened});
          }))
    std::abort();  // the rig's connections never fill the bound

  std::string in(reinterpret_cast<const char*>(data), size), out;
  asio::async_write(client, asio::buffer(in), [&](boost::system::error_code ec, std::size_t) {
    boost::system::error_code ignored;
    if (!ec) client.shutdown(tcp::socket::shutdown_send, ignored);
  });
  bool closed = false;
  asio::async_read(client, asio::dynamic_buffer(out),
                   [&](boost::system::error_code, std::size_t) { closed = true; });
  rig.io.restart();
  rig.io.run_for(std::chrono::seconds(10));
  if (!closed) std::abort();  // the server kept a finished client's connection open
  if (!out.empty() && out.rfind("HTTP/1.", 0) != 0) std::abort();
  client.close();
  rig.io.restart();
  rig.io.poll();
  return 0;
}
