#pragma once
// A wireless receiver with a keyboard and a mouse behind it, spoken to through feature reports
// (report id 0), whose status answers can be scripted one by one and which records which device
// behind it each data frame reached. Frames, by their first byte:
//   F6 s   selects the device behind it: 0A the keyboard, 05 the mouse, 0D both;
//   F7     status: the next read gives b0 ready (an answer waits), b1 keyboard battery, b2 mouse
//          battery, b3/b4 0 when the keyboard/mouse is online, b5 1 when the last write has
//          finished, b6 which half the answer is about (1 keyboard, 2 mouse, 3 both; 0 when the
//          selected device is not paired);
//   FE n   taken, nothing else;
//   FC     the next read gives the answer of the last command;
//   8F     (for the selected device) answer 8F and its id, least significant byte first;
//   87     answer 87 and its light byte;
//   other  delivered to the selected device (recorded); its answer echoes it.
// Reads that follow no F7 or FC give zeros.
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "tests/support/sim_hid/firmware_model.hpp"

namespace sim_hid {

class ScriptedReceiverModel final : public FirmwareModel {
 public:
  struct Half {
    bool present = true;
    bool online = true;
    std::uint8_t battery = 90;
    std::uint32_t id = 0;
    std::uint8_t light = 0x14;
  };
  enum Which { kKeyboard = 0, kMouse = 1 };

  ScriptedReceiverModel();
  ScriptedReceiverModel(Half keyboard, Half mouse);

  void set_half(Which which, Half half);
  // The next 0xF7 answers, given as they are, before any computed one.
  void script_status(std::vector<std::vector<std::uint8_t>> answers);
  // The next `n` 0xF7 answers are all zero.
  void zero_answers(int n);
  // The next `n` computed 0xF7 answers say the last write has not finished.
  void unfinished_writes(int n);

  std::uint8_t selected() const;
  int status_queries() const;
  // Frames other than F6, F7, FE and FC, with the selection byte in force when they came.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> delivered() const;

  int on_send_feature_report(InputSink& node, std::span<const std::uint8_t> data) override;
  int on_get_feature_report(InputSink& node, std::span<std::uint8_t> buf) override;

 private:
  std::vector<std::uint8_t> status_answer();  // under mu_
  const Half& selected_half() const;          // under mu_

  mutable std::mutex mu_;
  Half halves_[2];
  std::uint8_t selected_ = 0x0A;
  std::deque<std::vector<std::uint8_t>> scripted_;
  int zeros_ = 0;
  int unfinished_ = 0;
  int status_queries_ = 0;
  std::vector<std::uint8_t> next_read_;  // what the next get-feature gives (after the report id)
  std::vector<std::uint8_t> pending_;    // the last command's answer, handed out after FC
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> delivered_;
};

}  // namespace sim_hid
