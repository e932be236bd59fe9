#include "zq_sound/pulse_asio_loop.hpp"

#include <poll.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zq_sound {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;

namespace {
// PulseAudio reads errno right after calls that may come into this loop (a failed read, then the
// io event enabled again): nothing here may change it.
class KeepErrno {
 public:
  KeepErrno() : saved_(errno) {}
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_;
};

// PulseAudio hands a foreign main loop wall-clock times.
std::chrono::steady_clock::time_point steady_from_wall(const timeval& tv) {
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(tv.tv_sec) +
                                                          std::chrono::microseconds(tv.tv_usec));
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             wall - std::chrono::system_clock::now());
}
}  // namespace

// Each event object keeps itself alive until PulseAudio frees it and no handler of it is pending.
struct PulseAsioLoop::Io : std::enable_shared_from_this<Io> {
  Io(PulseAsioLoop* l, int f, pa_io_event_flags_t w, pa_io_event_cb_t c, void* u)
      : loop(l), fd(f), wanted(w), cb(c), userdata(u), sd(l->ex_, f) {}
  PulseAsioLoop* loop;
  int fd;
  pa_io_event_flags_t wanted;
  pa_io_event_cb_t cb;
  void* userdata;
  pa_io_event_destroy_cb_t destroy = nullptr;
  asio::posix::stream_descriptor sd;  // never closes the fd: it is PulseAudio's
  bool reading = false, writing = false, dead = false;
  std::shared_ptr<Io> self;

  pa_io_event* handle() { return reinterpret_cast<pa_io_event*>(this); }

  void arm() {
    if (dead) return;
    if ((wanted & PA_IO_EVENT_INPUT) && !reading) {
      reading = true;
      sd.async_wait(asio::posix::stream_descriptor::wait_read,
                    [s = shared_from_this()](ErrorCode ec) {
                      s->reading = false;
                      if (ec != asio::error::operation_aborted) s->fire();
                    });
    }
    if ((wanted & PA_IO_EVENT_OUTPUT) && !writing) {
      writing = true;
      sd.async_wait(asio::posix::stream_descriptor::wait_write,
                    [s = shared_from_this()](ErrorCode ec) {
                      s->writing = false;
                      if (ec != asio::error::operation_aborted) s->fire();
                    });
    }
  }

  // What the fd is ready for right now. PulseAudio reads once for each input event and takes a
  // read that would block for a broken connection, and it may take an fd's readiness outside
  // that fd's own event (its semaphores), so an event is only ever given for what is ready at
  // that moment.
  pa_io_event_flags_t ready_now() const {
    pollfd p{fd, 0, 0};
    if (wanted & PA_IO_EVENT_INPUT) p.events |= POLLIN;
    if (wanted & PA_IO_EVENT_OUTPUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) <= 0) return PA_IO_EVENT_NULL;
    unsigned f = 0;
    if (p.revents & POLLIN) f |= PA_IO_EVENT_INPUT;
    if (p.revents & POLLOUT) f |= PA_IO_EVENT_OUTPUT;
    if (p.revents & POLLHUP) f |= PA_IO_EVENT_HANGUP;
    if (p.revents & (POLLERR | POLLNVAL)) f |= PA_IO_EVENT_ERROR;
    return static_cast<pa_io_event_flags_t>(f);
  }

  void fire() {
    if (dead) return;
    if (const auto f = ready_now()) {
      auto keep = shared_from_this();
      cb(&loop->api_, handle(), fd, f, userdata);
    }
    arm();
  }

  // Level-triggered, as PulseAudio expects: what is ready already is reported at once (the
  // reactor only reports changes).
  void check_soon() {
    asio::post(sd.get_executor(), [s = shared_from_this()] { s->fire(); });
  }
};

struct PulseAsioLoop::Time : std::enable_shared_from_this<Time> {
  Time(PulseAsioLoop* l, pa_time_event_cb_t c, void* u)
      : loop(l), cb(c), userdata(u), timer(l->ex_) {}
  PulseAsioLoop* loop;
  pa_time_event_cb_t cb;
  void* userdata;
  pa_time_event_destroy_cb_t destroy = nullptr;
  asio::steady_timer timer;
  timeval due{};
  std::uint64_t generation = 0;
  bool dead = false;
  std::shared_ptr<Time> self;

  void set(const timeval* tv) {
    ++generation;
    timer.cancel();
    if (!tv || dead) return;
    due = *tv;
    timer.expires_at(steady_from_wall(*tv));
    timer.async_wait([s = shared_from_this(), g = generation](ErrorCode ec) {
      if (ec || s->dead || g != s->generation) return;
      ++s->generation;  // fired: disabled until set again
      const timeval when = s->due;
      s->cb(&s->loop->api_, reinterpret_cast<pa_time_event*>(s.get()), &when, s->userdata);
    });
  }
};

struct PulseAsioLoop::Defer : std::enable_shared_from_this<Defer> {
  Defer(PulseAsioLoop* l, pa_defer_event_cb_t c, void* u) : loop(l), cb(c), userdata(u) {}
  PulseAsioLoop* loop;
  pa_defer_event_cb_t cb;
  void* userdata;
  pa_defer_event_destroy_cb_t destroy = nullptr;
  bool enabled = true, posted = false, dead = false;
  std::shared_ptr<Defer> self;

  // Runs once per turn of the loop while enabled, as in PulseAudio's own loops.
  void schedule() {
    if (posted || !enabled || dead) return;
    posted = true;
    asio::post(loop->ex_, [s = shared_from_this()] {
      s->posted = false;
      if (s->dead || !s->enabled) return;
      s->cb(&s->loop->api_, reinterpret_cast<pa_defer_event*>(s.get()), s->userdata);
      s->schedule();
    });
  }
};

