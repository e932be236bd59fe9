#include "tests/service_builds/test_methods.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "grpc_server/state.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace service_builds {
namespace {

std::atomic<int> g_live_producers{0};
std::atomic<int> g_stopped_producers{0};
std::atomic<int> g_slow_started{0};
std::atomic<int> g_slow_dropped{0};

// Counts a slow call that never reached its end (its task was dropped at a waiting point).
struct SlowGuard {
  bool done = false;
  ~SlowGuard() {
    if (!done) ++g_slow_dropped;
  }
};

// Test messages are `message TestMsg { string text = 1; }` (tests/e2e/test_methods.proto).
std::string text_of(const std::string& payload) {
  if (payload.size() < 2 || payload[0] != 0x0A) return {};
  std::size_t len = 0, i = 1;
  for (int shift = 0; i < payload.size() && shift < 35; shift += 7) {
    auto b = static_cast<unsigned char>(payload[i++]);
    len |= std::size_t{b & 0x7Fu} << shift;
    if (!(b & 0x80)) break;
  }
  return payload.substr(i, len);
}

std::string test_msg(const std::string& text) {
  std::string out(1, '\x0A');
  std::size_t n = text.size();
  while (n > 0x7F) {
    out += static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  out += static_cast<char>(n);
  return rpc::frame(out + text);
}

// Sends item i (text: the decimal number) every `gap_ms` until `count` items are out (0:
// for ever) or the stream's receiver is gone.
rt::Task<void> produce(rt::ChannelSender<rpc::StreamItem> tx, int count, int gap_ms) {
  ++g_live_producers;
  for (int i = 0; count == 0 || i < count; ++i) {
    std::string item = test_msg(std::to_string(i));
    bool ok = co_await tx.send(rpc::StreamItem(std::move(item)));
    if (!ok) break;
    co_await rt::sleep_ms(static_cast<std::uint64_t>(gap_ms));
  }
  --g_live_producers;
  ++g_stopped_producers;
}

int number(const std::string& message, int dflt) {
  std::string t = text_of(message);
  if (t.empty()) return dflt;
  try {
    return std::stoi(t);
  } catch (...) {
    return dflt;
  }
}

// Synthetic system samples on the real publish path, for the soak: disk_total is the sequence
// number, net_transmitted the publish time (ms since the epoch), mem_total 0 (real samples never
// have it 0); the other fields are filled so an item is as large as a real one can be.
rt::Task<void> publish_samples(grpc_server::SubscriberListPtr<proto::SystemInfoRes> list, int count,
                               int gap_ms) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    proto::SystemInfoRes s;
    s.disk_total = static_cast<std::uint64_t>(i);
    s.disk_available = s.net_received = s.mem_used = std::uint64_t{1} << 62;
    s.temperature = 41.5F;
    s.cpu_usage = 12.5F;
    s.net_transmitted =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    auto op = grpc_server::publish_system_info(std::move(s), list);
    co_await std::move(op);
    auto due = start + std::chrono::milliseconds(std::int64_t{gap_ms} * (i + 1));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    due - std::chrono::steady_clock::now())
                    .count();
    if (left > 0) co_await rt::sleep_ms(static_cast<std::uint64_t>(left));
  }
}

}  // namespace

void add_test_methods(grpc_server::DriverService& svc) {
  // testStream: text "N" sends N items then ends; empty request streams for ever.
  rpc::Method stream;
  stream.streaming = true;
  stream.stream = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::StreamResult> {
    auto [tx, rx] = rt::bounded_channel<rpc::StreamItem>(4);
    int count = number(message, 0);
    auto ex = co_await boost::asio::this_coro::executor;
    rt::spawn(ex, "test stream producer", produce(std::move(tx), count, 20));
    std::unique_ptr<rpc::ItemSource> src = std::make_unique<rpc::ChannelSource>(std::move(rx));
    co_return rpc::StreamResult(std::move(src));
  };
  svc.add_test_method("/driver.DriverGrpc/testStream", std::move(stream));

  // testSlow: text "N" waits N ms (default 5000), then answers "done".
  rpc::Method slow;
  slow.unary = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
    ++g_slow_started;
    SlowGuard guard;
    co_await rt::sleep_ms(static_cast<std::uint64_t>(number(message, 5000)));
    guard.done = true;
    co_return rpc::UnaryResult(test_msg("done"));
  };
  svc.add_test_method("/driver.DriverGrpc/testSlow", std::move(slow));

  // testFail: text "<code> <message>" ends the call with that status.
  rpc::Method fail;
  fail.unary = [](std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
    std::string s = text_of(message);
    auto sp = s.find(' ');
    int code = number(message, 13);
    co_return rpc::UnaryResult(
        rpc::Status{code, sp == std::string::npos ? std::string() : s.substr(sp + 1)});
  };
  svc.add_test_method("/driver.DriverGrpc/testFail", std::move(fail));

  // testStats: "live=L stopped=S slow_started=A slow_dropped=D".
  rpc::Method stats;
  stats.unary = [](std::string&, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
    std::string s = "live=" + std::to_string(g_live_producers.load()) +
                    " stopped=" + std::to_string(g_stopped_producers.load()) +
                    " slow_started=" + std::to_string(g_slow_started.load()) +
                    " slow_dropped=" + std::to_string(g_slow_dropped.load());
    co_return rpc::UnaryResult(test_msg(s));
  };
  svc.add_test_method("/driver.DriverGrpc/testStats", std::move(stats));

  // testPublishSystemInfo: text "N G" publishes N synthetic samples G ms apart to every open
  // watchSystemInfo stream, from a task of its own; answers "started" at once.
  rpc::Method publish;
  publish.unary = [list = svc.state()->system_info_senders](
                      std::string& message, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
    std::string t = text_of(message);
    int count = 0, gap = 0;
    if (std::sscanf(t.c_str(), "%d %d", &count, &gap) != 2 || count < 0 || gap < 1)
      co_return rpc::UnaryResult(rpc::Status{rpc::kInternal, "expected \"N G\""});
    rt::spawn("test sample publisher", publish_samples(list, count, gap));
    co_return rpc::UnaryResult(test_msg("started"));
  };
  svc.add_test_method("/driver.DriverGrpc/testPublishSystemInfo", std::move(publish));
}

}  // namespace service_builds
