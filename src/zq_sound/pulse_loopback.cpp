// PulseAudio layer of music capture. PulseAudio runs on a loop over one of the runtime's
// io_contexts (pulse_asio_loop): that context's thread is the capture thread, runs the stream's
// callbacks, and is where the music feed runs too. Callers on other threads hand their work to it
// and wait, each wait bounded.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "zq_sound/audio_host.hpp"
#include "zq_sound/pulse_asio_loop.hpp"

namespace zq_sound {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 3s;  // a server that does not answer must not hold the caller forever
constexpr pa_usec_t kFragment = 20 * PA_USEC_PER_MSEC;     // the analysis step
constexpr pa_usec_t kQuietAfter = 110 * PA_USEC_PER_MSEC;  // no delivery for about this long: quiet
constexpr pa_usec_t kQuietSlack = 30 * PA_USEC_PER_MSEC;   // moved on only when this close

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// A caller's wait for something the loop's thread does.
class Waiter {
 public:
  void signal() {
    std::lock_guard l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool wait() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kDeadline, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class PulseConnection {
 public:
  // Connects without autospawn: a background service never starts a sound server.
  static rt::Result<std::shared_ptr<PulseConnection>> open(std::shared_ptr<PulseAsioLoop> loop,
                                                           const std::string& server) {
    if (loop->in_loop_thread()) return rt::Err("sound capture: called on the capture thread");
    auto c = std::shared_ptr<PulseConnection>(new PulseConnection(std::move(loop)));
    std::string err;
    bool started = false;
    c->loop_->run([&] {
      c->ctx_ = pa_context_new(c->loop_->api(), "driver-service music capture");
      if (!c->ctx_) {
        err = "cannot create the sound context";
        return;
      }
      pa_context_set_state_callback(c->ctx_, &PulseConnection::on_state, c.get());
      if (pa_context_connect(c->ctx_, server.empty() ? nullptr : server.c_str(),
                             PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        err = pa_error_text(c->ctx_);
        return;
      }
      started = true;
    });
    if (!started) return rt::Err(err);
    const bool settled = c->settled_.wait();
    bool ok = false;
    c->loop_->run([&] {
      const auto st = pa_context_get_state(c->ctx_);
      ok = st == PA_CONTEXT_READY;
      err = ok ? "" : (settled ? pa_error_text(c->ctx_) : pa_strerror(PA_ERR_TIMEOUT));
      c->was_ready_ = ok;
    });
    if (!ok) return rt::Err(err);
    return c;
  }

  // Never on the loop's thread: it waits for the loop.
  ~PulseConnection() {
    if (!ctx_) return;
    loop_->run([this] {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    });
  }

  PulseAsioLoop& loop() { return *loop_; }
  pa_context* ctx() const { return ctx_; }

  // Starts an operation on the loop (`start` returns it, or null when it could not start) and
  // waits for it to end; false when it failed to start, did not complete in time (then it is
  // cancelled) or the connection broke.
  template <class Start>
  bool operation(Start start) {
    struct Op {
      Waiter w;
      pa_operation* op = nullptr;
    };
    auto o = std::make_shared<Op>();
    loop_->run([&] {
      o->op = start();
      if (!o->op) return;
      pa_operation_set_state_callback(
          o->op, [](pa_operation*, void* ud) { static_cast<Op*>(ud)->w.signal(); }, o.get());
      if (pa_operation_get_state(o->op) != PA_OPERATION_RUNNING) o->w.signal();
    });
    if (!o->op) return false;
    o->w.wait();
    bool done = false;
    loop_->run([&] {
      done = pa_operation_get_state(o->op) == PA_OPERATION_DONE;
      pa_operation_set_state_callback(o->op, nullptr, nullptr);
      if (pa_operation_get_state(o->op) == PA_OPERATION_RUNNING) pa_operation_cancel(o->op);
      pa_operation_unref(o->op);
    });
    return done;
  }

  // Set on the loop's thread; called there when the connection fails after it was ready.
  std::function<void(std::string)> on_failure;

 private:
  explicit PulseConnection(std::shared_ptr<PulseAsioLoop> loop) : loop_(std::move(loop)) {}
  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseConnection*>(ud);
    const auto st = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(st) && self->was_ready_ && self->on_failure)
      self->on_failure(pa_error_text(c));
    if (st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st)) self->settled_.signal();
  }

