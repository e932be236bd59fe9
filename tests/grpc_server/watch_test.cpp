// The subscriber lists of the watch streams: who gets an item, who leaves, and that a client
// that stops reading holds up nobody else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grpc_server/state.hpp"
#include "grpc_server/watch.hpp"
#include "rt/println.hpp"

namespace asio = boost::asio;
using grpc_server::SubscriberList;
using grpc_server::WhenFull;
using rt::Task;

namespace {

void run(asio::io_context& io, Task<void> t);

template <class T>
Task<void> store_into(Task<T> t, std::optional<T>& out) {
  out.emplace(co_await std::move(t));
}

template <class T>
T run(asio::io_context& io, Task<T> t) {
  std::optional<T> out;
  run(io, store_into(std::move(t), out));
  return std::move(*out);
}

void run(asio::io_context& io, Task<void> t) {
  bool done = false;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
    err = e;
    done = true;
  });
  io.restart();
  io.run();
  if (err) std::rethrow_exception(err);
  ASSERT_TRUE(done) << "the send loop waited";
}

using List = SubscriberList<int>;

// A list whose streams hold `items` ints each, with a budget of its own.
std::shared_ptr<List> make_list(std::size_t items = 4, std::size_t budget_items = 1000) {
  const std::size_t w = grpc_server::watch_item_bytes(0);
  return std::make_shared<List>("watchTest", items * w,
                                std::make_shared<rt::ByteBudget>(budget_items * w));
}

std::vector<int> drain(rt::ChannelReceiver<int>& rx) {
  std::vector<int> got;
  while (auto v = rx.try_recv()) got.push_back(*v);
  return got;
}

int count(const rt::LineCapture& cap, const std::string& line) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l == line;
  return n;
}

}  // namespace

TEST(WatchList, ClosedStreamLeavesAtTheNextItemAndTheOthersStillGetIt) {
  asio::io_context io;
  auto list = make_list();
  auto a = run(io, grpc_server::open_watch(list));
  auto b = run(io, grpc_server::open_watch(list));
  auto c = run(io, grpc_server::open_watch(list));
  a.close();  // the first client leaves
  // Nothing of its kind was sent yet: its sender stays listed.
  EXPECT_EQ(list->senders.size(), 3u);

  rt::LineCapture cap;
  run(io, grpc_server::send_to_all(list, 7, WhenFull::Drop));
  EXPECT_EQ(list->senders.size(), 2u);
  EXPECT_EQ(count(cap, "sender errrrr channel closed"), 1);
  EXPECT_EQ(drain(b), std::vector<int>{7});
  EXPECT_EQ(drain(c), std::vector<int>{7});

  // Every stream closed: each leaves with its own line, and the list is empty.
  b.close();
  c.close();
  run(io, grpc_server::send_to_all(list, 8, WhenFull::ReplaceNewest));
  EXPECT_TRUE(list->senders.empty());
  EXPECT_EQ(count(cap, "sender errrrr channel closed"), 3);
}

TEST(WatchList, FirstItemIsQueuedBeforeTheStreamIsListed) {
  asio::io_context io;
  auto list = make_list();
  auto rx = run(io, grpc_server::open_watch(list, std::optional<int>(1)));
  run(io, grpc_server::send_to_all(list, 2, WhenFull::Drop));
  EXPECT_EQ(drain(rx), (std::vector<int>{1, 2}));
}

