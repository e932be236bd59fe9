// One call from frames to answer against a recording responder: statuses, stream ends, the
// deadline, and a transport that goes away while the handler or the stream waits.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "grpc/call.hpp"
#include "rt/channel.hpp"

namespace {

// Turns each answer into one short line, so a test compares the whole sequence with its order.
// substr(5) drops the frame header, a flag byte and a four-byte length. Setting busy simulates a
// client that reads too slowly.
struct Recorder final : rpc::Responder {
  std::vector<std::string> events;
  bool busy = false;
  void trailers_only(const rpc::Status& st, bool accept) override {
    events.push_back("only " + std::to_string(st.code) + " " + st.message +
                     (accept ? " +accept" : ""));
  }
  void unary(std::string framed) override { events.push_back("unary " + framed.substr(5)); }
  void stream_head() override { events.push_back("head"); }
  void stream_message(std::string framed) override { events.push_back("msg " + framed.substr(5)); }
  void stream_end(const rpc::Status& st) override {
    events.push_back("end " + std::to_string(st.code) + " " + st.message);
  }
  bool congested() const override { return busy; }
};

// A streaming method that serves the items sent on the other end of `rx` (its first call takes
// the receiver).
rpc::Method streaming_from(rt::ChannelReceiver<rpc::StreamItem> rx) {
  // The receiver sits behind a shared_ptr, so copies of the lambda share the one receiver and none
  // has to copy it.
  auto source =
      std::make_shared<std::optional<rt::ChannelReceiver<rpc::StreamItem>>>(std::move(rx));
  rpc::Method m;
  m.streaming = true;
  m.stream = [source](std::string&, const rpc::Metadata&) -> rt::Task<rpc::StreamResult> {
    std::unique_ptr<rpc::ItemSource> s = std::make_unique<rpc::ChannelSource>(std::move(**source));
    co_return rpc::StreamResult(std::move(s));
  };
  return m;
}

class CallTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  Recorder rec;
  // Holds a plain pointer to rec. Members are destroyed in reverse order, so the fixture lets go
  // of the call before rec and io are gone.
  std::shared_ptr<rpc::CallState> call = std::make_shared<rpc::CallState>(io.get_executor(), &rec);
  // A streaming method and the sending end of its items (room for four).
  std::pair<rt::ChannelSender<rpc::StreamItem>, rt::ChannelReceiver<rpc::StreamItem>> channel =
      rt::bounded_channel<rpc::StreamItem>(4);
  // Refers into channel, so it has to be declared after it. Only the receiving half is moved out
  // on the next line, which leaves this end usable.
  rt::ChannelSender<rpc::StreamItem>& tx = channel.first;
  rpc::Method stream = streaming_from(std::move(channel.second));

  // io.run() returns when no work is left and leaves the context stopped; without restart a second
  // run in the same test would return at once.
  void run() {
    io.restart();
    io.run();
  }
};

rpc::Method unary_returning(rpc::UnaryResult r) {
  rpc::Method m;
  m.unary = [r](std::string&, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> { co_return r; };
  return m;
}

TEST_F(CallTest, UnaryAnswersAndLimits) {
  auto ok = unary_returning(rpc::frame("reply"));
  call->start(&ok, "req", {});
  run();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"unary reply"}));

  Recorder r2;
  auto c2 = std::make_shared<rpc::CallState>(io.get_executor(), &r2);
  // Five header bytes plus a payload one byte over the limit: 16777215 + 1 = 16777216. The number
  // in the error counts the payload alone.
  auto big = unary_returning(std::string(5 + rpc::kMaxMessage + 1, '\0'));
  c2->start(&big, "", {});
  Recorder r3;
  auto c3 = std::make_shared<rpc::CallState>(io.get_executor(), &r3);
  auto failing = unary_returning(rpc::Status{13, "nope"});
  c3->start(&failing, "", {});
  run();
  EXPECT_EQ(
      r2.events,
      (std::vector<std::string>{
          "only 11 Error, message length too large: found 16777216 bytes, the limit is: 16777215 bytes"}));
  EXPECT_EQ(r3.events, (std::vector<std::string>{"only 13 nope"}));
}

TEST_F(CallTest, DeadlineDropsTheHandlerAndAnswersOne) {
  bool finished = false;
  rpc::Method slow;
  slow.unary = [&finished](std::string&, const rpc::Metadata&) -> rt::Task<rpc::UnaryResult> {
    // An hour is far beyond the 1 ms deadline. If the deadline only answered and left the
    // coroutine alive, run() would sit here until the timer fired.
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(boost::asio::use_awaitable);
    finished = true;
    co_return rpc::frame("late");
  };
  call->arm_deadline(std::chrono::milliseconds(1));
  call->start(&slow, "", {});
  run();  // returns only once the handler's timer is gone
  EXPECT_FALSE(finished);
  EXPECT_EQ(rec.events, (std::vector<std::string>{"only 1 Timeout expired"}));
}

TEST_F(CallTest, StreamItemsStatusesAndEnd) {
  ASSERT_EQ(tx.try_send(rpc::frame("a")), rt::TrySend::Sent);
  ASSERT_EQ(tx.try_send(std::string(5 + rpc::kMaxMessage + 1, '\0')), rt::TrySend::Sent);
  // The head is already out when the oversized item comes up, so its error travels as the end of
  // the stream and not as the trailers-only answer a unary call gives.
  call->start(&stream, "", {});
  run();
  EXPECT_EQ(
      rec.events,
      (std::vector<std::string>{
          "head", "msg a",
          "end 11 Error, message length too large: found 16777216 bytes, the limit is: 16777215 bytes"}));
}

TEST_F(CallTest, StreamEndsWithOkWhenSendersAreGone) {
  tx.try_send(rpc::frame("x"));
  { auto gone = std::move(tx); }
  // The item queued before the sender went away is still delivered; the end follows with status 0
  // and an empty message.
  call->start(&stream, "", {});
  run();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"head", "msg x", "end 0 "}));
}

TEST_F(CallTest, ClientLeavingDropsTheReceiverSoTheProducerFails) {
  rec.busy = true;  // a slow reader: the stream pauses after its first item
  tx.try_send(rpc::frame("1"));
  call->start(&stream, "", {});
  io.restart();
  // poll runs the handlers that are ready and comes back, so the test can look at the stream while
  // it is paused; run would carry on until no work is left.
  io.poll();
  EXPECT_EQ(rec.events, (std::vector<std::string>{"head", "msg 1"}));
  call->detach();
  run();
  EXPECT_EQ(tx.try_send(rpc::frame("2")), rt::TrySend::Closed);
  // Still the two events from before: after detach the responder gets neither another message nor
  // an end.
  EXPECT_EQ(rec.events.size(), 2u);
}

}  // namespace
