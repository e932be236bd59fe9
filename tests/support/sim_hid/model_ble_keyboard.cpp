/*
 * Answers output reports written to a simulated Bluetooth keyboard from settings that a test can
 * change between writes. on_write records the request, builds at most one input report from the
 * current state and pushes it into the node, so the host gets the answer through a later read. Key
 * events enter the node the same way but need no request. Setters, getters and the write handler
 * share one mutex, so a test thread can change the keyboard while another thread talks to it.
 */
#include "tests/support/sim_hid/model_ble_keyboard.hpp"

#include "tests/support/sim_hid/sim_hid_backend.hpp"

namespace sim_hid {

void BleKeyboardModel::set_asleep(bool v) {
  std::lock_guard l(mu_);
  asleep_ = v;
}
void BleKeyboardModel::set_silent(bool v) {
  std::lock_guard l(mu_);
  silent_ = v;
}
void BleKeyboardModel::set_id(std::uint32_t id) {
  std::lock_guard l(mu_);
  id_ = id;
}
void BleKeyboardModel::set_light(std::uint8_t light_byte) {
  std::lock_guard l(mu_);
  light_ = light_byte;
}
void BleKeyboardModel::set_battery(std::uint8_t battery) {
  std::lock_guard l(mu_);
  battery_ = battery;
}
void BleKeyboardModel::set_value(std::uint16_t value) {
  std::lock_guard l(mu_);
  value_ = value;
}
void BleKeyboardModel::set_answer(std::uint8_t command, std::vector<std::uint8_t> answer) {
  std::lock_guard l(mu_);
  answers_[command] = std::move(answer);
}

std::vector<std::vector<std::uint8_t>> BleKeyboardModel::commands() const {
  std::lock_guard l(mu_);
  return commands_;
}

int BleKeyboardModel::status_requests() const {
  std::lock_guard l(mu_);
  return status_requests_;
}

// Takes no lock: the only member it reads is input_id_, which is const.
void BleKeyboardModel::key_event(InputSink& node, std::uint8_t code, std::uint8_t a1,
                                 std::uint8_t a2) const {
  node.push_input({input_id_, 0x66, code, a1, a2});
}

int BleKeyboardModel::on_write(InputSink& node, std::span<const std::uint8_t> data) {
  const int count = static_cast<int>(data.size());
  // Writes that are too short or carry another report id still count as fully accepted; they are
  // just not recorded or answered.
  if (data.size() < 2 || data[0] != kOutputReportId) return count;
  std::vector<std::uint8_t> report;
  {
    // The lock ends with this block, before push_input runs, so the model's mutex is not held
    // while the node takes its own lock.
    std::lock_guard l(mu_);
    const std::uint8_t state = asleep_ ? kAsleepState : kAwakeState;
    if (data[1] == 0x55 && data.size() >= 3) {
      // Recorded before the silent and asleep checks, so commands() also shows requests that went
      // unanswered.
      commands_.emplace_back(data.begin() + 2, data.end());
      if (silent_) return count;
      const std::uint8_t cmd = data[2];
      report = {input_id_, state};
      if (asleep_) {
        // A sleeping keyboard says so and nothing else.
      } else if (auto a = answers_.find(cmd); a != answers_.end()) {
        report.insert(report.end(), a->second.begin(), a->second.end());
      } else if (cmd == 0x8F) {
        report.insert(report.end(),
                      {cmd, static_cast<std::uint8_t>(id_), static_cast<std::uint8_t>(id_ >> 8),
                       static_cast<std::uint8_t>(id_ >> 16), static_cast<std::uint8_t>(id_ >> 24)});
      } else if (cmd == 0x87) {
        report.insert(report.end(), {cmd, light_});
      } else {
        report.insert(report.end(), data.begin() + 2, data.end());
      }
    } else if (data[1] == 0x77) {
      ++status_requests_;
      if (silent_) return count;
      // The value goes out low byte first: 0x0102 is sent as 02 01.
      report = {input_id_, state, battery_, static_cast<std::uint8_t>(value_),
                static_cast<std::uint8_t>(value_ >> 8)};
    } else {
      return count;
    }
  }
  node.push_input(std::move(report));
  return count;
}

}  // namespace sim_hid
