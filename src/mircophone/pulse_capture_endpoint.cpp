// PulseAudio layer of the microphone switch: a private pa_mainloop iterated on the calling
// thread, so no thread is created and nothing outlives the call.
#include <pulse/pulseaudio.h>

#include "mircophone/capture_endpoint.hpp"

namespace mircophone {

namespace {
ComError pa_error(int code) { return ComError{code, pa_strerror(code)}; }
}  // namespace

// Owns what one call obtains. open_default fills it step by step, so an early return frees just
// what exists by then. The timer callback keeps its raw address, so it must stay at one heap
// place; moving the unique_ptr is fine.
struct CaptureEndpoint::Impl {
  pa_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  pa_time_event* timer = nullptr;
  // Not reset once set: the one deadline covers opening and the operations after it together.
  bool timed_out = false;
  std::uint32_t index = PA_INVALID_INDEX;

  // The timer and the context both work through the loop's API, so the loop is freed last.
  ~Impl() {
    if (timer) pa_mainloop_get_api(loop)->time_free(timer);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Runs the loop until `done()` or the call's deadline.
  template <class Pred>
  bool run_until(Pred done) {
    // The predicate is tested before the deadline, so an answer that arrives in the same iteration
    // as the time-out still counts.
    while (!done()) {
      if (timed_out) return false;
      // Blocks until an event is dispatched; the armed timer is one, so a silent server cannot
      // hold the thread forever.
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return done();
    }
    return true;
  }

  ComError context_error() const { return pa_error(pa_context_errno(ctx)); }

  // Waits for an operation; its callbacks record the outcome.
  ComResult<void> finish(pa_operation* op) {
    if (!op) return context_error();
    // A lost connection ends the wait too, not just an answer.
    const bool done = run_until([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
             !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx));
    });
    // DONE means only that the exchange ended: a missing source or a refused change also gets
    // here, so callers check what their callback recorded.
    const bool completed = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // Drops our reference, so the state has to be read before this.
    pa_operation_unref(op);
    if (timed_out && !completed) return pa_error(PA_ERR_TIMEOUT);
    if (!completed) return context_error();
    return {};
  }
};

CaptureEndpoint::CaptureEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureEndpoint::~CaptureEndpoint() = default;

ComResult<std::unique_ptr<CaptureEndpoint>> CaptureEndpoint::open_default(
    const std::string& server) {
  auto impl = std::make_unique<Impl>();
  impl->loop = pa_mainloop_new();
  if (!impl->loop) return pa_error(PA_ERR_INTERNAL);
  pa_mainloop_api* api = pa_mainloop_get_api(impl->loop);
  impl->ctx = pa_context_new(api, "driver-service microphone");
  if (!impl->ctx) return pa_error(PA_ERR_INTERNAL);
  // Armed before connecting, so a slow connect uses up the same budget: 3 s becomes 3,000,000 µs
  // from now.
  const pa_usec_t due =
      pa_rtclock_now() + static_cast<pa_usec_t>(kDeadline.count()) * PA_USEC_PER_SEC;
  impl->timer = pa_context_rttime_new(
      impl->ctx, due,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
        static_cast<Impl*>(ud)->timed_out = true;
      },
      impl.get());

  // Never autospawn: a background service must not start a sound server.
  if (pa_context_connect(impl->ctx, server.empty() ? nullptr : server.c_str(),
                         PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return impl->context_error();
  const bool settled = impl->run_until([&] {
    auto st = pa_context_get_state(impl->ctx);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (!settled) return pa_error(PA_ERR_TIMEOUT);
  if (pa_context_get_state(impl->ctx) != PA_CONTEXT_READY) return impl->context_error();

  std::string source;
  auto r = impl->finish(pa_context_get_server_info(
      impl->ctx,
      [](pa_context*, const pa_server_info* i, void* ud) {
        // The info struct is valid only during the callback, hence the copy into the caller's
        // string.
        if (i && i->default_source_name) *static_cast<std::string*>(ud) = i->default_source_name;
      },
      &source));
  DRIVER_TRY(r);
  if (source.empty()) return pa_error(PA_ERR_NOENTITY);

  struct Found {
    bool found = false;
    bool monitor = false;
    std::uint32_t index = PA_INVALID_INDEX;
  } f;
  r = impl->finish(pa_context_get_source_info_by_name(
      impl->ctx, source.c_str(),
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* f = static_cast<Found*>(ud);
        // A match arrives with eol 0; the closing call has a non-zero eol and no info, so it must
        // not touch the result.
        if (eol == 0 && i) {
          f->found = true;
          f->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
          f->index = i->index;
        }
      },
      &f));
  DRIVER_TRY(r);
  if (!f.found || f.monitor) return pa_error(PA_ERR_NOENTITY);
  // Later calls use this index, so a toggle reads and writes the same source even if the default
  // changes in between.
  impl->index = f.index;
  return std::unique_ptr<CaptureEndpoint>(new CaptureEndpoint(std::move(impl)));
}

ComResult<bool> CaptureEndpoint::get_mute() {
  struct Read {
    bool found = false;
    bool muted = false;
  } rd;
  auto r = impl_->finish(pa_context_get_source_info_by_index(
      impl_->ctx, impl_->index,
      [](pa_context*, const pa_source_info* i, int eol, void* ud) {
        auto* rd = static_cast<Read*>(ud);
        if (eol == 0 && i) {
          rd->found = true;
          rd->muted = i->mute != 0;
        }
      },
      &rd));
  DRIVER_TRY(r);
  // The source can vanish after opening, for example when a headset is unplugged.
  if (!rd.found) return pa_error(PA_ERR_NOENTITY);
  return rd.muted;
}

ComResult<void> CaptureEndpoint::set_mute(bool muted) {
  int success = 0;
  auto r = impl_->finish(pa_context_set_source_mute_by_index(
      impl_->ctx, impl_->index, muted ? 1 : 0,
      [](pa_context*, int ok, void* ud) { *static_cast<int*>(ud) = ok; }, &success));
  DRIVER_TRY(r);
  // The exchange worked but the server refused the change; the context holds the reason.
  if (!success) return impl_->context_error();
  return {};
}

}  // namespace mircophone