  std::shared_ptr<PulseAsioLoop> loop_;
  pa_context* ctx_ = nullptr;
  Waiter settled_;
  bool was_ready_ = false;  // loop thread only, once open has returned
};

struct SinkQuery {
  bool found = false;
  std::string name, monitor;
  pa_sample_spec spec{};
};

// Sink info by name. Err: the query failed; found=false: no such sink.
rt::Result<SinkQuery> query_sink(PulseConnection& c, const std::string& name) {
  SinkQuery q;
  const bool completed = c.operation([&] {
    return pa_context_get_sink_info_by_name(
        c.ctx(), name.c_str(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          auto* q = static_cast<SinkQuery*>(ud);
          if (eol == 0 && i) {
            q->found = true;
            q->name = i->name ? i->name : "";
            q->monitor = i->monitor_source_name ? i->monitor_source_name : "";
            q->spec = i->sample_spec;
          }
        },
        &q);
  });
  std::string err;
  int code = 0;
  c.loop().run([&] {
    code = pa_context_errno(c.ctx());
    err = pa_strerror(code);
  });
  if (!completed) return rt::Err(err);
  if (!q.found && code != PA_ERR_NOENTITY) return rt::Err(err);
  return q;
}

class PulseLoopbackStream final : public LoopbackStream {
 public:
  PulseLoopbackStream(std::shared_ptr<PulseConnection> conn, StreamCallbacks cb)
      : conn_(std::move(conn)), cb_(std::move(cb)) {}

  // Once this returns no callback of the stream runs any more: the release runs on the loop's
  // thread, after whatever callback was under way.
  ~PulseLoopbackStream() override {
    conn_->loop().run([this] {
      releasing_ = true;
      conn_->on_failure = nullptr;
      if (quiet_) {
        conn_->loop().api()->time_free(quiet_);
        quiet_ = nullptr;
      }
      if (s_) {
        pa_stream_set_state_callback(s_, nullptr, nullptr);
        pa_stream_set_read_callback(s_, nullptr, nullptr);
        pa_stream_disconnect(s_);
        pa_stream_unref(s_);
        s_ = nullptr;
      }
    });
    conn_.reset();
  }

  // The stream starts corked; start() uncorks it.
  rt::Result<void> connect(const OutputDevice& dev, std::uint16_t channels, std::uint32_t rate) {
    std::string err;
    conn_->loop().run([&] {
      pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
      if (!pa_sample_spec_valid(&spec)) {
        err = pa_strerror(PA_ERR_INVALID);
        return;
      }
      s_ = pa_stream_new(conn_->ctx(), "music levels", &spec, nullptr);
      if (!s_) {
        err = pa_error_text(conn_->ctx());
        return;
      }
      pa_stream_set_state_callback(s_, &PulseLoopbackStream::on_state, this);
      pa_stream_set_read_callback(s_, &PulseLoopbackStream::on_read, this);
      conn_->on_failure = [this](std::string d) { report(std::move(d)); };
      // Without a fragment size the server delivers about 2 s at a time and the levels stall. One
      // fragment per analysis step: each delivery completes a step, which runs right there, on
      // the thread woken for the delivery anyway (see on_delivered).
      pa_buffer_attr attr;
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec));
      // DONT_MOVE: when the output goes away the stream fails instead of being moved to another
      // source, which could be a microphone.
      const auto flags = static_cast<pa_stream_flags_t>(
          PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
      if (pa_stream_connect_record(s_, dev.monitor.c_str(), &attr, flags) < 0)
        err = pa_error_text(conn_->ctx());
    });
    if (!err.empty()) return rt::Err(err);
    const bool settled = settled_.wait();
    conn_->loop().run([&] {
      if (!settled) {
        err = pa_strerror(PA_ERR_TIMEOUT);
      } else if (pa_stream_get_state(s_) != PA_STREAM_READY) {
        err = pa_error_text(conn_->ctx());
      } else {
        ready_ = true;
        // Says when deliveries stop (a paused output, a stalled server), so the analysis goes
        // on by its own timer; armed afresh by every delivery.
        quiet_due_ = pa_rtclock_now() + kQuietAfter;
        quiet_ = pa_context_rttime_new(conn_->ctx(), quiet_due_,
                                       &PulseLoopbackStream::on_quiet_timer, this);
      }
    });
    if (!err.empty()) return rt::Err(err);
    return rt::ok();
  }

  rt::Result<void> start() override {
    struct Done {
      int success = 0;
    } done;
    const bool completed = conn_->operation([&] {
      return pa_stream_cork(
          s_, 0,
          [](pa_stream*, int success, void* ud) { static_cast<Done*>(ud)->success = success; },
          &done);
    });
    if (completed && done.success) return rt::ok();
    std::string err;
    conn_->loop().run([&] { err = pa_error_text(conn_->ctx()); });
    return rt::Err(err);
  }

