#pragma once
// A keyboard in firmware-upgrade mode, as the upgrade protocol describes it: it answers the
// handshake, announces its block and packet sizes, takes data packets and block closers (checking
// their indices and length bytes), acknowledges each closer, and answers the final command with
// the count and sum of what it actually received. Fault options make it misbehave.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_bluez {

using Bytes = std::vector<std::uint8_t>;

struct OtaKeyboardOptions {
  std::uint16_t block = 256;
  std::uint16_t packet = 100;
  std::optional<Bytes> size_answer;  // replaces the size answer
  // The keyboard stops answering from this command on (its op byte, e.g. 0x15 for start).
  std::optional<std::uint8_t> silent_from_op;
  enum class Finish { Echo, Corrupt, Short, Prefixed } finish = Finish::Echo;
};

class OtaKeyboard {
 public:
  explicit OtaKeyboard(OtaKeyboardOptions o = {}) : o_(std::move(o)) {}

  // One write; returns the answers the keyboard notifies for it, in order.
  std::vector<Bytes> on_write(const Bytes& cmd) {
    ++writes_;
    if (cmd.size() < 2 || cmd[0] != 0xBA) {
      problems_.push_back("command without head byte");
      return {};
    }
    const std::uint8_t op = cmd[1];
    ops_.push_back(op);
    if (o_.silent_from_op && op == *o_.silent_from_op) silent_ = true;
    std::vector<Bytes> out;
    switch (op) {
      case 0x10: out.push_back({0xBA, 0x10, 0x00}); break;
      case 0x11:
        out.push_back(o_.size_answer ? *o_.size_answer
                                     : Bytes{0xBA, 0x11, 0x00, lo(o_.block), hi(o_.block),
                                             lo(o_.packet), hi(o_.packet)});
        break;
      case 0x15:
        started_ = true;
        out.push_back({0xBA, 0x15, 0x00});
        break;
      case 0x16:
      case 0x17: {
        if (!started_) problems_.push_back("packet before the start command");
        if (cmd.size() < 5) {
          problems_.push_back("short packet");
          break;
        }
        const std::uint16_t index = static_cast<std::uint16_t>(cmd[2] | (cmd[3] << 8));
        if (index != next_index_) {
          problems_.push_back("index " + std::to_string(index) + " where " +
                              std::to_string(next_index_) + " was due");
        }
        next_index_ = static_cast<std::uint16_t>(index + 1);
        if (cmd[4] != cmd.size() - 5)
          problems_.push_back("length byte differs from the bytes carried");
        if (op == 0x16 && cmd[4] != o_.packet)
          problems_.push_back("data packet not of the packet size");
        received_.insert(received_.end(), cmd.begin() + 5, cmd.end());
        if (op == 0x17) out.push_back({0xBA, 0x17, 0x00});
        break;
      }
      case 0x18: {
        Bytes a{0xBA, 0x18, 0x00};
        const std::uint32_t count = static_cast<std::uint32_t>(received_.size());
        std::uint32_t sum = 0;
        for (auto b : received_) sum += b;
        for (int i = 0; i < 4; ++i) a.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
        for (int i = 0; i < 4; ++i) a.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
        switch (o_.finish) {
          case OtaKeyboardOptions::Finish::Echo: break;
          case OtaKeyboardOptions::Finish::Corrupt: a.back() ^= 0x01; break;
          case OtaKeyboardOptions::Finish::Short:
            a.erase(a.begin(), a.begin() + 3);
            break;  // 8 bytes
          case OtaKeyboardOptions::Finish::Prefixed: a.insert(a.begin(), {0x55, 0x66}); break;
        }
        out.push_back(a);
        break;
      }
      default: problems_.push_back("unknown command"); break;
    }
    if (silent_) return {};
    return out;
  }

  const Bytes& received() const { return received_; }
  const std::vector<std::uint8_t>& ops() const { return ops_; }
  const std::vector<std::string>& problems() const { return problems_; }
  std::size_t writes() const { return writes_; }

 private:
  static std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
  static std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
  OtaKeyboardOptions o_;
  Bytes received_;
  std::vector<std::uint8_t> ops_;
  std::vector<std::string> problems_;
  std::size_t writes_ = 0;
  std::uint16_t next_index_ = 0;
  bool started_ = false;
  bool silent_ = false;
};

}  // namespace fake_bluez
