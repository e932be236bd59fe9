#pragma once
// PulseAudio's main loop interface over one single-threaded Asio io_context: PulseAudio's socket
// and timer events run as handlers on that context's thread, beside whatever else runs there (the
// music feed), so a delivery of samples, its analysis and the frames that carry the levels to the
// keyboards cost that thread one wake-up between them.
//
// Every PulseAudio object made on this loop is touched on the loop's thread only. Other threads
// hand work over with run() and wait for it.
#include <pulse/mainloop-api.h>

#include <functional>
#include <memory>

#include "rt/runtime.hpp"

namespace zq_sound {

class PulseAsioLoop : public std::enable_shared_from_this<PulseAsioLoop> {
 public:
  // `ex` must belong to an io_context run by one thread.
  static std::shared_ptr<PulseAsioLoop> create(rt::Executor ex);
  PulseAsioLoop(const PulseAsioLoop&) = delete;
  PulseAsioLoop& operator=(const PulseAsioLoop&) = delete;
  ~PulseAsioLoop();

  pa_mainloop_api* api() { return &api_; }
  const rt::Executor& executor() const { return ex_; }
  bool in_loop_thread() const;
  // Runs `f` on the loop's thread and waits until it has run (on the loop's thread: at once).
  void run(std::function<void()> f);
  // Runs `f` on the loop's thread without waiting.
  void post(std::function<void()> f);

 private:
  explicit PulseAsioLoop(rt::Executor ex);
  struct Io;
  struct Time;
  struct Defer;

  static pa_io_event* io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                             pa_io_event_cb_t cb, void* userdata);
  static void io_enable(pa_io_event* e, pa_io_event_flags_t events);
  static void io_free(pa_io_event* e);
  static void io_set_destroy(pa_io_event* e, pa_io_event_destroy_cb_t cb);
  static pa_time_event* time_new(pa_mainloop_api* a, const struct timeval* tv,
                                 pa_time_event_cb_t cb, void* userdata);
  static void time_restart(pa_time_event* e, const struct timeval* tv);
  static void time_free(pa_time_event* e);
  static void time_set_destroy(pa_time_event* e, pa_time_event_destroy_cb_t cb);
  static pa_defer_event* defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb, void* userdata);
  static void defer_enable(pa_defer_event* e, int b);
  static void defer_free(pa_defer_event* e);
  static void defer_set_destroy(pa_defer_event* e, pa_defer_event_destroy_cb_t cb);
  static void quit(pa_mainloop_api* a, int retval);

  rt::Executor ex_;
  pa_mainloop_api api_{};
};

}  // namespace zq_sound
