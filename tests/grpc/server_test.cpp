// The server against clients that misbehave: endless request bodies and header blocks, clients
// that stop reading large replies, connections that send nothing or sit idle, more streams than a
// careful client would open. The server runs in this process, on the service's runtime, with a
// small test service; the clients speak the wire by hand (raw_client.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "grpc/server.hpp"
#include "grpc/service.hpp"
#include "rt/runtime.hpp"
#include "tests/grpc/raw_client.hpp"

namespace {

using namespace std::chrono_literals;
using rawclient::H2;
namespace asio = boost::asio;

constexpr std::size_t MiB = 1 << 20;
// RST_STREAM error codes the tests expect.
constexpr std::uint32_t kRefused = 7, kCancel = 8;

// An endless stream: one item, then nothing until the call is dropped.
struct Forever final : rpc::ItemSource {
  bool sent = false;
  rt::Task<std::optional<rpc::StreamItem>> next() override {
    if (!sent) {
      sent = true;
      co_return rpc::StreamItem(rpc::frame("first"));
    }
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
    co_return std::nullopt;
  }
};

// One item, then a status with a message of `len` bytes.
struct ItemThenStatus final : rpc::ItemSource {
  std::size_t len;
  int left = 2;
  explicit ItemThenStatus(std::size_t n) : len(n) {}
  rt::Task<std::optional<rpc::StreamItem>> next() override {
    --left;
    if (left == 1) co_return rpc::StreamItem(rpc::frame("first"));
    if (left == 0) co_return rpc::StreamItem(rpc::Status{rpc::kInternal, std::string(len, 'm')});
    co_return std::nullopt;
  }
};

struct TestService final : rpc::Service {
  std::map<std::string, rpc::Method, std::less<>> methods;
  std::atomic<int> started{0}, completed{0};

  TestService() {
    // echo: answers the first message; a message "bad" anywhere in the body fails the call.
    rpc::Method echo;
    echo.check = [](std::string_view m) -> rt::Result<void, rpc::Status> {
      if (m == "bad") return rpc::Status{rpc::kInternal, "bad frame"};
      return {};
    };
    echo.unary = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
      if (message == "bad") co_return rpc::UnaryResult(rpc::Status{rpc::kInternal, "bad frame"});
      co_return rpc::UnaryResult(rpc::frame(message));
    };
    methods["/driver.DriverGrpc/echo"] = echo;
    // nap: echo after a short wait (a handler that is not done at once).
    rpc::Method nap;
    nap.unary = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
      co_await rt::sleep_ms(20);
      co_return rpc::UnaryResult(rpc::frame(message));
    };
    methods["/driver.DriverGrpc/nap"] = nap;
    // big: a reply of as many bytes as the message says.
    rpc::Method big;
    big.reply_reserve = rpc::kMaxMessage + 5;
    big.unary = [this](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
      ++started;
      std::string reply = rpc::frame(std::string(std::stoul(message), 'r'));
      ++completed;
      co_return rpc::UnaryResult(std::move(reply));
    };
    methods["/driver.DriverGrpc/big"] = big;
    rpc::Method forever;
    forever.streaming = true;
    forever.stream = [](std::string&, const rpc::Metadata&) -> rt::Task<rpc::StreamResult> {
      std::unique_ptr<rpc::ItemSource> s = std::make_unique<Forever>();
      co_return rpc::StreamResult(std::move(s));
    };
    methods["/driver.DriverGrpc/forever"] = forever;
    // status / stream_status: status 13 with a message of as many bytes as the request says, as
    // the only answer or after one stream item.
    rpc::Method status;
    status.unary = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
      co_return rpc::UnaryResult(
          rpc::Status{rpc::kInternal, std::string(std::stoul(message), 'm')});
    };
    methods["/driver.DriverGrpc/status"] = status;
    rpc::Method stream_status;
    stream_status.streaming = true;
    stream_status.stream = [](std::string& message,
                              const rpc::Metadata&) -> rt::Task<rpc::StreamResult> {
      std::unique_ptr<rpc::ItemSource> s = std::make_unique<ItemThenStatus>(std::stoul(message));
      co_return rpc::StreamResult(std::move(s));
    };
    methods["/driver.DriverGrpc/stream_status"] = stream_status;
  }
  std::string_view prefix() const override { return "/driver.DriverGrpc/"; }
  const rpc::Method* find(std::string_view path) const override {
    auto it = methods.find(path);
    return it == methods.end() ? nullptr : &it->second;
  }
};

// Waits until every worker of the runtime has run what was queued before: whatever a
// connection was doing when the test looked has finished.
void barrier() {
  auto& r = rt::runtime();
  for (std::size_t i = 0; i < r.size(); ++i) {
    std::promise<void> done;
    asio::post(r.executor(i), [&] { done.set_value(); });
    done.get_future().wait();
  }
}

// Polls a condition of the server (its figures) with a generous bound.
template <class F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + rawclient::kBound;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TestService> svc = std::make_shared<TestService>();
  std::unique_ptr<rpc::Server> server;
  std::uint16_t port = 0;

  void start(rpc::ServerSettings s = {}) {
    server = std::make_unique<rpc::Server>(svc, rt::runtime(), s);
    port = server->bind("127.0.0.1", 0).value();
    server->start_background();
  }
  void SetUp() override { start(); }
  // A new client's call on a connection of its own is answered.
  bool served() {
    try {
      H2 h(port);
      h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
      h.data(1, rawclient::grpc_frame("x"), true);
      return h.wait_stream(1) && h.streams[1].header("grpc-status") == "0";
    } catch (const std::exception&) {
      return false;  // closed at once
    }
  }
};

