/*
 * A one-slot mailbox with a worker thread: request() overwrites next_ and wakes run(), which moves
 * the action out and calls it with mu_ released, so a slow action does not hold up request().
 */
#include "grpc_server/capture_switch.hpp"

namespace grpc_server {

CaptureSwitch::~CaptureSwitch() {
  {
    std::lock_guard l(mu_);
    quit_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CaptureSwitch::request(Action action) {
  {
    std::lock_guard l(mu_);
    next_ = std::move(action);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void CaptureSwitch::settle() {
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return !busy_ && !next_; });
}

void CaptureSwitch::run() {
  std::unique_lock l(mu_);
  for (;;) {
    wake_.wait(l, [this] { return quit_ || next_.has_value(); });
    if (quit_) return;
    Action action = std::move(*next_);
    next_.reset();
    // Set before the unlock: next_ is already empty, so settle() would otherwise return while the
    // action still runs.
    busy_ = true;
    l.unlock();
    action();
    action = nullptr;  // whatever it holds goes before the next request is looked at
    l.lock();
    busy_ = false;
    if (!next_) idle_.notify_all();
  }
}

}  // namespace grpc_server