 private:
  void report(std::string description) {
    if (!ready_ || releasing_ || reported_) return;
    reported_ = true;
    if (cb_.on_error) cb_.on_error(std::move(description));
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseLoopbackStream*>(ud);
    const auto st = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(st)) self->report(pa_error_text(self->conn_->ctx()));
    if (st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st)) self->settled_.signal();
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseLoopbackStream*>(ud);
    bool any = false;
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (data) {  // a hole (no data) is dropped without being pushed
        self->cb_.on_data(
            std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
        any = true;
      }
      pa_stream_drop(s);
    }
    if (!any || self->releasing_) return;
    // Moved on every few deliveries only, each move costing a timer update of its own: quiet is
    // told 80 to 110 ms after the last delivery.
    if (const pa_usec_t now = pa_rtclock_now();
        self->quiet_ && self->quiet_due_ < now + kQuietSlack) {
      self->quiet_due_ = now + kQuietAfter;
      pa_context_rttime_restart(self->conn_->ctx(), self->quiet_, self->quiet_due_);
    }
    if (self->cb_.on_delivered) self->cb_.on_delivered();
  }

  static void on_quiet_timer(pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
    auto* self = static_cast<PulseLoopbackStream*>(ud);
    self->quiet_due_ = 0;
    if (!self->releasing_ && self->cb_.on_quiet) self->cb_.on_quiet();
    // Not armed again until the next delivery: a quiet stream costs no wake-ups.
  }

  std::shared_ptr<PulseConnection> conn_;
  StreamCallbacks cb_;
  Waiter settled_;
  // Touched on the loop's thread only.
  pa_stream* s_ = nullptr;
  pa_time_event* quiet_ = nullptr;
  pa_usec_t quiet_due_ = 0;
  bool ready_ = false;
  bool releasing_ = false;
  bool reported_ = false;
};

class PulseSession final : public AudioSession {
 public:
  explicit PulseSession(std::shared_ptr<PulseConnection> c) : c_(std::move(c)) {}

  rt::Result<std::vector<std::string>> endpoint_names() override {
    std::vector<std::string> names;
    bool ok = c_->operation([&] {
      return pa_context_get_sink_info_list(
          c_->ctx(),
          [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
            if (eol == 0 && i)
              static_cast<std::vector<std::string>*>(ud)->emplace_back(
                  i->description ? i->description : i->name);
          },
          &names);
    });
    ok = ok && c_->operation([&] {
      return pa_context_get_source_info_list(
          c_->ctx(),
          [](pa_context*, const pa_source_info* i, int eol, void* ud) {
            // A recorder of an output is not an endpoint of its own.
            if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
              static_cast<std::vector<std::string>*>(ud)->emplace_back(
                  i->description ? i->description : i->name);
          },
          &names);
    });
    if (!ok) return rt::Err(error());
    return names;
  }

  rt::Result<std::optional<OutputDevice>> default_output() override {
    std::string sink;
    const bool ok = c_->operation([&] {
      return pa_context_get_server_info(
          c_->ctx(),
          [](pa_context*, const pa_server_info* i, void* ud) {
            if (i && i->default_sink_name) *static_cast<std::string*>(ud) = i->default_sink_name;
          },
          &sink);
    });
    if (!ok) return rt::Err(error());
    if (sink.empty()) return std::optional<OutputDevice>{};
    // Resolved by name: "@DEFAULT_MONITOR@" means the default source on some pulse servers.
    auto q = query_sink(*c_, sink);
    DRIVER_TRY(q);
    if (!q->found || q->monitor.empty()) return std::optional<OutputDevice>{};
    return std::optional<OutputDevice>(OutputDevice{q->name, q->monitor});
  }

  rt::Result<std::vector<OutputConfig>> output_configs(const OutputDevice& dev) override {
    auto q = query_sink(*c_, dev.name);
    DRIVER_TRY(q);
    if (!q->found) return rt::Err(pa_strerror(PA_ERR_NOENTITY));
    std::vector<OutputConfig> out;
    // A sink has one sample spec: one "range" at its rate.
    if (q->spec.channels > 0 && q->spec.rate > 0)
      out.push_back({q->spec.channels, q->spec.rate, q->spec.rate});
    return out;
  }

  rt::Result<std::unique_ptr<LoopbackStream>> build_loopback(const OutputDevice& dev,
                                                             std::uint16_t channels,
                                                             std::uint32_t rate,
                                                             StreamCallbacks cb) override {
    auto stream = std::make_unique<PulseLoopbackStream>(c_, std::move(cb));
    auto r = stream->connect(dev, channels, rate);
    DRIVER_TRY(r);  // the stream is released here
    return std::unique_ptr<LoopbackStream>(std::move(stream));
  }

 private:
  std::string error() {
    std::string err;
    c_->loop().run([&] { err = pa_error_text(c_->ctx()); });
    return err;
  }
  std::shared_ptr<PulseConnection> c_;
};

class PulseBackend final : public AudioBackend {
 public:
  PulseBackend(std::string server, rt::Executor ex)
      : server_(std::move(server)), loop_(PulseAsioLoop::create(std::move(ex))) {}
  rt::Result<std::unique_ptr<AudioSession>> connect() override {
    auto c = PulseConnection::open(loop_, server_);
    DRIVER_TRY(c);
    return std::unique_ptr<AudioSession>(std::make_unique<PulseSession>(std::move(*c)));
  }
  std::optional<rt::Executor> executor() const override { return loop_->executor(); }

 private:
  std::string server_;
  std::shared_ptr<PulseAsioLoop> loop_;
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend(std::string server,
                                                  std::optional<rt::Executor> executor) {
  return std::make_shared<PulseBackend>(std::move(server),
                                        executor ? std::move(*executor) : rt::next_executor());
}

}  // namespace zq_sound
