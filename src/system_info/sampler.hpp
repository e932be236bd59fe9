#pragma once
// The sampler: one sample a second, for the life of the process, on a thread of the blocking
// pool. Each sample goes to a callback that hands it on without waiting (the service state
// spawns a task that offers it to the open streams).
#include <chrono>
#include <functional>
#include <memory>

#include "system_info/system_info.hpp"

namespace system_info {

using PublishFn = std::function<void(SystemInfoSample)>;
using CollectFn = std::function<SystemInfoSample()>;

struct SamplerOptions {
  // Sleep between samples; the period is this plus one collection, so samples drift slowly.
  std::chrono::milliseconds period{1000};
  CollectFn collect = collect_system_info;
};

// Control over a running sampler. Dropping it leaves the sampler running; only tests stop one.
class SamplerHandle {
 public:
  SamplerHandle() = default;
  // Ends the loop and waits for it, so no publish is under way or starts once this returns.
  // Called from inside the publish callback, it only asks the loop to end.
  void stop();
  struct State;

 private:
  friend SamplerHandle start_system_info_sampler(PublishFn, SamplerOptions);
  explicit SamplerHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

// Starts the loop on the blocking pool: sleep one period, collect, publish, again. The first
// sample comes one period after the start. A collect or publish that throws is printed as
// "system info sample failed: <what>" and the loop goes on.
SamplerHandle start_system_info_sampler(PublishFn publish, SamplerOptions options = {});

}  // namespace system_info