// A client that stops reading: the producer never waits for it, the other stream gets every
// item in order, and a new stream can still open.
TEST(WatchList, StalledStreamHoldsUpNobody) {
  struct Case {
    WhenFull when_full;
    std::vector<int> stalled_sees;
  };
  const Case cases[] = {
      // Whole-state items: the newest replaces the newest queued one.
      {WhenFull::ReplaceNewest, {0, 1, 2, 9}},
      // Events: the stalled stream misses what did not fit.
      {WhenFull::Drop, {0, 1, 2, 3}},
  };
  for (const Case& k : cases) {
    asio::io_context io;
    auto list = make_list();
    auto stalled = run(io, grpc_server::open_watch(list));
    auto reader = run(io, grpc_server::open_watch(list));
    std::vector<int> reader_got;
    for (int i = 0; i < 10; ++i) {
      run(io, grpc_server::send_to_all(list, i, k.when_full));
      for (int v : drain(reader)) reader_got.push_back(v);
    }
    auto late = run(io, grpc_server::open_watch(list));  // the lock is free
    run(io, grpc_server::send_to_all(list, 10, k.when_full));

    EXPECT_EQ(reader_got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(drain(reader), std::vector<int>{10});
    EXPECT_EQ(drain(late), std::vector<int>{10});
    std::vector<int> want = k.stalled_sees;
    if (k.when_full == WhenFull::ReplaceNewest) want.back() = 10;
    EXPECT_EQ(drain(stalled), want);
    EXPECT_EQ(list->senders.size(), 3u);
  }
}

// One line for a stream the first time it is full, naming the stream; none for the others.
TEST(WatchList, AFullStreamIsReportedOnce) {
  asio::io_context io;
  auto list = make_list();
  auto reader = run(io, grpc_server::open_watch(list));
  auto stalled = run(io, grpc_server::open_watch(list));
  rt::LineCapture cap;
  for (int i = 0; i < 20; ++i) {
    run(io, grpc_server::send_to_all(list, i, i < 10 ? WhenFull::Drop : WhenFull::ReplaceNewest));
    drain(reader);
  }
  std::vector<std::string> got = cap.lines();
  EXPECT_EQ(
      got,
      std::vector<std::string>{
          "watchTest stream 2 is full: items are dropped for it until its client reads again"});
}

// A reading client gets a whole burst, in order, however fast it comes: here 10,000 key events
// offered before the client reads any, within the default bounds.
TEST(WatchList, AReaderGetsAWholeBurstInOrder) {
  asio::io_context io;
  auto list = std::make_shared<SubscriberList<proto::VenderRes>>(
      "watchVender", grpc_server::kWatchStreamBytes,
      std::make_shared<rt::ByteBudget>(grpc_server::kWatchServiceBytes));
  auto a = run(io, grpc_server::open_watch(list));
  auto b = run(io, grpc_server::open_watch(list));
  rt::LineCapture cap;
  constexpr int kBurst = 10'000;
  for (int i = 0; i < kBurst; ++i) {
    proto::VenderRes key;
    key.data = {0x05, 0x7e, static_cast<std::uint8_t>(i & 0xff), static_cast<std::uint8_t>(i >> 8)};
    run(io, grpc_server::send_to_all(list, std::move(key), WhenFull::Drop));
  }
  for (auto* rx : {&a, &b}) {
    int n = 0;
    while (auto v = rx->try_recv()) {
      ASSERT_EQ(v->data[2] | (v->data[3] << 8), n);
      ++n;
    }
    EXPECT_EQ(n, kBurst);
  }
  EXPECT_TRUE(cap.lines().empty());
}

// The whole service's bound: stalled streams together hold no more than the shared budget, a
// reading stream still gets every item, and a stream that goes gives its bytes back.
TEST(WatchList, StalledStreamsShareOneBoundAndReadersStillGetEverything) {
  asio::io_context io;
  auto list = make_list(/*items=*/100, /*budget_items=*/30);
  auto budget = list->budget;
  auto s1 = run(io, grpc_server::open_watch(list));
  auto s2 = run(io, grpc_server::open_watch(list));
  auto reader = run(io, grpc_server::open_watch(list));
  std::vector<int> got;
  for (int i = 0; i < 100; ++i) {
    run(io, grpc_server::send_to_all(list, i, WhenFull::Drop));
    for (int v : drain(reader)) got.push_back(v);
    EXPECT_LE(budget->used(), budget->limit());
  }
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(drain(s1).size() + drain(s2).size(), 30u);
  s1.close();
  s2.close();
  reader.close();
  EXPECT_EQ(budget->used(), 0u);
}

// The sampler's samples become stream items field by field.
TEST(WatchList, SystemSampleMapsFieldByField) {
  system_info::SystemInfoSample s{1, 2, 3, 4, 45.5f, 6, 5, 12.25f};
  proto::SystemInfoRes want{1, 2, 3, 4, 45.5f, 6, 5, 12.25f};
  EXPECT_EQ(grpc_server::to_system_info_res(s), want);
}
