// Typed handlers bound to the server's raw methods: the request message decoded (and every later
// one checked), replies and stream items framed, and the method table answering only bound methods.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "grpc_server/binding.hpp"
#include "grpc_server/service.hpp"
#include "grpc_server/version.hpp"

namespace {

// Runs the task to its end; its value need not be default-constructible.
template <class T>
rt::Task<void> keep(rt::Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
template <class T>
T run(boost::asio::io_context& io, rt::Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, keep(std::move(task), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(DriverService, GetVersionAnswersTheVersionRecordAndEveryMethodIsBound) {
  // The state without its producers (no device manager, no sampler in a unit test).
  grpc_server::DriverService svc(std::make_shared<grpc_server::GrpcServerState>());
  const rpc::Method* m = svc.find("/driver.DriverGrpc/getVersion");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->streaming);
  boost::asio::io_context io;
  std::string message;
  rpc::Metadata md;
  auto r = run(io, m->unary(message, md));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), rpc::frame("\x0a\x03"
                                  "164"
                                  "\x12\x0d"
                                  "1709543274263"));
  EXPECT_EQ(grpc_server::version_record().version, "164");
  EXPECT_EQ(grpc_server::version_record().build_time, "1709543274263");

  for (const auto& row : proto::detail::kMethodRows) {
    const rpc::Method* bound = svc.find(row.path);
    ASSERT_NE(bound, nullptr) << row.path;
    EXPECT_EQ(bound->streaming, row.kind == proto::MethodKind::ServerStreaming) << row.path;
  }
  EXPECT_EQ(svc.find("/driver.DriverGrpc/GetVersion"), nullptr);
  EXPECT_EQ(svc.find("/driver.DriverGrpc/testStream"),
            nullptr);  // test methods only in test builds
}

TEST(Binding, EveryRequestMessageMustDecode) {
  int calls = 0;
  auto m = grpc_server::unary_method<proto::ReadMsg, proto::MsgRes>(
      [&calls](proto::ReadMsg req, const rpc::Metadata&) -> rt::Task<proto::MsgRes> {
        ++calls;
        proto::MsgRes res;
        res.msg = req.device_path;
        co_return res;
      });
  boost::asio::io_context io;
  rpc::Metadata md;
  std::string good("\x0a\x01p", 3);
  auto ok = run(io, m.unary(good, md));
  EXPECT_EQ(ok.value(), rpc::frame(std::string("\x0a\x01p", 3)));
  EXPECT_TRUE(good.empty());  // the decoded request is what the call keeps
  std::string bad_first("\x0f", 1);
  auto bad = run(io, m.unary(bad_first, md));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 13);
  EXPECT_EQ(bad.error().message.rfind("failed to decode Protobuf message: ", 0), 0u)
      << bad.error().message;
  EXPECT_EQ(calls, 1);
  // The server vets later messages with the method's check, the same decoding.
  ASSERT_TRUE(m.check);
  EXPECT_TRUE(m.check(std::string("\x0a\x01p", 3)).ok());
  auto later = m.check(std::string("\x0f", 1));
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().message, bad.error().message);
}

TEST(Binding, StreamItemsAreFramedAsTheyArrive) {
  auto [tx, rx] = rt::bounded_channel<proto::VenderRes>(4);
  auto holder =
      std::make_shared<std::optional<rt::ChannelReceiver<proto::VenderRes>>>(std::move(rx));
  auto m = grpc_server::stream_method<proto::Empty, proto::VenderRes>(
      [holder](proto::Empty,
               const rpc::Metadata&) -> rt::Task<rt::ChannelReceiver<proto::VenderRes>> {
        co_return std::move(**holder);
      });
  boost::asio::io_context io;
  rpc::Metadata md;
  std::string message;
  auto r = run(io, m.stream(message, md));
  ASSERT_TRUE(r.ok());
  auto src = std::move(r).value();
  proto::VenderRes item;
  item.data = {1, 2};
  ASSERT_EQ(tx.try_send(item), rt::TrySend::Sent);
  { auto gone = std::move(tx); }
  auto first = run(io, src->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value(), rpc::frame(std::string("\x0a\x02\x01\x02", 4)));
  EXPECT_FALSE(run(io, src->next()));
}

}  // namespace
