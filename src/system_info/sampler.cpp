/*
 * Repeats a collect-and-publish step on a detached thread, steered through a State that the loop
 * and its handle share by shared_ptr. The mutex guards both flags and the thread id; the condition
 * variable carries the stop request to the loop and the finished signal back.
 */
#include "system_info/sampler.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "rt/println.hpp"
#include "rt/runtime.hpp"

namespace system_info {

struct SamplerHandle::State {
  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  bool done = false;
  std::thread::id thread;
};

void SamplerHandle::stop() {
  if (!st_) return;
  std::unique_lock l(st_->m);
  st_->stop = true;
  st_->cv.notify_all();
  // Waiting here on the loop's own thread would deadlock, since only that loop sets done.
  if (st_->thread == std::this_thread::get_id()) return;
  st_->cv.wait(l, [&] { return st_->done; });
}

SamplerHandle start_system_info_sampler(PublishFn publish, SamplerOptions options) {
  auto st = std::make_shared<SamplerHandle::State>();
  rt::spawn_blocking_detached(
      "system_info_sampler", [st, publish = std::move(publish), options = std::move(options)] {
        std::unique_lock l(st->m);
        st->thread = std::this_thread::get_id();
        for (;;) {
          if (st->cv.wait_for(l, options.period, [&] { return st->stop; })) break;
          // Unlocked during the callbacks, so a publish that calls stop() can take the mutex.
          l.unlock();
          try {
            publish(options.collect());
          } catch (const std::exception& e) {
            rt::println(std::string("system info sample failed: ") + e.what());
          } catch (...) {
            rt::println("system info sample failed");
          }
          l.lock();
        }
        st->done = true;
        st->cv.notify_all();
      });
  return SamplerHandle(std::move(st));
}

}  // namespace system_info
