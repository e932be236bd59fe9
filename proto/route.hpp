#pragma once
// The 21 methods of driver.DriverGrpc and the choice of a method from a request path. No
// networking here: the server builds the call from what this table says.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

#include "proto/messages.hpp"

namespace proto {

inline constexpr std::string_view kServiceName = "driver.DriverGrpc";
inline constexpr std::string_view kServicePrefix = "/driver.DriverGrpc/";

enum class Method : std::uint8_t {
  WatchDevList,
  WatchVender,
  WatchSystemInfo,
  UpgradeOtaGatt,
  SendMsg,
  SendRawFeature,
  ReadMsg,
  ReadRawFeature,
  CleanDev,
  ChangeWirelessLoopStatus,
  SetLightType,
  InsertDb,
  DeleteItemFromDb,
  GetItemFromDb,
  GetAllKeysFromDb,
  GetAllValuesFromDb,
  GetVersion,
  GetWeather,
  MuteMicrophone,
  ToggleMicrophoneMute,
  GetMicrophoneMute,
};
inline constexpr std::size_t kMethodCount = 21;

enum class MethodKind : std::uint8_t { Unary, ServerStreaming };

// Every message type, for tables and diagnostics.
enum class MessageType : std::uint8_t {
  Empty,
  GetItem,
  DeleteItem,
  GetAll,
  InsertDb,
  OtaUpgrade,
  MuteMicrophone,
  WirelessLoopStatus,
  ReadMsg,
  SendMsg,
  SetLight,
  WeatherReq,
  MsgRes,
  ReadMsgRes,
  GetItemRes,
  GetAllRes,
  MicrophoneMuteRes,
  VersionRes,
  VenderRes,
  SystemInfoRes,
  Progress,
  DeviceList,
};

struct MethodInfo {
  Method method;
  std::string_view name;  // as in the path, case and all
  std::string_view path;  // "/driver.DriverGrpc/" + name
  MethodKind kind;
  MessageType request;
  MessageType reply;  // the reply, or the item of a stream
};

namespace detail {
using K = MethodKind;
using T = MessageType;
inline constexpr MethodInfo kMethodRows[kMethodCount] = {
    {Method::WatchDevList, "watchDevList", "/driver.DriverGrpc/watchDevList", K::ServerStreaming,
     T::Empty, T::DeviceList},
    {Method::WatchVender, "watchVender", "/driver.DriverGrpc/watchVender", K::ServerStreaming,
     T::Empty, T::VenderRes},
    {Method::WatchSystemInfo, "watchSystemInfo", "/driver.DriverGrpc/watchSystemInfo",
     K::ServerStreaming, T::Empty, T::SystemInfoRes},
    {Method::UpgradeOtaGatt, "upgradeOTAGATT", "/driver.DriverGrpc/upgradeOTAGATT",
     K::ServerStreaming, T::OtaUpgrade, T::Progress},
    {Method::SendMsg, "sendMsg", "/driver.DriverGrpc/sendMsg", K::Unary, T::SendMsg, T::MsgRes},
    {Method::SendRawFeature, "sendRawFeature", "/driver.DriverGrpc/sendRawFeature", K::Unary,
     T::SendMsg, T::MsgRes},
    {Method::ReadMsg, "readMsg", "/driver.DriverGrpc/readMsg", K::Unary, T::ReadMsg, T::ReadMsgRes},
    {Method::ReadRawFeature, "readRawFeature", "/driver.DriverGrpc/readRawFeature", K::Unary,
     T::ReadMsg, T::ReadMsgRes},
    {Method::CleanDev, "cleanDev", "/driver.DriverGrpc/cleanDev", K::Unary, T::ReadMsg, T::MsgRes},
    {Method::ChangeWirelessLoopStatus, "changeWirelessLoopStatus",
     "/driver.DriverGrpc/changeWirelessLoopStatus", K::Unary, T::WirelessLoopStatus, T::Empty},
    {Method::SetLightType, "setLightType", "/driver.DriverGrpc/setLightType", K::Unary, T::SetLight,
     T::Empty},
    {Method::InsertDb, "insertDb", "/driver.DriverGrpc/insertDb", K::Unary, T::InsertDb, T::MsgRes},
    {Method::DeleteItemFromDb, "deleteItemFromDb", "/driver.DriverGrpc/deleteItemFromDb", K::Unary,
     T::DeleteItem, T::MsgRes},
    {Method::GetItemFromDb, "getItemFromDb", "/driver.DriverGrpc/getItemFromDb", K::Unary,
     T::GetItem, T::GetItemRes},
    {Method::GetAllKeysFromDb, "getAllKeysFromDb", "/driver.DriverGrpc/getAllKeysFromDb", K::Unary,
     T::GetAll, T::GetAllRes},
    {Method::GetAllValuesFromDb, "getAllValuesFromDb", "/driver.DriverGrpc/getAllValuesFromDb",
     K::Unary, T::GetAll, T::GetAllRes},
    {Method::GetVersion, "getVersion", "/driver.DriverGrpc/getVersion", K::Unary, T::Empty,
     T::VersionRes},
    {Method::GetWeather, "getWeather", "/driver.DriverGrpc/getWeather", K::Unary, T::WeatherReq,
     T::MsgRes},
    {Method::MuteMicrophone, "muteMicrophone", "/driver.DriverGrpc/muteMicrophone", K::Unary,
     T::MuteMicrophone, T::MsgRes},
    {Method::ToggleMicrophoneMute, "toggleMicrophoneMute",
     "/driver.DriverGrpc/toggleMicrophoneMute", K::Unary, T::Empty, T::MsgRes},
    {Method::GetMicrophoneMute, "getMicrophoneMute", "/driver.DriverGrpc/getMicrophoneMute",
     K::Unary, T::Empty, T::MicrophoneMuteRes},
};
}  // namespace detail

// The table in the order of `Method`: kMethods[static_cast<size_t>(m)].method == m.
inline constexpr const MethodInfo (&kMethods)[kMethodCount] = detail::kMethodRows;

constexpr bool table_in_method_order() {
  for (std::size_t i = 0; i < kMethodCount; ++i)
    if (static_cast<std::size_t>(kMethods[i].method) != i) return false;
  return true;
}
static_assert(table_in_method_order());

constexpr const MethodInfo& method_info(Method m) { return kMethods[static_cast<std::size_t>(m)]; }

// The method named by a request target (path, optionally with "?query"): the text before the
// first '?' must equal one of the 21 paths byte for byte. nullptr means the unimplemented answer.
const MethodInfo* route_request(std::string_view target) noexcept;

// The unimplemented answer for a path that names no method: HTTP status 200, these headers in
// this order, an empty body, no trailers and no grpc-message.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};
inline constexpr int kUnimplementedHttpStatus = 200;
inline constexpr std::array<HeaderField, 2> kUnimplementedHeaders = {{
    {"grpc-status", "12"},
    {"content-type", "application/grpc"},
}};

// The C++ request and reply (or stream item) types of each method, for generic call drivers:
//   using Req = MethodTypes<Method::SendMsg>::Request;   // proto::SendMsg
template <Method M>
struct MethodTypes;
#define DRIVER_PROTO_METHOD_TYPES(M, Req, Rep) \
  template <>                                  \
  struct MethodTypes<Method::M> {              \
    using Request = Req;                       \
    using Reply = Rep;                         \
  };
DRIVER_PROTO_METHOD_TYPES(WatchDevList, Empty, DeviceList)
DRIVER_PROTO_METHOD_TYPES(WatchVender, Empty, VenderRes)
DRIVER_PROTO_METHOD_TYPES(WatchSystemInfo, Empty, SystemInfoRes)
DRIVER_PROTO_METHOD_TYPES(UpgradeOtaGatt, OtaUpgrade, Progress)
DRIVER_PROTO_METHOD_TYPES(SendMsg, proto::SendMsg, MsgRes)
DRIVER_PROTO_METHOD_TYPES(SendRawFeature, proto::SendMsg, MsgRes)
DRIVER_PROTO_METHOD_TYPES(ReadMsg, proto::ReadMsg, ReadMsgRes)
DRIVER_PROTO_METHOD_TYPES(ReadRawFeature, proto::ReadMsg, ReadMsgRes)
DRIVER_PROTO_METHOD_TYPES(CleanDev, proto::ReadMsg, MsgRes)
DRIVER_PROTO_METHOD_TYPES(ChangeWirelessLoopStatus, WirelessLoopStatus, Empty)
DRIVER_PROTO_METHOD_TYPES(SetLightType, SetLight, Empty)
DRIVER_PROTO_METHOD_TYPES(InsertDb, proto::InsertDb, MsgRes)
DRIVER_PROTO_METHOD_TYPES(DeleteItemFromDb, DeleteItem, MsgRes)
DRIVER_PROTO_METHOD_TYPES(GetItemFromDb, GetItem, GetItemRes)
DRIVER_PROTO_METHOD_TYPES(GetAllKeysFromDb, GetAll, GetAllRes)
DRIVER_PROTO_METHOD_TYPES(GetAllValuesFromDb, GetAll, GetAllRes)
DRIVER_PROTO_METHOD_TYPES(GetVersion, Empty, VersionRes)
DRIVER_PROTO_METHOD_TYPES(GetWeather, WeatherReq, MsgRes)
DRIVER_PROTO_METHOD_TYPES(MuteMicrophone, proto::MuteMicrophone, MsgRes)
DRIVER_PROTO_METHOD_TYPES(ToggleMicrophoneMute, Empty, MsgRes)
DRIVER_PROTO_METHOD_TYPES(GetMicrophoneMute, Empty, MicrophoneMuteRes)
#undef DRIVER_PROTO_METHOD_TYPES

// The MessageType of each record type, and a compile-time check that MethodTypes and the
// table above agree.
template <class T>
struct MessageTypeOf;
#define DRIVER_PROTO_MESSAGE_TYPE(T)                     \
  template <>                                            \
  struct MessageTypeOf<T> {                              \
    static constexpr MessageType value = MessageType::T; \
  };
DRIVER_PROTO_MESSAGE_TYPE(Empty)
DRIVER_PROTO_MESSAGE_TYPE(GetItem)
DRIVER_PROTO_MESSAGE_TYPE(DeleteItem)
DRIVER_PROTO_MESSAGE_TYPE(GetAll)
DRIVER_PROTO_MESSAGE_TYPE(InsertDb)
DRIVER_PROTO_MESSAGE_TYPE(OtaUpgrade)
DRIVER_PROTO_MESSAGE_TYPE(MuteMicrophone)
DRIVER_PROTO_MESSAGE_TYPE(WirelessLoopStatus)
DRIVER_PROTO_MESSAGE_TYPE(ReadMsg)
DRIVER_PROTO_MESSAGE_TYPE(SendMsg)
DRIVER_PROTO_MESSAGE_TYPE(SetLight)
DRIVER_PROTO_MESSAGE_TYPE(WeatherReq)
DRIVER_PROTO_MESSAGE_TYPE(MsgRes)
DRIVER_PROTO_MESSAGE_TYPE(ReadMsgRes)
DRIVER_PROTO_MESSAGE_TYPE(GetItemRes)
DRIVER_PROTO_MESSAGE_TYPE(GetAllRes)
DRIVER_PROTO_MESSAGE_TYPE(MicrophoneMuteRes)
DRIVER_PROTO_MESSAGE_TYPE(VersionRes)
DRIVER_PROTO_MESSAGE_TYPE(VenderRes)
DRIVER_PROTO_MESSAGE_TYPE(SystemInfoRes)
DRIVER_PROTO_MESSAGE_TYPE(Progress)
DRIVER_PROTO_MESSAGE_TYPE(DeviceList)
#undef DRIVER_PROTO_MESSAGE_TYPE

namespace detail {
template <std::size_t... I>
constexpr bool types_match_table(std::index_sequence<I...>) {
  return ((MessageTypeOf<typename MethodTypes<static_cast<Method>(I)>::Request>::value ==
               kMethods[I].request &&
           MessageTypeOf<typename MethodTypes<static_cast<Method>(I)>::Reply>::value ==
               kMethods[I].reply) &&
          ...);
}
static_assert(types_match_table(std::make_index_sequence<kMethodCount>{}));
}  // namespace detail

// Calls f(std::integral_constant<Method, M>{}) for the runtime value m, so a generic driver can
// reach MethodTypes<M> from a routed method:
//   visit_method(info->method, [&](auto m) { using Req = MethodTypes<m.value>::Request; ... });
template <class F>
decltype(auto) visit_method(Method m, F&& f) {
  using enum Method;
#define DRIVER_PROTO_CASE(M) \
  case M: return std::forward<F>(f)(std::integral_constant<Method, M>{});
  switch (m) {
    DRIVER_PROTO_CASE(WatchDevList)
    DRIVER_PROTO_CASE(WatchVender)
    DRIVER_PROTO_CASE(WatchSystemInfo)
    DRIVER_PROTO_CASE(UpgradeOtaGatt)
    DRIVER_PROTO_CASE(SendMsg)
    DRIVER_PROTO_CASE(SendRawFeature)
    DRIVER_PROTO_CASE(ReadMsg)
    DRIVER_PROTO_CASE(ReadRawFeature)
    DRIVER_PROTO_CASE(CleanDev)
    DRIVER_PROTO_CASE(ChangeWirelessLoopStatus)
    DRIVER_PROTO_CASE(SetLightType)
    DRIVER_PROTO_CASE(InsertDb)
    DRIVER_PROTO_CASE(DeleteItemFromDb)
    DRIVER_PROTO_CASE(GetItemFromDb)
    DRIVER_PROTO_CASE(GetAllKeysFromDb)
    DRIVER_PROTO_CASE(GetAllValuesFromDb)
    DRIVER_PROTO_CASE(GetVersion)
    DRIVER_PROTO_CASE(GetWeather)
    DRIVER_PROTO_CASE(MuteMicrophone)
    DRIVER_PROTO_CASE(ToggleMicrophoneMute)
    DRIVER_PROTO_CASE(GetMicrophoneMute)
  }
#undef DRIVER_PROTO_CASE
  std::abort();  // not a Method
}

}  // namespace proto
