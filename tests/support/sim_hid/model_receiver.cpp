/*
 * Plays a receiver in two stages: a feature report from the host changes the selection or prepares
 * an answer, and the next feature read hands that answer out. A command's answer first lands in
 * pending_, and FC moves it to next_read_; a status query writes next_read_ directly and only
 * tells whether pending_ holds something. The host therefore sends a command, polls F7, sends FC
 * and then reads. One mutex guards all of this state.
 */
#include "tests/support/sim_hid/model_receiver.hpp"

#include <algorithm>

namespace sim_hid {

ScriptedReceiverModel::ScriptedReceiverModel() : ScriptedReceiverModel(Half{}, Half{}) {}

ScriptedReceiverModel::ScriptedReceiverModel(Half keyboard, Half mouse)
    : halves_{keyboard, mouse} {}

void ScriptedReceiverModel::set_half(Which which, Half half) {
  std::lock_guard l(mu_);
  halves_[which] = half;
}

void ScriptedReceiverModel::script_status(std::vector<std::vector<std::uint8_t>> answers) {
  std::lock_guard l(mu_);
  // Appends, so a second call queues its answers behind those not yet used.
  for (auto& a : answers) scripted_.push_back(std::move(a));
}

void ScriptedReceiverModel::zero_answers(int n) {
  std::lock_guard l(mu_);
  zeros_ = n;
}

void ScriptedReceiverModel::unfinished_writes(int n) {
  std::lock_guard l(mu_);
  unfinished_ = n;
}

std::uint8_t ScriptedReceiverModel::selected() const {
  std::lock_guard l(mu_);
  return selected_;
}

int ScriptedReceiverModel::status_queries() const {
  std::lock_guard l(mu_);
  return status_queries_;
}

std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> ScriptedReceiverModel::delivered()
    const {
  std::lock_guard l(mu_);
  return delivered_;
}

const ScriptedReceiverModel::Half& ScriptedReceiverModel::selected_half() const {
  // Any selection other than 05 resolves to the keyboard, so with 0D the id and light answers are
  // the keyboard's.
  return selected_ == 0x05 ? halves_[kMouse] : halves_[kKeyboard];
}

std::vector<std::uint8_t> ScriptedReceiverModel::status_answer() {
  // A scripted answer returns early and leaves zeros_ and unfinished_ untouched; those counts
  // start running once the script is used up.
  if (!scripted_.empty()) {
    auto a = std::move(scripted_.front());
    scripted_.pop_front();
    return a;
  }
  if (zeros_ > 0) {
    --zeros_;
    return std::vector<std::uint8_t>(7, 0);
  }
  const Half& kb = halves_[kKeyboard];
  const Half& ms = halves_[kMouse];
  bool finished = true;
  if (unfinished_ > 0) {
    --unfinished_;
    finished = false;
  }
  std::uint8_t which = 0;
  if (selected_half().present) which = selected_ == 0x05 ? 2 : selected_ == 0x0D ? 3 : 1;
  return {
      static_cast<std::uint8_t>(pending_.empty() ? 0 : 1),
      static_cast<std::uint8_t>(kb.present ? kb.battery : 0),
      static_cast<std::uint8_t>(ms.present ? ms.battery : 0),
      static_cast<std::uint8_t>(kb.present && kb.online ? 0 : 1),
      static_cast<std::uint8_t>(ms.present && ms.online ? 0 : 1),
      static_cast<std::uint8_t>(finished ? 1 : 0),
      which,
  };
}

int ScriptedReceiverModel::on_send_feature_report(InputSink&, std::span<const std::uint8_t> data) {
  const int count = static_cast<int>(data.size());
  if (data.size() < 2) return count;
  std::span<const std::uint8_t> frame = data.subspan(1);  // after the report id
  std::lock_guard l(mu_);
  switch (frame[0]) {
    case 0xF6:
      if (frame.size() >= 2) selected_ = frame[1];
      break;
    case 0xF7:
      ++status_queries_;
      // The status is computed when F7 arrives, so a change made between the query and the read
      // does not show in it.
      next_read_ = status_answer();
      break;
    case 0xFE: break;
    case 0xFC:
      next_read_ = std::move(pending_);
      // pending_ must be empty after the hand-over, because the ready byte of the next status is
      // derived from it.
      pending_.clear();
      break;
    case 0x8F: {
      const std::uint32_t id = selected_half().id;
      pending_ = {0x8F, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
                  static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
      break;
    }
    case 0x87: pending_ = {0x87, selected_half().light}; break;
    default: {
      // Zero padding is cut from the end: 07 01 00 00 is recorded and echoed as 07 01. A frame of
      // zeros alone becomes empty, so no answer is reported as waiting for it.
      std::vector<std::uint8_t> f(frame.begin(), frame.end());
      while (!f.empty() && f.back() == 0) f.pop_back();
      delivered_.emplace_back(selected_, f);
      pending_ = std::move(f);
      break;
    }
  }
  return count;
}

int ScriptedReceiverModel::on_get_feature_report(InputSink&, std::span<std::uint8_t> buf) {
  std::lock_guard l(mu_);
  // buf needs room for the report id at least, since size() - 1 would wrap around on an empty
  // span. Longer answers are cut to fit.
  const std::size_t n = std::min(next_read_.size(), buf.size() - 1);
  std::copy_n(next_read_.begin(), n, buf.begin() + 1);
  // An answer can be read once; a second read finds nothing to copy.
  next_read_.clear();
  return static_cast<int>(buf.size());
}

}  // namespace sim_hid