std::shared_ptr<PulseAsioLoop> PulseAsioLoop::create(rt::Executor ex) {
  return std::shared_ptr<PulseAsioLoop>(new PulseAsioLoop(std::move(ex)));
}

PulseAsioLoop::PulseAsioLoop(rt::Executor ex) : ex_(std::move(ex)) {
  api_.userdata = this;
  api_.io_new = &io_new;
  api_.io_enable = &io_enable;
  api_.io_free = &io_free;
  api_.io_set_destroy = &io_set_destroy;
  api_.time_new = &time_new;
  api_.time_restart = &time_restart;
  api_.time_free = &time_free;
  api_.time_set_destroy = &time_set_destroy;
  api_.defer_new = &defer_new;
  api_.defer_enable = &defer_enable;
  api_.defer_free = &defer_free;
  api_.defer_set_destroy = &defer_set_destroy;
  api_.quit = &quit;
}

PulseAsioLoop::~PulseAsioLoop() = default;

bool PulseAsioLoop::in_loop_thread() const {
  const auto* io = ex_.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

void PulseAsioLoop::post(std::function<void()> f) { asio::post(ex_, std::move(f)); }

void PulseAsioLoop::run(std::function<void()> f) {
  if (in_loop_thread()) {  // already there (a release on the loop itself): nothing to wait for
    f();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  asio::post(ex_, [&] {
    f();
    std::lock_guard l(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock l(mu);
  cv.wait(l, [&] { return done; });
}

pa_io_event* PulseAsioLoop::io_new(pa_mainloop_api* a, int fd, pa_io_event_flags_t events,
                                   pa_io_event_cb_t cb, void* userdata) {
  KeepErrno keep_errno;
  auto* loop = static_cast<PulseAsioLoop*>(a->userdata);
  auto e = std::make_shared<Io>(loop, fd, events, cb, userdata);
  e->self = e;
  e->arm();
  e->check_soon();
  return e->handle();
}

void PulseAsioLoop::io_enable(pa_io_event* h, pa_io_event_flags_t events) {
  KeepErrno keep_errno;
  auto* e = reinterpret_cast<Io*>(h);
  e->wanted = events;  // a wait no longer wanted finds nothing wanted ready when it completes
  e->arm();
  e->check_soon();
}

void PulseAsioLoop::io_free(pa_io_event* h) {
  KeepErrno keep_errno;
  auto* e = reinterpret_cast<Io*>(h);
  e->dead = true;
  ErrorCode ignored;
  e->sd.cancel(ignored);
  e->sd.release();
  if (e->destroy) e->destroy(&e->loop->api_, h, e->userdata);
  auto last = std::move(e->self);  // gone once no handler holds it
}

void PulseAsioLoop::io_set_destroy(pa_io_event* h, pa_io_event_destroy_cb_t cb) {
  reinterpret_cast<Io*>(h)->destroy = cb;
}

pa_time_event* PulseAsioLoop::time_new(pa_mainloop_api* a, const struct timeval* tv,
                                       pa_time_event_cb_t cb, void* userdata) {
  KeepErrno keep_errno;
  auto* loop = static_cast<PulseAsioLoop*>(a->userdata);
  auto e = std::make_shared<Time>(loop, cb, userdata);
  e->self = e;
  e->set(tv);
  return reinterpret_cast<pa_time_event*>(e.get());
}

void PulseAsioLoop::time_restart(pa_time_event* h, const struct timeval* tv) {
  KeepErrno keep_errno;
  reinterpret_cast<Time*>(h)->set(tv);
}

void PulseAsioLoop::time_free(pa_time_event* h) {
  KeepErrno keep_errno;
  auto* e = reinterpret_cast<Time*>(h);
  e->dead = true;
  e->timer.cancel();
  if (e->destroy) e->destroy(&e->loop->api_, h, e->userdata);
  auto last = std::move(e->self);
}

void PulseAsioLoop::time_set_destroy(pa_time_event* h, pa_time_event_destroy_cb_t cb) {
  reinterpret_cast<Time*>(h)->destroy = cb;
}

pa_defer_event* PulseAsioLoop::defer_new(pa_mainloop_api* a, pa_defer_event_cb_t cb,
                                         void* userdata) {
  KeepErrno keep_errno;
  auto* loop = static_cast<PulseAsioLoop*>(a->userdata);
  auto e = std::make_shared<Defer>(loop, cb, userdata);
  e->self = e;
  e->schedule();
  return reinterpret_cast<pa_defer_event*>(e.get());
}

void PulseAsioLoop::defer_enable(pa_defer_event* h, int b) {
  KeepErrno keep_errno;
  auto* e = reinterpret_cast<Defer*>(h);
  e->enabled = b != 0;
  e->schedule();
}

void PulseAsioLoop::defer_free(pa_defer_event* h) {
  KeepErrno keep_errno;
  auto* e = reinterpret_cast<Defer*>(h);
  e->dead = true;
  if (e->destroy) e->destroy(&e->loop->api_, h, e->userdata);
  auto last = std::move(e->self);
}

void PulseAsioLoop::defer_set_destroy(pa_defer_event* h, pa_defer_event_destroy_cb_t cb) {
  reinterpret_cast<Defer*>(h)->destroy = cb;
}

void PulseAsioLoop::quit(pa_mainloop_api*, int) {}

}  // namespace zq_sound
