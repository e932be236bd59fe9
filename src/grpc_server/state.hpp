#pragma once
// GrpcServerState: the object every method of driver.DriverGrpc is called on. Each handler takes
// its decoded request and the request metadata and gives its reply, or for a streaming method
// the receiving end of its item channel. service.cpp binds each method to its handler.
//
// Its only data are the subscriber lists of the three watch streams (watch.hpp); the producers
// that feed them are started by new_service_state and run for the life of the process.
#include <memory>

#include "ble_upgrade/ble_upgrade.hpp"
#include "grpc/service.hpp"
#include "grpc_server/binding.hpp"
#include "grpc_server/devices.hpp"
#include "grpc_server/watch.hpp"
#include "proto/driver.hpp"
#include "rt/broadcast.hpp"
#include "rt/runtime.hpp"
#include "system_info/system_info.hpp"

namespace grpc_server {

class GrpcServerState : public std::enable_shared_from_this<GrpcServerState> {
 public:
  // Empty lists, no producer running (new_service_state starts them).
  GrpcServerState();
  GrpcServerState(const GrpcServerState&) = delete;
  GrpcServerState& operator=(const GrpcServerState&) = delete;

  const SubscriberListPtr<proto::DeviceList> dev_list_senders;
  const SubscriberListPtr<proto::VenderRes> vender_senders;
  const SubscriberListPtr<proto::SystemInfoRes> system_info_senders;

  // Watch streams.
  rt::Task<rt::ChannelReceiver<proto::DeviceList>> grpc_watch_dev_list(proto::Empty req,
                                                                       const rpc::Metadata& md);
  rt::Task<rt::ChannelReceiver<proto::VenderRes>> grpc_watch_vender(proto::Empty req,
                                                                    const rpc::Metadata& md);
  rt::Task<rt::ChannelReceiver<proto::SystemInfoRes>> grpc_watch_system_info(
      proto::Empty req, const rpc::Metadata& md);

  // Device calls.
  rt::Task<proto::MsgRes> grpc_send_msg(proto::SendMsg req, const rpc::Metadata& md);
  rt::Task<proto::MsgRes> grpc_send_raw_feature(proto::SendMsg req, const rpc::Metadata& md);
  rt::Task<proto::ReadMsgRes> grpc_read_msg(proto::ReadMsg req, const rpc::Metadata& md);
  rt::Task<proto::ReadMsgRes> grpc_read_raw_feature(proto::ReadMsg req, const rpc::Metadata& md);
  rt::Task<proto::MsgRes> grpc_clean_dev(proto::ReadMsg req, const rpc::Metadata& md);
  rt::Task<proto::Empty> grpc_change_wireless_loop_status(proto::WirelessLoopStatus req,
                                                          const rpc::Metadata& md);
  rt::Task<proto::Empty> grpc_set_light_type(proto::SetLight req, const rpc::Metadata& md);

  // Firmware upgrade: the stream of the upgrade's progress items.
  rt::Task<ble_upgrade::ProgressReceiver> grpc_upgrade_ota_gatt(proto::OtaUpgrade req,
                                                                const rpc::Metadata& md);

  // Store.
  rt::Task<proto::MsgRes> grpc_insert_db(proto::InsertDb req, const rpc::Metadata& md);
  rt::Task<proto::MsgRes> grpc_delete_item_from_db(proto::DeleteItem req, const rpc::Metadata& md);
  rt::Task<proto::GetItemRes> grpc_get_item_from_db(proto::GetItem req, const rpc::Metadata& md);
  rt::Task<proto::GetAllRes> grpc_get_all_keys_from_db(proto::GetAll req, const rpc::Metadata& md);
  rt::Task<proto::GetAllRes> grpc_get_all_values_from_db(proto::GetAll req,
                                                         const rpc::Metadata& md);

  // Microphone.
  rt::Task<proto::MsgRes> grpc_mute_microphone(proto::MuteMicrophone req, const rpc::Metadata& md);
  rt::Task<proto::MsgRes> grpc_toggle_microphone_mute(proto::Empty req, const rpc::Metadata& md);
  rt::Task<proto::MicrophoneMuteRes> grpc_get_microphone_mute(proto::Empty req,
                                                              const rpc::Metadata& md);

  // Weather and version. A weather body over the message limit was never kept: the call ends as
  // a reply over the limit does.
  rt::Task<ReplyOrOversized<proto::MsgRes>> grpc_get_weather(proto::WeatherReq req,
                                                             const rpc::Metadata& md);
  rt::Task<proto::VersionRes> grpc_get_version(proto::Empty req, const rpc::Metadata& md);
};

// One system sample as a stream item (the same fields, one by one).
proto::SystemInfoRes to_system_info_res(const system_info::SystemInfoSample& s);

// The device calls' bodies: the reply text of a send (empty on success), and a read's reply.
// `raw` chooses the device's plain send or receive over the family's waits.
rt::Task<std::string> send_device_msg(proto::SendMsg req, bool raw);
rt::Task<proto::ReadMsgRes> read_device_msg(proto::ReadMsg req, bool raw);
// send_device_msg once the entry is found. A keyboard or receiver written with its family's waits
// gets a pending record first, removed by a task of its own 2 s later whatever the write's
// outcome.
rt::Task<std::string> send_to_entry(DevEntryPtr entry, proto::SendMsg req, bool raw);

// The upgrade's switch frame to a keyboard found by its path (nothing written for another kind
// of entry or an unknown path).
rt::Task<rt::Result<void>> send_to_keyboard(std::string path, ble_upgrade::Bytes frame,
                                            int check_sum_type);

// A device-list change as a stream item's type (a vendor refresh is announced as Init).
proto::ChangeType change_type_of(zq_dev_manger::DevChange::Kind kind);

// "Request { metadata: MetadataMap { headers: {...} }, message: ReadMsg { ... }, extensions:
// Extensions }", with the values of credential headers (cookie, authorization,
// proxy-authorization) shown as <redacted>.
std::string debug_request(const rpc::Metadata& md, const proto::ReadMsg& msg);

// Turn the device manager's broadcasts into stream items, for the life of the process, from the
// subscriptions they are given.
rt::Task<void> forward_dev_list_events(rt::BroadcastReceiver<zq_dev_manger::DevChange> rx,
                                       SubscriberListPtr<proto::DeviceList> list);
rt::Task<void> forward_vender_events(rt::BroadcastReceiver<zq_hid_device::VenderMsg> rx,
                                     SubscriberListPtr<proto::VenderRes> list);

// Offers one sample to every open watchSystemInfo stream.
rt::Task<void> publish_system_info(proto::SystemInfoRes sample,
                                   SubscriberListPtr<proto::SystemInfoRes> list);

// Creates the service state and starts its producers: the device-list forwarder, then the
// device-event forwarder (the first to subscribe starts the device manager), then the
// system-information sampler, whose every sample goes to a publish_system_info task of its own.
std::shared_ptr<GrpcServerState> new_service_state();

}  // namespace grpc_server
