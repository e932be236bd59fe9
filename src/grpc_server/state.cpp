#include "grpc_server/state.hpp"

#include <string>
#include <utility>

#include "get_weather/get_weather.hpp"
#include "grpc_server/host_capture.hpp"
#include "grpc_server/store.hpp"
#include "grpc_server/version.hpp"
#include "mircophone/mircophone.hpp"
#include "proto/wire.hpp"
#include "system_info/sampler.hpp"

namespace grpc_server {
namespace {

std::string text_of(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }
proto::Bytes bytes_of_text(const std::string& s) { return proto::Bytes(s.begin(), s.end()); }

proto::GetAllRes to_get_all_res(GetAllReply r) {
  proto::GetAllRes res;
  res.items.reserve(r.items.size());
  for (const std::string& item : r.items) res.items.push_back(bytes_of_text(item));
  res.err = std::move(r.err);
  return res;
}

}  // namespace

std::shared_ptr<rt::ByteBudget> watch_budget() {
  static const auto budget = std::make_shared<rt::ByteBudget>(kWatchServiceBytes);
  return budget;
}

GrpcServerState::GrpcServerState()
    : dev_list_senders(std::make_shared<SubscriberList<proto::DeviceList>>("watchDevList")),
      vender_senders(std::make_shared<SubscriberList<proto::VenderRes>>("watchVender")),
      system_info_senders(
          std::make_shared<SubscriberList<proto::SystemInfoRes>>("watchSystemInfo")) {}

// ---- watch streams ----

rt::Task<rt::ChannelReceiver<proto::VenderRes>> GrpcServerState::grpc_watch_vender(
    proto::Empty, const rpc::Metadata&) {
  return open_watch(vender_senders);
}

rt::Task<rt::ChannelReceiver<proto::SystemInfoRes>> GrpcServerState::grpc_watch_system_info(
    proto::Empty, const rpc::Metadata&) {
  return open_watch(system_info_senders);
}

proto::SystemInfoRes to_system_info_res(const system_info::SystemInfoSample& s) {
  proto::SystemInfoRes r;
  r.disk_total = s.disk_total;
  r.disk_available = s.disk_available;
  r.net_transmitted = s.net_transmitted;
  r.net_received = s.net_received;
  r.temperature = s.temperature;
  r.mem_total = s.mem_total;
  r.mem_used = s.mem_used;
  r.cpu_usage = s.cpu_usage;
  return r;
}

rt::Task<void> publish_system_info(proto::SystemInfoRes sample,
                                   SubscriberListPtr<proto::SystemInfoRes> list) {
  // Every sample carries the whole picture: a stream that is behind gets the newest in place of
  // the one it has not read yet.
  auto op = send_to_all(std::move(list), std::move(sample), WhenFull::ReplaceNewest);
  co_await std::move(op);
}

// ---- store ----

rt::Task<proto::MsgRes> GrpcServerState::grpc_insert_db(proto::InsertDb req, const rpc::Metadata&) {
  std::string value = text_of(req.value);
  // The request lives as long as the call, which may wait for its turn on the folder: the value
  // is held once, not twice.
  proto::Bytes().swap(req.value);
  auto op = Store::process().insert_db(std::move(req.db_path), text_of(req.key), std::move(value));
  proto::MsgRes res;
  res.msg = co_await std::move(op);
  co_return res;
}

rt::Task<proto::MsgRes> GrpcServerState::grpc_delete_item_from_db(proto::DeleteItem req,
                                                                  const rpc::Metadata&) {
  auto op = Store::process().delete_item_from_db(std::move(req.db_path), text_of(req.key));
  proto::MsgRes res;
  res.msg = co_await std::move(op);
  co_return res;
}

rt::Task<proto::GetItemRes> GrpcServerState::grpc_get_item_from_db(proto::GetItem req,
                                                                   const rpc::Metadata&) {
  auto op = Store::process().get_item_from_db(std::move(req.db_path), text_of(req.key));
  GetItemReply r = co_await std::move(op);
  proto::GetItemRes res;
  res.value = bytes_of_text(r.value);
  res.err = std::move(r.err);
  co_return res;
}

rt::Task<proto::GetAllRes> GrpcServerState::grpc_get_all_keys_from_db(proto::GetAll req,
                                                                      const rpc::Metadata&) {
  auto op = Store::process().get_all_keys_from_db(std::move(req.db_path));
  GetAllReply r = co_await std::move(op);
  co_return to_get_all_res(std::move(r));
}

rt::Task<proto::GetAllRes> GrpcServerState::grpc_get_all_values_from_db(proto::GetAll req,
                                                                        const rpc::Metadata&) {
  auto op = Store::process().get_all_values_from_db(std::move(req.db_path));
  GetAllReply r = co_await std::move(op);
  co_return to_get_all_res(std::move(r));
}

// ---- microphone ----
// The sound server may stall: these run on the blocking pool, and the last write wins.

rt::Task<proto::MsgRes> GrpcServerState::grpc_mute_microphone(proto::MuteMicrophone req,
                                                              const rpc::Metadata&) {
  auto op = mircophone::mute_microphone_call(req.need_mute);
  proto::MsgRes res;
  res.msg = co_await std::move(op);
  co_return res;
}

rt::Task<proto::MsgRes> GrpcServerState::grpc_toggle_microphone_mute(proto::Empty,
                                                                     const rpc::Metadata&) {
  auto op = mircophone::toggle_microphone_mute_call();
  proto::MsgRes res;
  res.msg = co_await std::move(op);
  co_return res;
}

rt::Task<proto::MicrophoneMuteRes> GrpcServerState::grpc_get_microphone_mute(proto::Empty,
                                                                             const rpc::Metadata&) {
  auto op = mircophone::get_microphone_mute_call();
  mircophone::MicrophoneMuteReply r = co_await std::move(op);
  proto::MicrophoneMuteRes res;
  res.is_mute = r.is_mute;
  res.err = std::move(r.err);
  co_return res;
}

// ---- weather and version ----

rt::Task<ReplyOrOversized<proto::MsgRes>> GrpcServerState::grpc_get_weather(proto::WeatherReq req,
                                                                            const rpc::Metadata&) {
  auto op = get_weather::fetch_weather(std::move(req.language), std::move(req.address));
  get_weather::WeatherResult r = co_await std::move(op);
  if (auto* big = std::get_if<get_weather::BodyTooLarge>(&r)) {
    // The MsgRes it would have been: field 1's key byte, the length, the text.
    co_return OversizedReply{1 + proto::varint_len(big->length) + big->length};
  }
  proto::MsgRes res;
  if (auto* text = std::get_if<std::string>(&r))
    res.msg = std::move(*text);
  else
    res.msg = std::get<rt::Err<>>(r).error.text();
  co_return res;
}

rt::Task<proto::VersionRes> GrpcServerState::grpc_get_version(proto::Empty, const rpc::Metadata&) {
  const VersionRecord& rec = version_record();
  proto::VersionRes res;
  res.version = rec.version;
  res.build_time = rec.build_time;
  co_return res;
}

// ---- start-up ----

std::shared_ptr<GrpcServerState> new_service_state() {
  // The manager starts with the first subscription below: give it the host capture first.
  zq_dev_manger::set_host_capture(service_host_capture());
  auto state = std::make_shared<GrpcServerState>();
  // Subscribed here, before start-up goes on: a forwarder's task may first run after the first
  // scan has broadcast its Adds, and a subscription sees only later items.
  rt::BroadcastReceiver<zq_dev_manger::DevChange> changes = zq_dev_manger::get_watcher();
  rt::BroadcastReceiver<zq_hid_device::VenderMsg> events = zq_dev_manger::get_vender_watcher();
  rt::spawn("forward_dev_list_events",
            forward_dev_list_events(std::move(changes), state->dev_list_senders));
  rt::spawn("forward_vender_events",
            forward_vender_events(std::move(events), state->vender_senders));
  // The sampler's thread must not wait: each sample leaves it in a task of its own. With no stream
  // open there is nobody to offer it to, and no task (nor the wake-up of a worker) is needed.
  system_info::start_system_info_sampler(
      [list = state->system_info_senders](system_info::SystemInfoSample s) {
        if (list->size.load() == 0) return;
        rt::spawn("publish_system_info", publish_system_info(to_system_info_res(s), list));
      });
  return state;
}

}  // namespace grpc_server
