#pragma once
// The messages of driver.DriverGrpc as plain records (schema: proto/driver.proto). Enum-typed
// fields are kept as the raw signed 32-bit number from the wire: a client may send any number,
// and the handler decides what one outside the list means.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace proto {

using Bytes = std::vector<std::uint8_t>;

// Numbers of the enumerations (the wire keeps them as int32).
namespace check_sum_type {
inline constexpr std::int32_t kSum7 = 0;  // NOT of the 8-bit sum of bytes 0..6 into byte 7
inline constexpr std::int32_t kSum8 = 1;  // NOT of the 8-bit sum of bytes 0..7 into byte 8
inline constexpr std::int32_t kNone = 2;
}  // namespace check_sum_type
namespace dangle_dev_type {
inline constexpr std::int32_t kSelf = 0;
inline constexpr std::int32_t kOne = 1;
inline constexpr std::int32_t kTwo = 2;
}  // namespace dangle_dev_type
namespace light_type_code {
inline constexpr std::int32_t kMusic = 0;
inline constexpr std::int32_t kScreen = 1;
inline constexpr std::int32_t kOwn = 2;
}  // namespace light_type_code
enum class ChangeType : std::int32_t { Init = 0, Add = 1, Remove = 2, Change = 3 };
enum class DeviceType : std::int32_t { TovKeyboard = 0, TovBoot = 1, TovVender = 2 };

// ---- requests ----
struct Empty {
  bool operator==(const Empty&) const = default;
};
struct GetItem {
  std::string db_path{};
  Bytes key{};
  bool operator==(const GetItem&) const = default;
};
struct DeleteItem {
  std::string db_path{};
  Bytes key{};
  bool operator==(const DeleteItem&) const = default;
};
struct GetAll {
  std::string db_path{};
  bool operator==(const GetAll&) const = default;
};
struct InsertDb {
  std::string db_path{};
  Bytes key{};
  Bytes value{};
  bool operator==(const InsertDb&) const = default;
};
struct OtaUpgrade {
  std::string dev_path{};
  Bytes file_buf{};
  bool operator==(const OtaUpgrade&) const = default;
};
struct MuteMicrophone {
  bool need_mute = false;
  bool operator==(const MuteMicrophone&) const = default;
};
struct WirelessLoopStatus {
  bool lock = false;
  bool operator==(const WirelessLoopStatus&) const = default;
};
struct ReadMsg {
  std::string device_path{};
  bool operator==(const ReadMsg&) const = default;
};
struct SendMsg {
  std::string device_path{};
  Bytes msg{};
  std::int32_t check_sum_type = 0;   // CheckSumType
  std::int32_t dangle_dev_type = 0;  // DangleDevType
  bool operator==(const SendMsg&) const = default;
};
struct SetLight {
  std::string device_path{};
  std::int32_t light_type = 0;  // LightTypeCode
  std::uint32_t screen_id = 0;
  std::int32_t dangle_dev_type = 0;  // DangleDevType
  bool operator==(const SetLight&) const = default;
};
struct WeatherReq {
  std::string language{};
  std::string address{};
  bool operator==(const WeatherReq&) const = default;
};

// ---- replies of unary methods ----
struct MsgRes {
  std::string msg{};
  bool operator==(const MsgRes&) const = default;
};
struct ReadMsgRes {
  std::string err{};
  Bytes data{};
  bool operator==(const ReadMsgRes&) const = default;
};
struct GetItemRes {
  Bytes value{};
  std::string err{};
  bool operator==(const GetItemRes&) const = default;
};
struct GetAllRes {
  std::vector<Bytes> items{};
  std::string err{};
  bool operator==(const GetAllRes&) const = default;
};
struct MicrophoneMuteRes {
  bool is_mute = false;
  std::string err{};
  bool operator==(const MicrophoneMuteRes&) const = default;
};
struct VersionRes {
  std::string version{};
  std::string build_time{};
  bool operator==(const VersionRes&) const = default;
};

// ---- stream items ----
struct VenderRes {
  Bytes data{};
  bool operator==(const VenderRes&) const = default;
};
struct SystemInfoRes {
  std::uint64_t disk_total = 0;
  std::uint64_t disk_available = 0;
  std::uint64_t net_transmitted = 0;
  std::uint64_t net_received = 0;
  float temperature = 0;
  std::uint64_t mem_total = 0;
  std::uint64_t mem_used = 0;
  float cpu_usage = 0;
  bool operator==(const SystemInfoRes&) const = default;
};
struct Progress {
  float progress = 0;
  std::string err{};
  bool operator==(const Progress&) const = default;
};

// ---- the device list ----
struct Status24 {
  std::uint32_t battery = 0;
  bool is_online = false;
  bool operator==(const Status24&) const = default;
};
// oneof dangle_dev: the Empty arm (no status known) or the Status arm; nullopt when unset.
struct DangleStatus {
  std::optional<std::variant<Empty, Status24>> dangle_dev{};
  bool operator==(const DangleStatus&) const = default;
};
struct Device {
  std::int32_t dev_type = 0;  // DeviceType
  bool is24 = false;
  std::string path{};
  std::int32_t id = 0;
  std::uint32_t battery = 0;
  bool is_online = false;
  std::uint32_t vid = 0;
  std::uint32_t pid = 0;
  bool operator==(const Device&) const = default;
};
struct DangleCommon {
  std::optional<DangleStatus> keyboard{};  // written when present, even with an empty body
  std::optional<DangleStatus> mouse{};
  std::string path{};
  std::uint32_t keyboard_id = 0;
  std::uint32_t mouse_id = 0;
  std::uint32_t vid = 0;
  std::uint32_t pid = 0;
  bool operator==(const DangleCommon&) const = default;
};
// oneof oneof_dev: the Dev arm (keyboard, boot-mode device, vendor interface) or the
// DangleCommonDev arm (a wireless receiver); nullopt when unset.
struct ZqDev {
  std::optional<std::variant<Device, DangleCommon>> oneof_dev{};
  bool operator==(const ZqDev&) const = default;
};
struct DeviceList {
  std::vector<ZqDev> dev_list{};
  std::int32_t type = 0;  // ChangeType
  bool operator==(const DeviceList&) const = default;
};

}  // namespace proto