// A body of `total` bytes: the frame "first", then frames of `frame_size` bytes (header included).
std::string filler_frames(std::size_t frame_size, std::size_t total) {
  std::string one = rawclient::grpc_frame(std::string(frame_size - 5, '\0'));
  std::string out;
  out.reserve(total + one.size());
  while (out.size() < total) out += one;
  return out;
}

TEST_F(ServerTest, RequestFramesAreDroppedAsTheyArrive) {
  struct Case {
    std::size_t frame_size, total, bound;
  } cases[] = {
      {MiB, 200 * MiB, 4 * MiB},  // 200 frames of 1 MiB
      {21, 20 * MiB, 1 * MiB},    // a million frames of 21 bytes
  };
  for (auto& c : cases) {
    server->reset_peaks();
    H2 h(port);
    h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
    ASSERT_TRUE(h.data(1, rawclient::grpc_frame("first"), false));
    std::string chunk = filler_frames(c.frame_size, 4 * MiB);
    for (std::size_t sent = 0; sent < c.total; sent += chunk.size())
      ASSERT_TRUE(h.data(1, chunk, false, MiB));
    ASSERT_TRUE(h.data(1, "", true));
    ASSERT_TRUE(h.wait_stream(1));
    EXPECT_EQ(h.streams[1].header("grpc-status"), "0");
    EXPECT_EQ(h.streams[1].data, rawclient::grpc_frame("first"));
    EXPECT_LT(server->stats().request_bytes_peak, c.bound) << c.frame_size;
  }
}

TEST_F(ServerTest, Http1RequestFramesAreDroppedAsTheyArrive) {
  int fd = rawclient::connect_to(port);
  rawclient::send_all(
      fd,
      "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web+proto\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  auto chunk = [](std::string_view b) {
    char hex[20];
    std::snprintf(hex, sizeof hex, "%zx\r\n", b.size());
    return std::string(hex) + std::string(b) + "\r\n";
  };
  rawclient::send_all(fd, chunk(rawclient::grpc_frame("first")));
  std::string filler = chunk(filler_frames(MiB, 4 * MiB));
  try {
    for (int i = 0; i < 50; ++i) rawclient::send_all(fd, filler);  // 200 MiB
    rawclient::send_all(fd, "0\r\n\r\n");
  } catch (const std::exception&) {
    // The server answered and closed early; what it said is read below.
  }
  std::string got = rawclient::read_until(fd, "grpc-status:");
  ::close(fd);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find(rawclient::grpc_frame("first") + "\x80"), std::string::npos);
  EXPECT_NE(got.find("grpc-status:0"), std::string::npos);
  EXPECT_LT(server->stats().request_bytes_peak, 4 * MiB);
}

TEST_F(ServerTest, BadLaterFrameIsRefusedBeforeTheBodyEnds) {
  H2 h(port);
  h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(1, rawclient::grpc_frame("ok") + rawclient::grpc_frame("bad"), false));
  ASSERT_TRUE(h.wait_stream(1));
  EXPECT_EQ(h.streams[1].header("grpc-status"), "13");
}

