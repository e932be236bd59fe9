#pragma once
// The transfer of one payload as a sequence of steps, produced one at a time so that even a
// large image never needs a list of its packets.
#include <cstdint>
#include <optional>

#include "ble_upgrade/protocol.hpp"

namespace ble_upgrade {

// One step of the transfer, in sending order.
struct TransferStep {
  enum class Kind { Data, Closer, Await, Progress };
  Kind kind;
  std::uint64_t offset = 0;  // Data/Closer: first payload byte carried
  std::uint64_t length = 0;  // Data/Closer: payload bytes carried
  std::uint16_t index = 0;   // Data/Closer: packet index (wraps)
  std::uint64_t block = 0;   // Progress: block number b
  bool operator==(const TransferStep&) const = default;
};

// Full blocks first (B / P data packets, a closer with B mod P bytes, an answer, progress of the
// block), then the tail: R / P data packets only when R = L mod B is more than P, the final
// closer with every byte still unsent, an answer. Sizes must have passed check_sizes.
class TransferPlan {
 public:
  TransferPlan(std::uint64_t len, TransferSizes s)
      : len_(len), B_(s.block), P_(s.packet), blocks_(len / s.block) {
    const std::uint64_t rest = len % B_;
    tail_packets_ = rest > P_ ? rest / P_ : 0;
  }

  std::uint64_t blocks() const { return blocks_; }

  std::optional<TransferStep> next() {
    using K = TransferStep::Kind;
    for (;;) {
      switch (stage_) {
        case Stage::BlockData:
          if (b_ >= blocks_) {
            stage_ = Stage::TailData;
            k_ = 0;
            continue;
          }
          if (k_ < B_ / P_) return data();
          stage_ = Stage::BlockCloser;
          continue;
        case Stage::BlockCloser: {
          TransferStep s{K::Closer, offset_, B_ % P_, index_, 0};
          offset_ += B_ % P_;
          stage_ = Stage::BlockAwait;
          return s;
        }
        case Stage::BlockAwait:
          ++index_;  // the closer's index is used up once its answer is in
          stage_ = Stage::BlockProgress;
          return TransferStep{K::Await};
        case Stage::BlockProgress: {
          TransferStep s{K::Progress, 0, 0, 0, b_};
          ++b_;
          k_ = 0;
          stage_ = Stage::BlockData;
          return s;
        }
        case Stage::TailData:
          if (k_ < tail_packets_) return data();
          stage_ = Stage::TailCloser;
          continue;
        case Stage::TailCloser: {
          TransferStep s{K::Closer, offset_, len_ - offset_, index_, 0};
          offset_ = len_;
          stage_ = Stage::TailAwait;
          return s;
        }
        case Stage::TailAwait: stage_ = Stage::Done; return TransferStep{K::Await};
        case Stage::Done: return std::nullopt;
      }
    }
  }

 private:
  enum class Stage {
    BlockData,
    BlockCloser,
    BlockAwait,
    BlockProgress,
    TailData,
    TailCloser,
    TailAwait,
    Done
  };
  TransferStep data() {
    TransferStep s{TransferStep::Kind::Data, offset_, P_, index_, 0};
    offset_ += P_;
    ++index_;
    ++k_;
    return s;
  }
  std::uint64_t len_, B_, P_, blocks_, tail_packets_ = 0;
  std::uint64_t offset_ = 0, b_ = 0, k_ = 0;
  std::uint16_t index_ = 0;
  Stage stage_ = Stage::BlockData;
};

}  // namespace ble_upgrade
