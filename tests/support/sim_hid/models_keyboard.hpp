#pragma once
// Firmware models of keyboards and receivers answering the vendor command protocol by feature
// reports (report id 0), written from the protocol: the status queries FB/FD/F7, the transfer
// prefix FE n, the answer request FC, the target selection F6, the id query 8F and the light
// query 87. Everything else is recorded as a plain frame.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/sim_hid/firmware_model.hpp"

namespace sim_hid {

// A wired keyboard (is_24g false) or a 2.4 GHz keyboard (is_24g true).
class KeyboardModel : public FirmwareModel {
 public:
  struct Config {
    bool is_24g = false;
    std::uint32_t id = 0x12345678;  // the four id bytes, least significant first on the wire
    std::uint8_t light = 0x16;      // answer byte 1 of the light query
    // 2.4 GHz only:
    bool online = true;
    std::uint8_t battery = 85;
    int busy_queries_after_frame = 0;  // FB answers "write not finished" this often after a frame
    bool never_finishes = false;       // every FB answer says "write not finished"
    int ready_after_queries = 0;  // FB answers "not ready" this often before an answer is ready
  };
  explicit KeyboardModel(Config c) : cfg_(c) {}

  int on_send_feature_report(InputSink& node, std::span<const std::uint8_t> data) override;
  int on_get_feature_report(InputSink& node, std::span<std::uint8_t> buf) override;

  // Every frame the firmware received (without the report id), in order.
  std::vector<std::vector<std::uint8_t>> frames();
  void set_online(bool online);
  void set_id(std::uint32_t id);

 private:
  std::mutex mu_;
  Config cfg_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint8_t> last_answer_;  // what the next get-feature gives back
  std::optional<std::vector<std::uint8_t>> cmd_answer_;
  int busy_left_ = 0;
  int ready_left_ = 0;
};

// A wireless receiver with a keyboard and a mouse behind it.
class ReceiverModel : public FirmwareModel {
 public:
  struct Half {
    bool present = true;
    bool online = true;
    std::uint8_t battery = 50;
    std::uint32_t id = 0;
    std::uint8_t light = 0x14;
  };
  struct Config {
    Half keyboard{true, true, 80, 0x01020304, 0x16};
    Half mouse{true, true, 60, 0x0A0B0C0D, 0x15};
    int zero_answers_first = 0;  // all-zero F7 answers before real ones
    bool always_zero = false;    // every F7 answer all zero
    int busy_queries_after_frame = 0;
    bool never_finishes = false;          // every F7 answer says "write not finished"
    std::uint8_t half_byte_override = 0;  // when set, byte 6 of every F7 answer
  };
  explicit ReceiverModel(Config c) : cfg_(c) {}

  int on_send_feature_report(InputSink& node, std::span<const std::uint8_t> data) override;
  int on_get_feature_report(InputSink& node, std::span<std::uint8_t> buf) override;
  std::vector<std::vector<std::uint8_t>> frames();
  int f7_queries();

 private:
  std::mutex mu_;
  Config cfg_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::uint8_t> last_answer_;
  std::optional<std::vector<std::uint8_t>> cmd_answer_;
  int selected_ = 0;  // 0 keyboard, 1 mouse, 2 both
  int zero_left_ = -1;
  int busy_left_ = 0;
  int f7_queries_ = 0;
};

// Frame helpers for wire assertions: upper-case hex of a frame without its trailing zeros.
std::string hex_frame(std::span<const std::uint8_t> frame);

}  // namespace sim_hid
