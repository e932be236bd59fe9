// The subscriber lists of the watch streams: who gets an item, who leaves, and that a client
// that stops reading holds up nobody else.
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
  auto list = std::make_shared<List>();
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
  auto list = std::make_shared<List>();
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
    auto list = std::make_shared<List>();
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

// The sampler's samples become stream items field by field.
TEST(WatchList, SystemSampleMapsFieldByField) {
  system_info::SystemInfoSample s{1, 2, 3, 4, 45.5f, 6, 5, 12.25f};
  proto::SystemInfoRes want{1, 2, 3, 4, 45.5f, 6, 5, 12.25f};
  EXPECT_EQ(grpc_server::to_system_info_res(s), want);
}