TEST_F(ServerTest, HeaderBlocksAreBounded) {
  // A block a little under the bound is served; a block over it is answered 431, over HTTP/2 as
  // over HTTP/1.1, and the server keeps none of it.
  for (std::size_t size : {60'000, 15'000'000}) {
    rawclient::Fields extra;
    for (std::size_t have = 0; have < size; have += 10'000 + 32)
      extra.emplace_back("x-fill-" + std::to_string(have), std::string(10'000, 'f'));
    H2 h(port);
    h.headers(1, H2::request("/driver.DriverGrpc/echo", extra), false, 16'000'000);
    h.data(1, rawclient::grpc_frame("x"), true);
    ASSERT_TRUE(h.wait_stream(1)) << size;
    EXPECT_EQ(h.streams[1].header(":status"), size < 64 * 1024 ? "200" : "431") << size;

    if (size > 1'000'000) continue;
    int fd = rawclient::connect_to(port);
    std::string head =
        "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\nContent-Length: 6\r\n";
    for (auto& [k, v] : extra) head += k + ": " + v + "\r\n";
    rawclient::send_all(fd, head + "\r\n" + rawclient::grpc_frame("x"));
    std::string got = rawclient::read_some(fd, 60'000).bytes;
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << size;
    std::string over =
        "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70'000, 'f') +
        "\r\n\r\n";
    fd = rawclient::connect_to(port);
    rawclient::send_all(fd, over);
    got = rawclient::read_some(fd, 60'000).bytes;
    ::close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431");
  }
}

TEST_F(ServerTest, LargestMessagesPastTheBudgetWaitForTheirWindow) {
  // Four streams announce a largest message each: they take the whole body budget and get their
  // windows. A fifth is not refused: it waits, with no window past its first bytes, until one of
  // the four is done.
  H2 h(port);
  const std::string head("\x00\x00\xFF\xFF\xFF", 5);  // a frame of 16,777,215 bytes
  for (std::uint32_t sid = 1; sid <= 9; sid += 2) {
    h.headers(sid, H2::request("/driver.DriverGrpc/echo"), false);
    ASSERT_TRUE(h.data(sid, head + "x", false));
  }
  ASSERT_TRUE(h.ping());
  ASSERT_TRUE(h.ping());  // the windows granted after the first answer are in too
  for (std::uint32_t sid = 1; sid <= 7; sid += 2) EXPECT_GT(h.window(sid), 64 * 1024) << sid;
  EXPECT_LT(h.window(9), 64 * 1024);
  EXPECT_FALSE(h.streams[9].closed());
  // The first one's call ends and gives its budget back, though its answer waits while the other
  // messages are still to come: the fifth gets its window.
  ASSERT_TRUE(h.data(1, std::string(16'777'215 - 1, 'y'), true, MiB));
  ASSERT_TRUE(h.data(9, std::string(16'777'215 - 1, 'y'), true, MiB));
  for (std::uint32_t sid : {3u, 5u, 7u}) h.rst(sid);
  for (std::uint32_t sid : {1u, 9u}) {
    ASSERT_TRUE(h.wait_stream(sid)) << sid;
    EXPECT_EQ(h.streams[sid].header("grpc-status"), "0") << sid;
  }
  EXPECT_LE(server->stats().request_bytes_peak, 65 * MiB);
}

TEST_F(ServerTest, ClientThatNeverReadsHoldsBoundedReplies) {
  // 100 replies of 9 MiB on one connection whose client reads nothing: calls wait for room
  // instead of making their replies.
  constexpr int kCalls = 100;
  H2 h(port);
  for (int i = 0; i < kCalls; ++i) {
    std::uint32_t sid = 1 + 2 * static_cast<std::uint32_t>(i);
    h.headers(sid, H2::request("/driver.DriverGrpc/big"), false);
    rawclient::send_all(
        h.fd(), H2::frame(H2::DATA, 1, sid, rawclient::grpc_frame(std::to_string(9 * MiB))));
  }
  // Settled: each call either made its reply or waits for room.
  auto settled = [&] {
    auto st = server->stats();
    return svc->completed == svc->started &&
           svc->started + static_cast<int>(st.calls_waiting) == kCalls;
  };
  ASSERT_TRUE(eventually([&] {
    if (!settled()) return false;
    barrier();
    return settled();
  }));
  int ran = svc->started;
  EXPECT_LT(ran, kCalls);
  EXPECT_LE(server->stats().reply_bytes_peak, 64 * MiB);
  // The client leaves: its waiting calls are dropped without running.
  h.close();
  ASSERT_TRUE(eventually(
      [&] { return server->stats().connections == 0 && server->stats().calls_waiting == 0; }));
  barrier();
  EXPECT_EQ(svc->started, ran);
}

TEST_F(ServerTest, ReadingClientGetsEveryLargeReply) {
  constexpr std::uint32_t kCalls = 20;
  H2 h(port);
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    h.headers(1 + 2 * i, H2::request("/driver.DriverGrpc/big"), false);
    h.data(1 + 2 * i, rawclient::grpc_frame(std::to_string(9 * MiB)), true);
  }
  ASSERT_TRUE(h.pump_until([&] {
    for (std::uint32_t i = 0; i < kCalls; ++i)
      if (!h.streams[1 + 2 * i].closed()) return false;
    return true;
  }));
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    auto& s = h.streams[1 + 2 * i];
    EXPECT_EQ(s.header("grpc-status"), "0");
    EXPECT_EQ(s.data.size(), 9 * MiB + 5);
  }
  EXPECT_LE(server->stats().reply_bytes_peak, 64 * MiB);
}

TEST_F(ServerTest, HugeTimeoutIsNoTimeout) {
  for (const char* t : {"2562047H", "2562048H", "99999999H", "99999999M", "99999999S"}) {
    H2 h(port);
    h.headers(1, H2::request("/driver.DriverGrpc/nap", {{"grpc-timeout", t}}), false);
    h.data(1, rawclient::grpc_frame("x"), true);
    ASSERT_TRUE(h.wait_stream(1));
    EXPECT_EQ(h.streams[1].header("grpc-status"), "0") << t;
  }
}

TEST_F(ServerTest, ThousandStreamsOnOneConnectionAreAllServed) {
  constexpr std::uint32_t kStreams = 1000;
  H2 h(port);
  for (std::uint32_t i = 0; i < kStreams; ++i)
    h.headers(1 + 2 * i, H2::request("/driver.DriverGrpc/forever"), false);
  for (std::uint32_t i = 0; i < kStreams; ++i) h.data(1 + 2 * i, rawclient::grpc_frame(""), true);
  ASSERT_TRUE(h.pump_until([&] {
    for (std::uint32_t i = 0; i < kStreams; ++i)
      if (h.streams[1 + 2 * i].data.empty() && !h.streams[1 + 2 * i].closed()) return false;
    return true;
  }));
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    EXPECT_EQ(h.streams[1 + 2 * i].data, rawclient::grpc_frame("first")) << i;
    EXPECT_FALSE(h.streams[1 + 2 * i].closed()) << i;
  }
}

// A status whose header block nghttp2 cannot send (past its 64 KiB bound for one block) must not
// leave the call open: the stream is reset with INTERNAL_ERROR instead.
TEST_F(ServerTest, StatusTooLargeToSendResetsTheStream) {
  constexpr std::uint32_t kInternalError = 2;
  struct Case {
    const char* path;
    std::size_t len;
    bool sent;
  };
  for (const Case& c : {Case{"/driver.DriverGrpc/status", 100, true},
                        Case{"/driver.DriverGrpc/status", 70'000, false},
                        Case{"/driver.DriverGrpc/stream_status", 100, true},
                        Case{"/driver.DriverGrpc/stream_status", 70'000, false}}) {
    const std::string what = std::string(c.path) + " " + std::to_string(c.len);
    H2 h(port);
    h.headers(1, H2::request(c.path), false);
    h.data(1, rawclient::grpc_frame(std::to_string(c.len)), true);
    ASSERT_TRUE(h.wait_stream(1)) << what;
    const auto& st = h.streams[1];
    if (c.sent) {
      EXPECT_EQ(st.header("grpc-status"), "13") << what;
      EXPECT_EQ(st.header("grpc-message"), std::string(c.len, 'm')) << what;
    } else {
      EXPECT_EQ(st.reset, kInternalError) << what;
    }
    // The connection goes on serving.
    h.headers(3, H2::request("/driver.DriverGrpc/echo"), false);
    h.data(3, rawclient::grpc_frame("x"), true);
    ASSERT_TRUE(h.wait_stream(3)) << what;
    EXPECT_EQ(h.streams[3].header("grpc-status"), "0") << what;
  }
}

// A failed bind is an error result, never an exception, and leaves the server free to bind again.
TEST_F(ServerTest, FailedBindIsAResultAndTheServerMayBindAgain) {
  rpc::Server other(svc, rt::runtime());
  auto taken = other.bind("127.0.0.1", port);
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().text().starts_with("Os { code: 98, kind: AddrInUse, message: "))
      << taken.error().text();
  EXPECT_FALSE(other.bind("not an address", 0).ok());
  auto again = other.bind("127.0.0.1", 0);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_NE(*again, port);
}

// Connection time-outs and the connection bound, with short times.
TEST_F(ServerTest, ConnectionWithoutARequestHeadIsClosed) {
  rpc::ServerSettings s;
  s.head_timeout = 200ms;
  start(s);
  for (std::string opening :
       {std::string(), std::string("POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\n")}) {
    int fd = rawclient::connect_to(port);
    rawclient::send_all(fd, opening);
    EXPECT_TRUE(rawclient::wait_closed(fd)) << opening;
    ::close(fd);
  }
  H2 h(port);  // the preface and settings, then nothing
  EXPECT_TRUE(h.pump_until([&] { return h.eof; }));
  EXPECT_TRUE(h.goaway);
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  rpc::ServerSettings s;
  s.idle_timeout = 200ms;
  start(s);
  int fd = rawclient::connect_to(port);
  rawclient::send_all(
      fd,
      "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n"
      "Content-Length: 6\r\n\r\n" +
          rawclient::grpc_frame("x"));
  std::string got;
  EXPECT_TRUE(rawclient::wait_closed(fd, &got));
  ::close(fd);
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  // A body that stops coming ends the connection the same way.
  fd = rawclient::connect_to(port);
  rawclient::send_all(
      fd,
      "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n"
      "Content-Length: 100\r\n\r\n" +
          rawclient::grpc_frame("x"));
  got.clear();
  EXPECT_TRUE(rawclient::wait_closed(fd, &got));
  ::close(fd);
  EXPECT_EQ(got, "");
}

TEST_F(ServerTest, IdleHttp2ConnectionGetsGoawayButNotWhileAStreamIsOpen) {
  rpc::ServerSettings s;
  s.idle_timeout = 300ms;
  start(s);
  H2 watching(port);
  watching.headers(1, H2::request("/driver.DriverGrpc/forever"), false);
  watching.data(1, rawclient::grpc_frame(""), true);
  ASSERT_TRUE(watching.pump_until([&] { return !watching.streams[1].data.empty(); }));
  // Two connections opened after it go idle and get their GOAWAY, one after the other; by
  // then the watching one has been open for longer than two idle times.
  for (int i = 0; i < 2; ++i) {
    H2 clock(port);
    clock.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
    clock.data(1, rawclient::grpc_frame("x"), true);
    ASSERT_TRUE(clock.wait_stream(1));
    ASSERT_TRUE(clock.pump_until([&] { return clock.goaway; }));
    EXPECT_EQ(clock.goaway_last, 1u);
    EXPECT_TRUE(clock.pump_until([&] { return clock.eof; }));
  }
  watching.pump_until([] { return false; }, 50ms);
  EXPECT_FALSE(watching.goaway);
  EXPECT_FALSE(watching.streams[1].closed());
  // Once its stream is gone, it is idle too.
  watching.rst(1);
  EXPECT_TRUE(watching.pump_until([&] { return watching.goaway; }));
}

TEST_F(ServerTest, ConnectionBoundKeepsRoomForNewConnections) {
  rpc::ServerSettings s;
  s.max_connections = 4;
  start(s);
  // Four idle connections: a new one takes the place of the longest idle.
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(rawclient::connect_to(port));
  ASSERT_TRUE(eventually([&] { return server->stats().connections == 4; }));
  EXPECT_TRUE(served());
  EXPECT_TRUE(rawclient::wait_closed(idle[0]));
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(eventually([&] { return server->stats().connections == 0; }));
  // Four busy connections (an open stream each): a new one is closed at once.
  std::vector<std::unique_ptr<H2>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<H2>(port));
    auto& b = *busy.back();
    b.headers(1, H2::request("/driver.DriverGrpc/forever"), false);
    b.data(1, rawclient::grpc_frame(""), true);
    ASSERT_TRUE(b.pump_until([&] { return !b.streams[1].data.empty(); }));
  }
  int fd = rawclient::connect_to(port);
  EXPECT_TRUE(rawclient::wait_closed(fd));
  ::close(fd);
  for (auto& b : busy) EXPECT_FALSE(b->eof);
  // One of them ends its stream: there is room again.
  busy[0]->rst(1);
  ASSERT_TRUE(eventually([&] { return served(); }));
}

// Requests whose body stops coming: reset after the idle time; a connection left with nothing
// else is closed as an idle one, one with a call being served stays.
TEST_F(ServerTest, StalledRequestsAreResetAndTheirConnectionClosed) {
  rpc::ServerSettings s;
  s.idle_timeout = 300ms;
  start(s);
  H2 h(port);
  h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);  // a head, then nothing
  h.headers(3, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(3, std::string("\0\0\0\0\x10", 5) + "part", false));  // a frame begun
  ASSERT_TRUE(h.pump_until([&] { return h.streams[1].closed() && h.streams[3].closed(); }));
  EXPECT_EQ(h.streams[1].reset, kCancel);
  EXPECT_EQ(h.streams[3].reset, kCancel);
  EXPECT_TRUE(h.pump_until([&] { return h.eof; }));
  EXPECT_TRUE(h.goaway);

  H2 w(port);
  w.headers(1, H2::request("/driver.DriverGrpc/forever"), false);
  w.data(1, rawclient::grpc_frame(""), true);
  w.headers(3, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(w.wait_stream(3));
  EXPECT_EQ(w.streams[3].reset, kCancel);
  EXPECT_EQ(w.streams[1].data, rawclient::grpc_frame("first"));
  EXPECT_FALSE(w.streams[1].closed());
  ASSERT_TRUE(w.ping());
  EXPECT_FALSE(w.goaway);
}

// A body that keeps coming, however slowly, is not stalled.
TEST_F(ServerTest, SlowBodyThatKeepsComingIsServed) {
  rpc::ServerSettings s;
  s.idle_timeout = 1s;
  start(s);
  H2 h(port);
  h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
  std::string body = rawclient::grpc_frame("slowly");
  for (char c : body) {  // 11 bytes over 2.75 s, one every quarter of the idle time
    ASSERT_TRUE(h.data(1, std::string(1, c), false));
    std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(h.data(1, "", true));
  ASSERT_TRUE(h.wait_stream(1));
  EXPECT_EQ(h.streams[1].header("grpc-status"), "0");
  EXPECT_EQ(h.streams[1].data, rawclient::grpc_frame("slowly"));
}

// At the connection bound a new client is still served: the connection quiet for the longest,
// idle or holding only stalled requests, makes room, and the bound holds in every stage a
// connection can be in when its place is taken.
TEST_F(ServerTest, AtTheConnectionBoundTheLongestQuietConnectionMakesRoom) {
  rpc::ServerSettings s;
  s.max_connections = 4;
  start(s);
  // The most connections the server held at once, sampled every millisecond.
  struct Sampler {
    rpc::Server& server;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> most{0};
    std::thread t{[this] {
      while (!stop) {
        most = std::max<std::size_t>(most, server.stats().connections);
        std::this_thread::sleep_for(1ms);
      }
    }};
    std::size_t end() {
      stop = true;
      if (t.joinable()) t.join();
      return most;
    }
    ~Sampler() { end(); }
  } sampler{*server};
  std::vector<std::unique_ptr<H2>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<H2>(port));
    stalled.back()->headers(1, H2::request("/driver.DriverGrpc/echo"), false);
    ASSERT_TRUE(stalled.back()->ping());
  }
  EXPECT_TRUE(served());
  auto& first = *stalled[0];
  EXPECT_TRUE(first.pump_until([&] { return first.eof; }));
  EXPECT_TRUE(first.goaway);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(stalled[i]->ping()) << i;
  // Many newcomers at once, in every stage: sockets that send nothing, connections that have just
  // switched to HTTP/2, connections whose request stalls.
  std::vector<int> silent;
  std::vector<std::unique_ptr<H2>> more;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(rawclient::connect_to(port));
    more.push_back(std::make_unique<H2>(port));
    more.push_back(std::make_unique<H2>(port));
    more.back()->headers(1, H2::request("/driver.DriverGrpc/echo"), false);
  }
  EXPECT_TRUE(served());
  EXPECT_TRUE(served());
  ASSERT_TRUE(eventually([&] { return server->stats().connections <= 4; }));
  EXPECT_LE(sampler.end(), 4u);
  for (int fd : silent) ::close(fd);
}

// HPACK lets a small block decode to a huge header list: one literal in the decoder's table,
// then thousands of one-byte references to it. The connection is answered 431 and closed.
TEST_F(ServerTest, HeaderListPastTheBoundEndsItsConnection) {
  auto integer = [](std::string& out, std::uint8_t first, int prefix, std::size_t v) {
    std::size_t top = (std::size_t{1} << prefix) - 1;
    if (v < top) {
      out += static_cast<char>(first | v);
      return;
    }
    out += static_cast<char>(first | top);
    for (v -= top; v >= 128; v >>= 7) out += static_cast<char>((v & 127) | 128);
    out += static_cast<char>(v);
  };
  auto literal = [&](std::string& out, std::uint8_t kind, std::string_view name,
                     std::string_view value) {
    out += static_cast<char>(kind);  // a new name, no Huffman coding
    integer(out, 0, 7, name.size());
    out += name;
    integer(out, 0, 7, value.size());
    out += value;
  };
  std::string block = "\x83\x86";  // :method POST, :scheme http
  literal(block, 0x00, ":path", "/driver.DriverGrpc/echo");
  literal(block, 0x00, ":authority", "127.0.0.1");
  literal(block, 0x00, "content-type", "application/grpc");
  literal(block, 0x00, "origin", "http://page.example");
  literal(block, 0x40, "x-bomb", std::string(3000, 'b'));  // enters the table at index 62
  block.append(16'000, '\xBE');                            // 16,000 references: 49 MB
  H2 h(port);
  h.headers_raw(1, block, true);
  ASSERT_TRUE(h.wait_stream(1));
  EXPECT_EQ(h.streams[1].header(":status"), "431");
  EXPECT_EQ(h.streams[1].header("access-control-allow-origin"), "http://page.example");
  EXPECT_TRUE(h.pump_until([&] { return h.eof; }));
  EXPECT_TRUE(h.goaway);
  EXPECT_TRUE(served());
}

// One budget for every connection together: past its stream bound new streams are refused, the
// calls already admitted complete, and a new client is still served.
TEST_F(ServerTest, PastTheStreamBoundNewStreamsAreRefusedAndAdmittedCallsComplete) {
  rpc::ServerSettings s;
  s.budget.streams = 8;
  start(s);
  H2 a(port);
  for (std::uint32_t i = 0; i < 10; ++i)
    a.headers(1 + 2 * i, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(a.pump_until([&] { return a.streams[17].closed() && a.streams[19].closed(); }));
  EXPECT_EQ(a.streams[17].reset, kRefused);
  EXPECT_EQ(a.streams[19].reset, kRefused);
  EXPECT_TRUE(served());
  for (std::uint32_t i = 0; i < 8; ++i) a.data(1 + 2 * i, rawclient::grpc_frame("x"), true);
  for (std::uint32_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(a.wait_stream(1 + 2 * i)) << i;
    EXPECT_EQ(a.streams[1 + 2 * i].header("grpc-status"), "0") << i;
  }
}

// Header bytes count: streams with large header blocks are refused once the budget's header part
// is taken; the admitted ones complete and a new client is still served.
TEST_F(ServerTest, PastTheHeaderBudgetNewStreamsAreRefused) {
  rpc::ServerSettings s;
  s.budget.header_bytes = MiB;
  start(s);
  constexpr std::uint32_t kStreams = 40;  // 40 x 60 KB of headers
  H2 a(port);
  for (std::uint32_t i = 0; i < kStreams; ++i)
    a.headers(1 + 2 * i,
              H2::request("/driver.DriverGrpc/echo", {{"x-fill", std::string(60'000, 'f')}}),
              false);
  ASSERT_TRUE(a.ping());
  std::vector<std::uint32_t> admitted;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    auto& st = a.streams[1 + 2 * i];
    if (!st.closed()) {
      admitted.push_back(1 + 2 * i);
      continue;
    }
    EXPECT_EQ(st.reset, kRefused) << i;
  }
  EXPECT_GE(admitted.size(), 4u);
  EXPECT_LE(admitted.size(), 17u);  // a mebibyte holds 17 such blocks
  EXPECT_TRUE(served());
  for (auto sid : admitted) a.data(sid, rawclient::grpc_frame("x"), true);
  for (auto sid : admitted) {
    ASSERT_TRUE(a.wait_stream(sid)) << sid;
    EXPECT_EQ(a.streams[sid].header("grpc-status"), "0") << sid;
  }
}

// Request bodies past the budget's body part wait for their window: every call completes, and
// the service never holds more than the budget.
TEST_F(ServerTest, BodiesPastTheBudgetWaitAndAllComplete) {
  rpc::ServerSettings s;
  s.budget.body_bytes = MiB;
  start(s);
  constexpr std::uint32_t kStreams = 6;
  const std::string body = rawclient::grpc_frame(std::string(700'000, 'b'));
  H2 h(port);
  std::map<std::uint32_t, std::size_t> sent;
  for (std::uint32_t i = 0; i < kStreams; ++i) {
    h.headers(1 + 2 * i, H2::request("/driver.DriverGrpc/echo"), false);
    sent[1 + 2 * i] = 0;
  }
  // Every stream sends what its window allows, half a body at most each round, as a multiplexing
  // client does: all six bodies are under way at once.
  auto end = std::chrono::steady_clock::now() + rawclient::kBound;
  for (bool more = true; more;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "no window for a waiting body";
    more = false;
    for (auto& [sid, done] : sent) {
      if (done == body.size()) continue;
      more = true;
      auto room = static_cast<std::size_t>(std::max<std::int64_t>(0, h.window(sid)));
      std::size_t n = std::min({room, body.size() - done, body.size() / 2 + 1});
      if (n == 0) continue;
      ASSERT_TRUE(h.data(sid, std::string_view(body).substr(done, n), done + n == body.size()));
      done += n;
    }
    if (more) {
      ASSERT_TRUE(h.ping());
    }
  }
  for (auto& [sid, done] : sent) {
    ASSERT_TRUE(h.wait_stream(sid)) << sid;
    EXPECT_EQ(h.streams[sid].header("grpc-status"), "0") << sid;
    EXPECT_EQ(h.streams[sid].data.size(), body.size()) << sid;
  }
  EXPECT_LE(server->stats().request_bytes_peak, MiB + 256 * 1024);
}

// Some clients queue every upload at once and reset each stream whose answer's header block
// reaches them while more than a few megabytes of those uploads are still unsent (grpc-js's default
// client does, past 10 MB). While the messages a connection's client has announced still miss more
// than a few MiB, no header block of an answer goes out: answers of every kind wait, in order, and
// go once the missing bytes drop below that. Windows, pings and the DATA of an answer already
// begun go on meanwhile; that answer's trailers wait too.
TEST_F(ServerTest, AnswersWaitWhileTheClientHasMuchLeftToUpload) {
  rpc::ServerSettings s;
  s.budget.body_bytes = MiB;  // the upload passes through a budget smaller than itself
  start(s);
  H2 h(port);
  // A large reply under way before the upload begins: the client's window lets it out slowly.
  h.headers(1, H2::request("/driver.DriverGrpc/big"), false);
  h.data(1, rawclient::grpc_frame(std::to_string(2 * MiB)), true);
  ASSERT_TRUE(h.pump_until([&] { return !h.streams[1].data.empty(); }));
  // 8 MiB announced, a little of it sent.
  const std::string upload = rawclient::grpc_frame(std::string(8 * MiB, 'u'));
  std::size_t sent = 1000;
  h.headers(3, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(3, std::string_view(upload).substr(0, sent), false));
  auto send_upload_to = [&](std::size_t missing) {
    std::size_t stop = upload.size() - missing;
    bool ok =
        h.data(3, std::string_view(upload).substr(sent, stop - sent), missing == 0, 64 * 1024);
    sent = stop;
    return ok;
  };
  // Answers of every kind decided meanwhile: unary replies, a status as the only answer, a
  // stream's head (and its first item), an unknown method.
  const std::pair<const char*, const char*> calls[] = {{"echo", "a"},   {"echo", "b"},
                                                       {"status", "5"}, {"forever", ""},
                                                       {"nothing", ""}, {"echo", "c"}};
  std::vector<std::uint32_t> sids;
  for (auto& [method, message] : calls) {
    std::uint32_t sid = 5 + 2 * static_cast<std::uint32_t>(sids.size());
    sids.push_back(sid);
    h.headers(sid, H2::request(std::string("/driver.DriverGrpc/") + method), false);
    ASSERT_TRUE(h.data(sid, rawclient::grpc_frame(message), true));
  }
  auto none_answered = [&] {
    bool none = h.streams[1].trailers.empty() && !h.streams[1].closed();
    for (auto sid : sids) none = none && h.streams[sid].headers.empty();
    return none;
  };
  // More than 4 MiB missing: the reply's DATA comes whole, but no header block.
  ASSERT_TRUE(h.pump_until([&] { return h.streams[1].data.size() == 2 * MiB + 5; }));
  barrier();
  ASSERT_TRUE(h.ping());
  EXPECT_TRUE(none_answered());
  // The upload's windows keep coming (data() waits for them) until only a little over 4 MiB is
  // missing.
  ASSERT_TRUE(send_upload_to(4 * MiB + 64 * 1024));
  barrier();
  ASSERT_TRUE(h.ping());
  EXPECT_TRUE(none_answered());
  // Below it, every answer goes, in the order it was decided.
  ASSERT_TRUE(send_upload_to(3 * MiB));
  ASSERT_TRUE(h.pump_until([&] {
    bool all = h.streams[1].closed();
    for (auto sid : sids) all = all && !h.streams[sid].headers.empty();
    return all;
  }));
  auto first_block = [&](std::uint32_t sid) {
    return std::find(h.blocks.begin(), h.blocks.end(), sid) - h.blocks.begin();
  };
  EXPECT_LT(first_block(sids[0]), first_block(sids[1]));
  EXPECT_LT(first_block(sids[1]), first_block(sids[5]));
  EXPECT_EQ(h.streams[1].header("grpc-status"), "0");
  EXPECT_EQ(h.streams[sids[0]].data, rawclient::grpc_frame("a"));
  EXPECT_EQ(h.streams[sids[2]].header("grpc-status"), "13");
  EXPECT_EQ(h.streams[sids[2]].header("grpc-message"), "mmmmm");
  ASSERT_TRUE(h.pump_until([&] { return !h.streams[sids[3]].data.empty(); }));
  EXPECT_EQ(h.streams[sids[3]].data, rawclient::grpc_frame("first"));
  EXPECT_FALSE(h.streams[sids[3]].closed());
  EXPECT_EQ(h.streams[sids[4]].header("grpc-status"), "12");
  // With 3 MiB still missing, a new call is answered at once.
  h.headers(99, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(99, rawclient::grpc_frame("d"), true));
  ASSERT_TRUE(h.wait_stream(99));
  EXPECT_EQ(h.streams[99].header("grpc-status"), "0");
  EXPECT_FALSE(h.streams[3].closed());
  ASSERT_TRUE(send_upload_to(0));
  ASSERT_TRUE(h.wait_stream(3));
  EXPECT_EQ(h.streams[3].header("grpc-status"), "0");
  EXPECT_EQ(h.streams[3].data.size(), upload.size());
}

// A stalled upload is reset after the idle time, and the answers it held go then.
TEST_F(ServerTest, AStalledUploadHoldsAnswersOnlyUntilItIsReset) {
  rpc::ServerSettings s;
  s.idle_timeout = 300ms;
  start(s);
  H2 h(port);
  h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(1, std::string("\0\0\x80\0\0", 5) + "part", false));  // 8 MiB announced
  h.headers(3, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(3, rawclient::grpc_frame("x"), true));
  ASSERT_TRUE(h.pump_until([&] { return !h.streams[3].headers.empty(); }));
  EXPECT_EQ(h.streams[1].reset, kCancel);  // reset before the answer went
  ASSERT_TRUE(h.wait_stream(3));
  EXPECT_EQ(h.streams[3].header("grpc-status"), "0");
}

// Held answers count against the connection's room for unsent answers, and once they fill half of
// it the oldest go anyway. Calls waiting for that room hold the budget their requests took, and an
// upload may wait for that budget: holding on would leave all of them waiting for ever.
TEST_F(ServerTest, HeldAnswersFillingHalfTheRoomGoAnyway) {
  rpc::ServerSettings s;
  s.budget.body_bytes = 16 * MiB;
  start(s);
  H2 h(port);
  // An upload of 5 MiB, begun: its 5 MiB are set aside, and answers wait for it.
  const std::string v = rawclient::grpc_frame(std::string(5 * MiB, 'v'));
  h.headers(1, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(1, std::string_view(v).substr(0, 1000), false));
  // Ten calls with requests of a mebibyte, each answering 9 MiB: held, six answers would fill the
  // room, and the other calls would wait for it holding a mebibyte of the budget each.
  constexpr std::uint32_t kCalls = 10;
  std::string request = std::to_string(9 * MiB);
  request.resize(MiB, ' ');
  for (std::uint32_t i = 0; i < kCalls; ++i) {
    h.headers(3 + 2 * i, H2::request("/driver.DriverGrpc/big"), false);
    ASSERT_TRUE(h.data(3 + 2 * i, rawclient::grpc_frame(request), true)) << i;
  }
  // An upload of 14 MiB: it fits in the budget only once those calls have given theirs back.
  constexpr std::uint32_t kLast = 3 + 2 * kCalls;
  const std::string w = rawclient::grpc_frame(std::string(14 * MiB, 'w'));
  h.headers(kLast, H2::request("/driver.DriverGrpc/echo"), false);
  ASSERT_TRUE(h.data(kLast, std::string_view(w).substr(0, 1000), false));
  ASSERT_TRUE(h.data(1, std::string_view(v).substr(1000), true, MiB));
  // Every call ran and the upload got its window: the oldest answers went, the newest still waits
  // for the upload.
  ASSERT_TRUE(h.pump_until(
      [&] { return svc->completed == static_cast<int>(kCalls) && h.window(kLast) > 64 * 1024; }));
  barrier();
  ASSERT_TRUE(h.ping());
  ASSERT_TRUE(h.ping());
  EXPECT_FALSE(h.streams[3].headers.empty());
  EXPECT_TRUE(h.streams[kLast - 2].headers.empty());
  ASSERT_TRUE(h.data(kLast, std::string_view(w).substr(1000), true, MiB));
  for (std::uint32_t sid = 1; sid <= kLast; sid += 2) {
    ASSERT_TRUE(h.wait_stream(sid)) << sid;
    EXPECT_EQ(h.streams[sid].header("grpc-status"), "0") << sid;
  }
  for (std::uint32_t sid = 3; sid < kLast; sid += 2) {
    EXPECT_EQ(h.streams[sid].data.size(), 9 * MiB + 5) << sid;
    if (sid > 3) {
      EXPECT_LT(std::find(h.blocks.begin(), h.blocks.end(), sid - 2),
                std::find(h.blocks.begin(), h.blocks.end(), sid))
          << sid;
    }
  }
  EXPECT_EQ(h.streams[kLast].data.size(), w.size());
}

// Over HTTP/1.1 the budget holds requests back by not reading them: large heads and bodies past
// it wait (their connections read nothing meanwhile), a new client is still served, and every
// request is answered once there is room.
TEST_F(ServerTest, Http1RequestsPastTheBudgetWaitAndAllComplete) {
  rpc::ServerSettings s;
  s.budget.header_bytes = 256 * 1024;
  s.budget.body_bytes = MiB;
  start(s);
  auto post = [](std::string extra, std::size_t body) {
    return "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n"
           "Content-Length: " +
           std::to_string(body) + "\r\n" + extra;
  };
  auto answered = [](int fd) {
    std::string got = rawclient::read_until(fd, "grpc-status:");
    ::close(fd);
    return got.starts_with("HTTP/1.1 200") && got.find("grpc-status:0") != std::string::npos;
  };
  // Eight heads of 60 KB each, left unfinished: more than the budget's head part holds.
  const std::string frame = rawclient::grpc_frame("x");
  std::vector<int> heads;
  for (int i = 0; i < 8; ++i) {
    heads.push_back(rawclient::connect_to(port));
    rawclient::send_all(heads.back(),
                        post("X-Fill: " + std::string(60'000, 'f') + "\r\n", frame.size()));
  }
  EXPECT_TRUE(served());
  for (int fd : heads) rawclient::send_all(fd, "\r\n" + frame);
  for (int fd : heads) EXPECT_TRUE(answered(fd));
  // Four bodies of 700 KB at once: more than the budget's body part holds.
  server->reset_peaks();
  const std::string big = rawclient::grpc_frame(std::string(700'000, 'b'));
  std::vector<int> bodies;
  for (int i = 0; i < 4; ++i) {
    bodies.push_back(rawclient::connect_to(port));
    rawclient::send_all(bodies.back(), post("\r\n", big.size()) + big);
  }
  for (int fd : bodies) EXPECT_TRUE(answered(fd));
  EXPECT_LE(server->stats().request_bytes_peak, MiB + 256 * 1024);
}

// Over HTTP/1.1, a request head that cannot be accepted is answered 431 or 400 with the CORS
// headers its normal answer would carry, so a page on another origin can read the status.
TEST_F(ServerTest, Http1HeadErrorsCarryCorsHeaders) {
  const std::string call = "POST /driver.DriverGrpc/echo HTTP/1.1\r\nHost: x\r\n";
  const std::string origin = "Origin: http://page.example\r\n";
  const std::string big = "X-Big: " + std::string(70'000, 'f') + "\r\n";
  struct Case {
    std::string head;
    const char* status;
    bool cors, origin;  // the CORS headers, with the origin
  } cases[] = {
      {call + origin + big, "431", true, true},
      {call + origin + "Bad Name: x\r\n", "400", true, true},
      {call + "Bad Name: x\r\n" + origin, "400", true, true},
      {call + origin + "Content-Length: 12x\r\n", "400", true, true},
      {call + big, "431", true, false},
      {"POST /other.Service/echo HTTP/1.1\r\nHost: x\r\n" + origin + big, "431", false, false},
  };
  for (auto& c : cases) {
    int fd = rawclient::connect_to(port);
    try {
      rawclient::send_all(fd, c.head + "\r\n");
    } catch (const std::exception&) {
      // answered and closed before all of it was sent; the answer is read below
    }
    std::string got;
    rawclient::wait_closed(fd, &got);
    ::close(fd);
    std::string what = c.head.substr(0, 200);
    EXPECT_EQ(got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << what;
    auto head = got.substr(0, got.find("\r\n\r\n"));
    EXPECT_EQ(
        head.find("access-control-allow-origin: http://page.example\r\n") != std::string::npos,
        c.origin)
        << what;
    EXPECT_EQ(
        head.find(
            "access-control-expose-headers: grpc-status,grpc-message,grpc-status-details-bin") !=
            std::string::npos,
        c.cors)
        << what;
  }
}

}  // namespace
