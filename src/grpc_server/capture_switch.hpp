#pragma once
// Carries out the switch requests of one kind of host capture on a thread of its own, the newest
// request winning: whoever asks never waits, however long the sound system or the display server
// takes (or stalls), and once the requests stop, the last one is the last carried out.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace grpc_server {

class CaptureSwitch {
 public:
  using Action = std::function<void()>;
  CaptureSwitch() = default;
  // Waits for the action under way; a request not yet started is dropped.
  ~CaptureSwitch();
  CaptureSwitch(const CaptureSwitch&) = delete;
  CaptureSwitch& operator=(const CaptureSwitch&) = delete;

  // Never waits: replaces a request that has not started yet. The thread starts on first use.
  void request(Action action);
  // Waits until every request made so far has been carried out or replaced.
  void settle();

 private:
  void run();

  std::mutex mu_;  // a leaf: callers hold their own locks when they ask
  std::condition_variable wake_, idle_;
  std::optional<Action> next_;
  bool busy_ = false, quit_ = false;
  std::thread thread_;
};

}  // namespace grpc_server
