#pragma once
// A keyboard reached over Bluetooth LE HID. The host writes output reports with report id 6:
//   06 55 <command ...>   a command sent with a wait: answered with one input report
//                         [id, state, <answer>], where the answer of 8F is 8F and the id (LE),
//                         of 87 is 87 and the light byte, and of anything else the command echoed;
//   06 77 ...             the status request: answered with [id, state, battery, value lo, hi];
//   anything else         (feeds 06 56 0C ..., plain sends) is taken without an answer.
// `state` is 0x88 while the keyboard sleeps, 0x01 otherwise. A silent keyboard answers nothing.
// Key events are input reports [id, 66, code, a1, a2].
#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <vector>

#include "tests/support/sim_hid/firmware_model.hpp"

namespace sim_hid {

class BleKeyboardModel final : public FirmwareModel {
 public:
  static constexpr std::uint8_t kOutputReportId = 0x06;
  static constexpr std::uint8_t kAwakeState = 0x01;
  static constexpr std::uint8_t kAsleepState = 0x88;

  explicit BleKeyboardModel(std::uint8_t input_report_id = 0x06) : input_id_(input_report_id) {}

  void set_asleep(bool v);
  void set_silent(bool v);
  void set_id(std::uint32_t id);
  void set_light(std::uint8_t light_byte);
  void set_battery(std::uint8_t battery);
  void set_value(std::uint16_t value);
  // The answer (after the two state bytes) to a marked command, in place of the built-in one.
  void set_answer(std::uint8_t command, std::vector<std::uint8_t> answer);

  // Marked commands as received: the bytes after 06 55.
  std::vector<std::vector<std::uint8_t>> commands() const;
  int status_requests() const;

  // Pushes a key event report to every open handle of the node.
  void key_event(InputSink& node, std::uint8_t code, std::uint8_t a1, std::uint8_t a2) const;

  int on_write(InputSink& node, std::span<const std::uint8_t> data) override;

 private:
  const std::uint8_t input_id_;
  mutable std::mutex mu_;
  bool asleep_ = false;
  bool silent_ = false;
  std::uint32_t id_ = 0x12345678;
  std::uint8_t light_ = 0x14;
  std::uint8_t battery_ = 80;
  std::uint16_t value_ = 0;
  std::map<std::uint8_t, std::vector<std::uint8_t>> answers_;
  std::vector<std::vector<std::uint8_t>> commands_;
  int status_requests_ = 0;
};

}  // namespace sim_hid
