#include "grpc_server/service.hpp"

#include "grpc_server/binding.hpp"

namespace grpc_server {

template <proto::Method M, class Fn>
void DriverService::bind_unary(Fn member) {
  using Req = typename proto::MethodTypes<M>::Request;
  using Rep = typename proto::MethodTypes<M>::Reply;
  static_assert(proto::method_info(M).kind == proto::MethodKind::Unary);
  auto i = static_cast<std::size_t>(M);
  methods_[i] = unary_method<Req, Rep>([st = state_, member](Req req, const rpc::Metadata& md) {
    return ((*st).*member)(std::move(req), md);
  });
  bound_[i] = true;
}

template <proto::Method M, class Fn>
void DriverService::bind_stream(Fn member) {
  using Req = typename proto::MethodTypes<M>::Request;
  using Item = typename proto::MethodTypes<M>::Reply;
  static_assert(proto::method_info(M).kind == proto::MethodKind::ServerStreaming);
  auto i = static_cast<std::size_t>(M);
  methods_[i] = stream_method<Req, Item>([st = state_, member](Req req, const rpc::Metadata& md) {
    return ((*st).*member)(std::move(req), md);
  });
  bound_[i] = true;
}

namespace {

// The upgrade's progress items as stream items.
class ProgressSource final : public rpc::ItemSource {
 public:
  explicit ProgressSource(ble_upgrade::ProgressReceiver rx) : rx_(std::move(rx)) {}
  rt::Task<std::optional<rpc::StreamItem>> next() override {
    std::optional<ble_upgrade::OtaProgress> item = co_await rx_.recv();
    if (!item) co_return std::nullopt;
    proto::Progress p;
    p.progress = item->progress;
    p.err = std::move(item->err);
    co_return rpc::StreamItem(framed(p));
  }

 private:
  ble_upgrade::ProgressReceiver rx_;
};

}  // namespace

void DriverService::bind_upgrade() {
  constexpr proto::Method M = proto::Method::UpgradeOtaGatt;
  static_assert(std::is_same_v<proto::MethodTypes<M>::Request, proto::OtaUpgrade>);
  static_assert(std::is_same_v<proto::MethodTypes<M>::Reply, proto::Progress>);
  rpc::Method m;
  m.streaming = true;
  m.check = check_message<proto::OtaUpgrade>;
  m.stream = [st = state_](std::string& message,
                           const rpc::Metadata& md) -> rt::Task<rpc::StreamResult> {
    proto::OtaUpgrade req;
    DRIVER_CO_TRY(decode_message(message, req));
    auto op = st->grpc_upgrade_ota_gatt(std::move(req), md);
    ble_upgrade::ProgressReceiver rx = co_await std::move(op);
    std::unique_ptr<rpc::ItemSource> src = std::make_unique<ProgressSource>(std::move(rx));
    co_return rpc::StreamResult(std::move(src));
  };
  auto i = static_cast<std::size_t>(M);
  methods_[i] = std::move(m);
  bound_[i] = true;
}

DriverService::DriverService(std::shared_ptr<GrpcServerState> state) : state_(std::move(state)) {
  using M = proto::Method;
  using S = GrpcServerState;
  // One line per method.
  bind_stream<M::WatchDevList>(&S::grpc_watch_dev_list);
  bind_upgrade();
  bind_stream<M::WatchVender>(&S::grpc_watch_vender);
  bind_stream<M::WatchSystemInfo>(&S::grpc_watch_system_info);
  bind_unary<M::SendMsg>(&S::grpc_send_msg);
  bind_unary<M::SendRawFeature>(&S::grpc_send_raw_feature);
  bind_unary<M::ReadMsg>(&S::grpc_read_msg);
  bind_unary<M::ReadRawFeature>(&S::grpc_read_raw_feature);
  bind_unary<M::CleanDev>(&S::grpc_clean_dev);
  bind_unary<M::ChangeWirelessLoopStatus>(&S::grpc_change_wireless_loop_status);
  bind_unary<M::SetLightType>(&S::grpc_set_light_type);
  bind_unary<M::InsertDb>(&S::grpc_insert_db);
  bind_unary<M::DeleteItemFromDb>(&S::grpc_delete_item_from_db);
  bind_unary<M::GetItemFromDb>(&S::grpc_get_item_from_db);
  bind_unary<M::GetAllKeysFromDb>(&S::grpc_get_all_keys_from_db);
  bind_unary<M::GetAllValuesFromDb>(&S::grpc_get_all_values_from_db);
  bind_unary<M::MuteMicrophone>(&S::grpc_mute_microphone);
  bind_unary<M::ToggleMicrophoneMute>(&S::grpc_toggle_microphone_mute);
  bind_unary<M::GetMicrophoneMute>(&S::grpc_get_microphone_mute);
  bind_unary<M::GetWeather>(&S::grpc_get_weather);
  bind_unary<M::GetVersion>(&S::grpc_get_version);
  // The store's reads can answer a largest message: a connection sets that much room aside
  // before one runs, so the replies of a client that stops reading do not pile up.
  for (M read : {M::GetItemFromDb, M::GetAllKeysFromDb, M::GetAllValuesFromDb})
    methods_[static_cast<std::size_t>(read)].reply_reserve = rpc::kMaxMessage + 5;
}

const rpc::Method* DriverService::find(std::string_view path) const {
  if (const auto* info = proto::route_request(path)) {
    auto i = static_cast<std::size_t>(info->method);
    return bound_[i] ? &methods_[i] : nullptr;
  }
  if (test_methods_.empty()) return nullptr;
  auto it = test_methods_.find(path);
  return it == test_methods_.end() ? nullptr : &it->second;
}

void DriverService::add_test_method(std::string path, rpc::Method m) {
  test_methods_.emplace(std::move(path), std::move(m));
}

}  // namespace grpc_server
