/*
 * Checks the method table of the driver service and the lookup from a request path to a table row.
 * One test walks the whole table and sends each path back through route_request, one tries
 * near-miss paths, and one pins selected rows and the answer given for an unknown method.
 */
#include <gtest/gtest.h>

#include <set>

#include "proto/driver.hpp"

namespace {

TEST(ProtoRoute, EveryMethodByItsPath) {
  // A set drops duplicates, so two rows with the same name would leave fewer than 21 entries.
  std::set<std::string_view> names;
  int streaming = 0;
  for (const auto& m : proto::kMethods) {
    const auto* got = proto::route_request(m.path);
    ASSERT_NE(got, nullptr) << m.path;
    EXPECT_EQ(got->method, m.method);
    EXPECT_EQ(m.path, std::string("/driver.DriverGrpc/") + std::string(m.name));
    names.insert(m.name);
    // The comparison adds 1 for a streaming row and 0 otherwise.
    streaming += m.kind == proto::MethodKind::ServerStreaming;
  }
  EXPECT_EQ(names.size(), 21u);
  EXPECT_EQ(streaming, 4);
}

TEST(ProtoRoute, PathMatching) {
  struct Case {
    const char* target;
    const char* method;  // nullptr: the unimplemented answer
  };
  // The target is cut at its first '?', and the rest must equal a path exactly. Case counts, a
  // trailing slash is not ignored, and %4D is not decoded to 'M'. "?/driver.DriverGrpc/sendMsg" is
  // cut to an empty path and so matches nothing.
  const Case cases[] = {
      {"/driver.DriverGrpc/sendMsg", "sendMsg"},
      {"/driver.DriverGrpc/sendMsg?x=1", "sendMsg"},
      {"/driver.DriverGrpc/sendMsg?", "sendMsg"},
      {"/driver.DriverGrpc/upgradeOTAGATT", "upgradeOTAGATT"},
      {"/driver.DriverGrpc/getAllValuesFromDb?a?b", "getAllValuesFromDb"},
      {"/driver.DriverGrpc/SendMsg", nullptr},
      {"/driver.DriverGrpc/sendMsg/", nullptr},
      {"/driver.DriverGrpc/sendMs", nullptr},
      {"/driver.DriverGrpc/sendMsgX", nullptr},
      {"/driver.DriverGrpc/upgradeOtaGatt", nullptr},
      {"/driver.DriverGrpc/", nullptr},
      {"/driver.DriverGrpc", nullptr},
      {"/driver.Other/sendMsg", nullptr},
      {"driver.DriverGrpc/sendMsg", nullptr},
      {"//driver.DriverGrpc/sendMsg", nullptr},
      {"/driver.DriverGrpc/send%4Dsg", nullptr},
      {"?/driver.DriverGrpc/sendMsg", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto* got = proto::route_request(c.target);
    if (c.method == nullptr) {
      EXPECT_EQ(got, nullptr) << c.target;
    } else {
      ASSERT_NE(got, nullptr) << c.target;
      EXPECT_EQ(got->name, c.method);
    }
  }
}

TEST(ProtoRoute, TableShape) {
  using proto::MessageType;
  using proto::Method;
  const auto& send = proto::method_info(Method::SendRawFeature);
  EXPECT_EQ(send.kind, proto::MethodKind::Unary);
  EXPECT_EQ(send.request, MessageType::SendMsg);
  EXPECT_EQ(send.reply, MessageType::MsgRes);
  const auto& watch = proto::method_info(Method::WatchDevList);
  EXPECT_EQ(watch.kind, proto::MethodKind::ServerStreaming);
  EXPECT_EQ(watch.reply, MessageType::DeviceList);
  EXPECT_EQ(proto::method_info(Method::SetLightType).reply, MessageType::Empty);
  for (const auto& m : proto::kMethods) {
    // visit_method passes an object whose type carries the method as the constant `value`. This
    // checks, for each row, that the run-time method reaches the matching compile-time one.
    const bool is_stream = proto::visit_method(m.method, [](auto id) {
      return proto::method_info(decltype(id)::value).kind == proto::MethodKind::ServerStreaming;
    });
    EXPECT_EQ(is_stream, m.kind == proto::MethodKind::ServerStreaming);
  }
  // gRPC reports the failure in its own header, so the HTTP status stays 200; grpc-status 12 is
  // UNIMPLEMENTED. The checks below also fix the order of the two headers.
  EXPECT_EQ(proto::kUnimplementedHttpStatus, 200);
  EXPECT_EQ(proto::kUnimplementedHeaders[0].name, "grpc-status");
  EXPECT_EQ(proto::kUnimplementedHeaders[0].value, "12");
  EXPECT_EQ(proto::kUnimplementedHeaders[1].name, "content-type");
  EXPECT_EQ(proto::kUnimplementedHeaders[1].value, "application/grpc");
}

}  // namespace
