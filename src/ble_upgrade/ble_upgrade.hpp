#pragma once
// One firmware upgrade over Bluetooth LE: find the keyboard in upgrade mode, connect and
// subscribe, run the exchange of protocol.hpp, and report progress and the verdict as
// `OtaProgress` items on a bounded channel (capacity 100) whose receiving end is the client's
// stream.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ble_upgrade/central.hpp"
#include "ble_upgrade/protocol.hpp"
#include "rt/channel.hpp"
#include "rt/result.hpp"
#include "rt/runtime.hpp"

namespace ble_upgrade {

// One item of the upgrade's stream; maps 1:1 onto the protocol message `Progress`.
struct OtaProgress {
  float progress = 0.0f;
  std::string err;
  bool operator==(const OtaProgress&) const = default;
};
std::string debug(const OtaProgress& p);

inline constexpr std::size_t OTA_PROGRESS_CAPACITY = 100;
using ProgressSender = rt::ChannelSender<OtaProgress>;
using ProgressReceiver = rt::ChannelReceiver<OtaProgress>;

inline constexpr std::string_view OTA_ERROR_PREFIX =
    "if you use windows , please connect 'RA DA DAD' to computer first  ";
inline constexpr std::string_view OTA_CHECKSUM_ERR = "checksum err!,please upgrade again";

struct OtaTimings {
  std::chrono::milliseconds search_pass{2000};  // pause before each look at the peripherals
  std::chrono::milliseconds answer_poll{10};    // between looks at the answer queue
  // Bounds of our own: a keyboard that is never found or stops answering must not keep the
  // running flag for ever. The start command may erase flash, so answers get a generous limit.
  std::chrono::milliseconds search_limit{120000};
  std::chrono::milliseconds answer_limit{30000};
};

// Opens the Bluetooth LE central for one run (for BlueZ: one bus connection per run).
using CentralFactory = std::function<std::unique_ptr<BleCentral>()>;

struct OtaConfig {
  OtaTimings timings;
  CentralFactory make_central;  // empty: BlueZ on the system bus
};

// The answers of one run, oldest first. The listener appends, the task takes.
class OtaAnswers {
 public:
  void push(Bytes b) {
    std::lock_guard l(m_);
    q_.push_back(std::move(b));
  }
  std::optional<Bytes> pop() {
    std::lock_guard l(m_);
    if (q_.empty()) return std::nullopt;
    Bytes b = std::move(q_.front());
    q_.pop_front();
    return b;
  }

 private:
  std::mutex m_;
  std::deque<Bytes> q_;
};

// Process-wide state, created on first use and never destroyed.
struct OtaRunningFlag {
  std::mutex m;
  bool running = false;
};
struct OtaSuccessCount {
  std::mutex m;
  std::uint64_t count = 0;
};
OtaRunningFlag& OTA_RUNNING();
OtaSuccessCount& OTA_SUCCESS_COUNT();
bool ota_running();
std::uint64_t ota_success_count();

// The task the upgrade call spawns: refuses a second upgrade while one runs, runs
// ota_upgrade_task, clears the running flag, and turns an error into the -1.0 item.
rt::Task<void> run_ota_upgrade(Bytes file, ProgressSender progress);
rt::Task<void> run_ota_upgrade(Bytes file, ProgressSender progress, OtaConfig config);

// The upgrade itself; ends with an error text on any failure.
rt::Task<rt::Result<void>> ota_upgrade_task(std::span<const std::uint8_t> file,
                                            ProgressSender& progress, const OtaConfig& config);

// Queues every notification of the stream as an answer, whichever characteristic it came from;
// ends with the stream.
rt::Task<void> ota_notification_listener(NotificationStream stream, std::string name,
                                         std::shared_ptr<OtaAnswers> answers);

rt::Result<void> ota_write_packet(BleCentral& central, const std::string& peripheral,
                                  const BleCharacteristic& c, const Bytes& bytes);

// The oldest answer; an error once the answer limit has passed, or when the client has gone.
rt::Task<rt::Result<Bytes>> ota_wait_answer(std::shared_ptr<OtaAnswers> answers,
                                            const OtaTimings& timings,
                                            const ProgressSender& progress);

// ---- the upgrade call

inline constexpr const char* OTA_ENTER_SEQUENCE_SETTING = "DRIVER_OTA_ENTER_SEQUENCE";
using OtaEnterSequence = std::array<std::uint8_t, 5>;

// Ten hex digits (blanks, ':' and '-' between byte pairs allowed) into the five bytes.
rt::Result<OtaEnterSequence> parse_ota_enter_sequence(std::string_view text);

// The switch sequence from the environment: nullopt when unset, an error when malformed.
rt::Result<std::optional<OtaEnterSequence>> OTA_ENTER_SEQUENCE();

// Sends the switch frame to the device with that path, with the given checksum type. Succeeds
// without writing when the path names no keyboard (no device, a receiver, a boot-mode device);
// fails with the device's error text when the send fails.
using SendToKeyboard = std::function<rt::Task<rt::Result<void>>(const std::string& path,
                                                                Bytes frame, int check_sum_type)>;

struct OtaCallOptions {
  OtaConfig config;
  // The switch sequence setting; the default reads DRIVER_OTA_ENTER_SEQUENCE at each call.
  std::function<std::optional<std::string>()> enter_sequence_setting;
};

// The upgrade call: switches the keyboard into upgrade mode over HID, spawns run_ota_upgrade
// and returns the stream at once (never waits for the upgrade).
rt::Task<ProgressReceiver> grpc_upgrade_ota_gatt(std::string dev_path, Bytes file_buf,
                                                 SendToKeyboard send_to_keyboard,
                                                 OtaCallOptions options = {});

}  // namespace ble_upgrade
