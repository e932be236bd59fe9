// The device side of the service: the device-list and device-event streams, the device command
// calls and the light-type call.
#include <cctype>
#include <chrono>
#include <string>
#include <utility>
#include <variant>

#include "grpc_server/state.hpp"
#include "rt/clock.hpp"
#include "rt/debug.hpp"
#include "rt/println.hpp"
#include "zq_hid_device/zq_hid_device.hpp"

namespace grpc_server {

using zq_dev_manger::DevChange;
using zq_dev_manger::DevKind;
using zq_hid_device::ByteVec;

namespace {

// How long a command sent with its family's waits keeps the device's background traffic away.
constexpr std::chrono::seconds kPendingLifetime{2};

// Both expiry tasks hold their device object for the whole time, also when the device leaves
// the list meanwhile. The lifetime runs on the process clock, as the device protocol's pauses do.
template <class Dev>
rt::Task<void> expire_pending(std::shared_ptr<Dev> dev, ByteVec bytes, std::uint64_t time) {
  co_await rt::delay(kPendingLifetime);
  dev->hid_device().remove_pending(bytes, time);
}

rt::Task<void> expire_pending_request(std::shared_ptr<zq_dev_api::TovDevApi> dev, ByteVec bytes,
                                      std::uint64_t time) {
  return expire_pending(std::move(dev), std::move(bytes), time);
}
rt::Task<void> expire_dangle_pending_request(std::shared_ptr<zq_dev_api::DangleApi> dev,
                                             ByteVec bytes, std::uint64_t time) {
  return expire_pending(std::move(dev), std::move(bytes), time);
}

// Records the command before it is written; the record stays for its lifetime whatever the
// write's outcome.
template <class Dev>
void record_pending(const std::shared_ptr<Dev>& dev, const ByteVec& msg, const char* name,
                    rt::Task<void> (*expire)(std::shared_ptr<Dev>, ByteVec, std::uint64_t)) {
  const std::uint64_t now = rt::now_ms();
  dev->hid_device().push_pending(msg, now);
  rt::spawn(name, expire(dev, msg, now));
}

bool is_credential_header(const std::string& name) {
  std::string n;
  n.reserve(name.size());
  for (char c : name) n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return n == "cookie" || n == "authorization" || n == "proxy-authorization";
}

}  // namespace

proto::ChangeType change_type_of(DevChange::Kind kind) {
  switch (kind) {
    case DevChange::Kind::Add: return proto::ChangeType::Add;
    case DevChange::Kind::Remove: return proto::ChangeType::Remove;
    case DevChange::Kind::Change: return proto::ChangeType::Change;
    case DevChange::Kind::RefreshVendor: break;
  }
  return proto::ChangeType::Init;
}

std::string debug_request(const rpc::Metadata& md, const proto::ReadMsg& msg) {
  std::string headers = "{";
  bool first = true;
  for (const auto& [name, value] : md) {
    if (!first) headers += ", ";
    first = false;
    headers += rt::debug_str(name) + ": " +
               (is_credential_header(name) ? std::string("<redacted>") : rt::debug_str(value));
  }
  headers += "}";
  return rt::DebugStruct("Request")
      .field("metadata", rt::DebugStruct("MetadataMap").field("headers", headers).finish())
      .field("message", proto::debug(msg))
      .field("extensions", "Extensions")
      .finish();
}

// ---- streams ----

rt::Task<rt::ChannelReceiver<proto::DeviceList>> GrpcServerState::grpc_watch_dev_list(
    proto::Empty, const rpc::Metadata&) {
  std::optional<proto::DeviceList> first(std::in_place);
  first->dev_list = device_list_snapshot();
  first->type = static_cast<std::int32_t>(proto::ChangeType::Init);
  auto op = open_watch(dev_list_senders, std::move(first));
  co_return co_await std::move(op);
}

rt::Task<void> forward_dev_list_events(rt::BroadcastReceiver<DevChange> rx,
                                       SubscriberListPtr<proto::DeviceList> list) {
  for (;;) {
    rt::BroadcastRecv<DevChange> got = co_await rx.recv();
    if (std::holds_alternative<rt::Closed>(got)) co_return;
    // Fallen behind: go on with the oldest change still held; the next item carries the whole
    // list anyway.
    if (std::holds_alternative<rt::Lagged>(got)) continue;
    proto::DeviceList item;
    item.type = static_cast<std::int32_t>(change_type_of(std::get<DevChange>(got).kind));
    item.dev_list = device_list_snapshot();  // before the list's lock
    auto op = send_to_all(list, std::move(item), WhenFull::ReplaceNewest);
    co_await std::move(op);
  }
}

rt::Task<void> forward_vender_events(rt::BroadcastReceiver<zq_hid_device::VenderMsg> rx,
                                     SubscriberListPtr<proto::VenderRes> list) {
  for (;;) {
    rt::BroadcastRecv<zq_hid_device::VenderMsg> got = co_await rx.recv();
    if (std::holds_alternative<rt::Closed>(got)) co_return;
    if (std::holds_alternative<rt::Lagged>(got)) continue;
    proto::VenderRes item;
    item.data = std::get<zq_hid_device::VenderMsg>(got).raw.to_vec();
    // Events do not replace each other: a stream without room misses this one.
    auto op = send_to_all(list, std::move(item), WhenFull::Drop);
    co_await std::move(op);
  }
}

// ---- device command calls ----

rt::Task<std::string> send_device_msg(proto::SendMsg req, bool raw) {
  rt::Result<DevEntryPtr> found = find_device_by_path(req.device_path);
  if (!found) co_return found.error().text();
  auto op = send_to_entry(std::move(found.value()), std::move(req), raw);
  co_return co_await std::move(op);
}

rt::Task<std::string> send_to_entry(DevEntryPtr entry, proto::SendMsg req, bool raw) {
  const zq_hid_device::CheckSum cs = check_sum_type_of(req.check_sum_type);
  ByteVec msg = std::move(req.msg);
  rt::Result<void> r;
  if (entry->kind() == DevKind::Keyboard && !raw) {
    auto kb = entry->as_keyboard();
    record_pending(kb, msg, "expire_pending_request", &expire_pending_request);
    auto op = kb->write_wait(std::move(msg), cs);
    r = co_await std::move(op);
  } else if (entry->kind() == DevKind::DangleCommon && !raw) {
    auto dangle = entry->as_dangle();
    record_pending(dangle, msg, "expire_dangle_pending_request", &expire_dangle_pending_request);
    auto op = dangle->write_wait(std::move(msg), receiver_target_of(req.dangle_dev_type), cs);
    r = co_await std::move(op);
  } else {
    // A boot-mode device always, a keyboard or receiver with the raw flag: the plain send.
    zq_dev_api::DevBase* dev = entry->dev_base();
    if (!dev) co_return std::string(kCantFindPath2);  // a vendor entry is never found
    auto op = dev->send(std::move(msg), cs);
    r = co_await std::move(op);
  }
  co_return r ? std::string() : r.error().text();
}

rt::Task<proto::ReadMsgRes> read_device_msg(proto::ReadMsg req, bool raw) {
  proto::ReadMsgRes res;
  rt::Result<DevEntryPtr> found = find_device_by_path(req.device_path);
  if (!found) {
    res.err = found.error().text();
    co_return res;
  }
  const DevEntryPtr entry = std::move(found.value());
  rt::Result<zq_hid_device::Bytes> got = rt::Err("");
  if (entry->kind() == DevKind::Keyboard && !raw) {
    auto op = entry->as_keyboard()->read_wait();
    got = co_await std::move(op);
  } else if (entry->kind() == DevKind::DangleCommon && !raw) {
    auto op = entry->as_dangle()->read_wait();
    got = co_await std::move(op);
  } else {
    zq_dev_api::DevBase* dev = entry->dev_base();
    if (!dev) {
      res.err = std::string(kCantFindPath2);
      co_return res;
    }
    auto op = dev->recv();
    got = co_await std::move(op);
  }
  if (got)
    res.data = got.value().to_vec();
  else
    res.err = got.error().text();
  co_return res;
}

rt::Task<proto::MsgRes> GrpcServerState::grpc_send_msg(proto::SendMsg req, const rpc::Metadata&) {
  auto op = send_device_msg(std::move(req), false);
  proto::MsgRes res;
  res.msg = co_await std::move(op);
  co_return res;
}

rt::Task<proto::MsgRes> GrpcServerState::grpc_send_raw_feature(proto::SendMsg req,
                                                               const rpc::Metadata&) {
  auto op = send_device_msg(std::move(req), true);
  proto::MsgRes res;
  res.msg = co_await std::move(op);
  co_return res;
}

rt::Task<proto::ReadMsgRes> GrpcServerState::grpc_read_msg(proto::ReadMsg req,
                                                           const rpc::Metadata& md) {
  rt::println("Got a request: " + debug_request(md, req));
  auto op = read_device_msg(std::move(req), false);
  co_return co_await std::move(op);
}

rt::Task<proto::ReadMsgRes> GrpcServerState::grpc_read_raw_feature(proto::ReadMsg req,
                                                                   const rpc::Metadata& md) {
  rt::println("Got a request: " + debug_request(md, req));
  auto op = read_device_msg(std::move(req), true);
  co_return co_await std::move(op);
}

rt::Task<proto::MsgRes> GrpcServerState::grpc_clean_dev(proto::ReadMsg req, const rpc::Metadata&) {
  proto::MsgRes res;
  rt::Result<DevEntryPtr> found = find_device_by_path(req.device_path);
  if (!found) {
    res.msg = found.error().text();
    co_return res;
  }
  DevEntryPtr entry = std::move(found.value());
  // The manager's locks and the capture switches may block: off the workers, to its end.
  auto op =
      rt::spawn_blocking(rt::Pool::Callers, [entry] { zq_dev_manger::clean_dev(entry->info()); });
  co_await std::move(op);
  co_return res;
}

rt::Task<proto::Empty> GrpcServerState::grpc_change_wireless_loop_status(
    proto::WirelessLoopStatus req, const rpc::Metadata&) {
  zq_dev_manger::set_wireless_loop_lock(req.lock);
  co_return proto::Empty{};
}

// ---- firmware upgrade ----

rt::Task<rt::Result<void>> send_to_keyboard(std::string path, ble_upgrade::Bytes frame,
                                            int check_sum_type) {
  // An unknown path is no failure: the upgrade then serves a keyboard already in upgrade mode.
  rt::Result<DevEntryPtr> found = find_device_by_path(path);
  if (!found || found.value()->kind() != DevKind::Keyboard) co_return rt::ok();
  auto kb = found.value()->as_keyboard();
  auto op = kb->send(ByteVec(frame.begin(), frame.end()), check_sum_type_of(check_sum_type));
  co_return co_await std::move(op);
}

rt::Task<ble_upgrade::ProgressReceiver> GrpcServerState::grpc_upgrade_ota_gatt(
    proto::OtaUpgrade req, const rpc::Metadata&) {
  ble_upgrade::SendToKeyboard send = [](const std::string& path, ble_upgrade::Bytes frame, int cs) {
    return send_to_keyboard(path, std::move(frame), cs);
  };
  auto op = ble_upgrade::grpc_upgrade_ota_gatt(std::move(req.dev_path), std::move(req.file_buf),
                                               std::move(send));
  co_return co_await std::move(op);
}

// ---- light type ----

rt::Task<proto::Empty> GrpcServerState::grpc_set_light_type(proto::SetLight req,
                                                            const rpc::Metadata&) {
  rt::Result<DevEntryPtr> found = find_device_by_path(req.device_path);
  if (!found) {
    rt::println("EEEE " + found.error().text());
    co_return proto::Empty{};
  }
  DevEntryPtr entry = std::move(found.value());
  const zq_dev_api::LightType lt = light_type_of(req.light_type, req.screen_id);
  const std::int32_t target = req.dangle_dev_type;
  if (target == 1 || target == 2) {
    if (entry->kind() != DevKind::DangleCommon) {
      rt::println("shoud nerver happen !!!!  grpc set light");
      co_return proto::Empty{};
    }
    // One half under the receiver's own lock: a keyboard and a mouse update at the same moment
    // both survive.
    entry->as_dangle()->set_status_half(
        target == 1 ? zq_dev_api::LightHalf::Keyboard : zq_dev_api::LightHalf::Mouse, lt);
  }
  // Capture switches on and off on threads of its own: this only moves the entry between lists.
  zq_dev_manger::set_light_type(entry, lt);
  co_return proto::Empty{};
}

}  // namespace grpc_server
