/*
 * Turns each feature report from the host into a change of state plus the bytes that later feature
 * reads return. Both models strip the report id, log the frame and dispatch on its first byte;
 * queries fill last_answer_, while id and light answers may wait in cmd_answer_ until FC moves
 * them over. Counters loaded from the configuration run down with each status query, which lets a
 * test make the host poll for a set number of rounds. Unlike a one-shot answer, last_answer_ stays
 * after a read, so repeated reads return the same bytes.
 */
#include "tests/support/sim_hid/models_keyboard.hpp"

#include <cstdio>
#include <string>

namespace sim_hid {

namespace {
// The id follows the command byte, low byte first: command 8F with id 0x12345678 gives 8F 78 56 34
// 12.
std::vector<std::uint8_t> id_answer(std::uint8_t cmd, std::uint32_t id) {
  return {cmd, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}
// Cuts an answer that does not fit and leaves the bytes after a short one as they were. The result
// is the buffer size and not the answer length: a 2-byte answer in a 65-byte buffer returns 65.
int fill(std::span<std::uint8_t> buf, const std::vector<std::uint8_t>& answer) {
  // buf[0] is the report id; the answer follows it.
  for (std::size_t i = 0; i < answer.size() && i + 1 < buf.size(); ++i) buf[i + 1] = answer[i];
  return static_cast<int>(buf.size());
}
}  // namespace

std::string hex_frame(std::span<const std::uint8_t> f) {
  // Only zeros at the end are dropped: 8F 00 01 00 00 gives "8F 00 01", and a frame of zeros alone
  // gives an empty string.
  std::size_t n = f.size();
  while (n > 0 && f[n - 1] == 0) --n;
  std::string s;
  char tmp[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(tmp, sizeof tmp, "%02X", f[i]);
    if (i) s += ' ';
    s += tmp;
  }
  return s;
}

// ---------------------------------------------------------------- keyboard

int KeyboardModel::on_send_feature_report(InputSink&, std::span<const std::uint8_t> data) {
  std::lock_guard l(mu_);
  // An empty report is logged as an empty frame and then handled like command 0, which takes the
  // default branch.
  std::vector<std::uint8_t> f(data.begin() + (data.empty() ? 0 : 1), data.end());
  frames_.push_back(f);
  std::uint8_t cmd = f.empty() ? 0 : f[0];
  switch (cmd) {
    case 0xFD:
      last_answer_ =
          cfg_.is_24g ? std::vector<std::uint8_t>{0xAA, 0x55} : std::vector<std::uint8_t>{};
      break;
    case 0xFB: {
      // Tested before the count goes down, so busy_left_ = 2 gives two unfinished answers and the
      // third query says finished.
      bool finished = !cfg_.never_finishes && busy_left_ == 0;
      if (busy_left_ > 0) --busy_left_;
      bool ready = false;
      // ready_left_ runs down only while an answer is waiting; queries sent before the command do
      // not use it up.
      if (cmd_answer_) {
        if (ready_left_ > 0)
          --ready_left_;
        else
          ready = true;
      }
      last_answer_ = {static_cast<std::uint8_t>(ready ? 1 : 0), cfg_.battery,
                      static_cast<std::uint8_t>(cfg_.online ? 0 : 1),
                      static_cast<std::uint8_t>(finished ? 1 : 0)};
      break;
    }
    case 0xFE: break;
    case 0xFC:
      // With no answer waiting, last_answer_ is kept, so the next read repeats what the previous
      // one could see, such as a status.
      if (cmd_answer_) last_answer_ = *cmd_answer_;
      cmd_answer_.reset();
      break;
    case 0x8F:
    case 0x87: {
      auto a = cmd == 0x8F ? id_answer(0x8F, cfg_.id) : std::vector<std::uint8_t>{0x87, cfg_.light};
      // A 2.4 GHz keyboard holds the answer back until FC; a wired one makes it readable at once,
      // with no polling.
      if (cfg_.is_24g) {
        cmd_answer_ = a;
        ready_left_ = cfg_.ready_after_queries;
        busy_left_ = cfg_.busy_queries_after_frame;
      } else {
        last_answer_ = a;
      }
      break;
    }
    default: busy_left_ = cfg_.busy_queries_after_frame; break;
  }
  return static_cast<int>(data.size());
}

int KeyboardModel::on_get_feature_report(InputSink&, std::span<std::uint8_t> buf) {
  std::lock_guard l(mu_);
  return fill(buf, last_answer_);
}

std::vector<std::vector<std::uint8_t>> KeyboardModel::frames() {
  std::lock_guard l(mu_);
  return frames_;
}
void KeyboardModel::set_online(bool online) {
  std::lock_guard l(mu_);
  cfg_.online = online;
}
void KeyboardModel::set_id(std::uint32_t id) {
  std::lock_guard l(mu_);
  cfg_.id = id;
}

// ---------------------------------------------------------------- receiver

int ReceiverModel::on_send_feature_report(InputSink&, std::span<const std::uint8_t> data) {
  std::lock_guard l(mu_);
  // A negative count means not loaded yet, so the first feature report of any kind loads it from
  // the configuration. Later reports find 0 or more and leave it alone.
  if (zero_left_ < 0) zero_left_ = cfg_.zero_answers_first;
  std::vector<std::uint8_t> f(data.begin() + (data.empty() ? 0 : 1), data.end());
  frames_.push_back(f);
  std::uint8_t cmd = f.empty() ? 0 : f[0];
  const Half& h = selected_ == 1 ? cfg_.mouse : cfg_.keyboard;
  switch (cmd) {
    case 0xF7: {
      ++f7_queries_;
      // An all-zero answer leaves busy_left_ untouched, so the unfinished answers start only after
      // the zero ones are used up.
      if (cfg_.always_zero || zero_left_ > 0) {
        if (zero_left_ > 0) --zero_left_;
        last_answer_.assign(8, 0);
        break;
      }
      bool finished = !cfg_.never_finishes && busy_left_ == 0;
      if (busy_left_ > 0) --busy_left_;
      // With both devices selected (2), this byte names the keyboard, which is also the half whose
      // id and light are answered.
      std::uint8_t half = selected_ == 1 ? 2 : 1;
      if (!h.present) half = 0;
      // Applied last, so it also replaces the 0 of an absent half. An override of 0 means none is
      // set.
      if (cfg_.half_byte_override) half = cfg_.half_byte_override;
      last_answer_ = {static_cast<std::uint8_t>(cmd_answer_ ? 1 : 0),
                      cfg_.keyboard.battery,
                      cfg_.mouse.battery,
                      static_cast<std::uint8_t>(cfg_.keyboard.online ? 0 : 1),
                      static_cast<std::uint8_t>(cfg_.mouse.online ? 0 : 1),
                      static_cast<std::uint8_t>(finished ? 1 : 0),
                      half};
      break;
    }
    case 0xF6:
      // An F6 frame without a selection byte, or with one other than 05 or 0D, selects the
      // keyboard.
      selected_ = f.size() > 1 && f[1] == 0x05 ? 1 : f.size() > 1 && f[1] == 0x0D ? 2 : 0;
      break;
    case 0xFE: break;
    case 0xFC:
      if (cmd_answer_) last_answer_ = *cmd_answer_;
      cmd_answer_.reset();
      break;
    case 0x8F:
      // The answer counts as ready from the next non-zero F7 on; only the write-finished byte is
      // delayed here.
      cmd_answer_ = id_answer(0x8F, h.id);
      busy_left_ = cfg_.busy_queries_after_frame;
      break;
    case 0x87:
      cmd_answer_ = std::vector<std::uint8_t>{0x87, h.light};
      busy_left_ = cfg_.busy_queries_after_frame;
      break;
    default: busy_left_ = cfg_.busy_queries_after_frame; break;
  }
  return static_cast<int>(data.size());
}

int ReceiverModel::on_get_feature_report(InputSink&, std::span<std::uint8_t> buf) {
  std::lock_guard l(mu_);
  return fill(buf, last_answer_);
}

std::vector<std::vector<std::uint8_t>> ReceiverModel::frames() {
  std::lock_guard l(mu_);
  return frames_;
}
int ReceiverModel::f7_queries() {
  std::lock_guard l(mu_);
  return f7_queries_;
}

}  // namespace sim_hid
