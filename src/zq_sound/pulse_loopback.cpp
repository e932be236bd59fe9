// PulseAudio layer of music capture: one threaded mainloop and context per start; the mainloop's
// thread is the capture thread and runs the stream's callbacks.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <utility>

#include "zq_sound/audio_host.hpp"

namespace zq_sound {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 3s;  // a server that does not answer must not hold the caller forever

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

class PulseConnection {
 public:
  // Connects without autospawn: a background service never starts a sound server.
  static rt::Result<std::shared_ptr<PulseConnection>> open(const std::string& server) {
    auto c = std::shared_ptr<PulseConnection>(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return rt::Err("cannot create the sound mainloop");
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "driver-service music capture");
    if (!c->ctx_) return rt::Err("cannot create the sound context");
    pa_context_set_state_callback(c->ctx_, &PulseConnection::on_state, c.get());
    if (pa_context_connect(c->ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return rt::Err(pa_error_text(c->ctx_));
    if (pa_threaded_mainloop_start(c->loop_) < 0) return rt::Err("cannot start the sound mainloop");
    c->thread_started_ = true;
    pa_threaded_mainloop_lock(c->loop_);
    const bool ready = c->wait_locked([&] {
      auto st = pa_context_get_state(c->ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    const bool ok = ready && pa_context_get_state(c->ctx_) == PA_CONTEXT_READY;
    std::string err = ok ? "" : (ready ? pa_error_text(c->ctx_) : pa_strerror(PA_ERR_TIMEOUT));
    if (ok) c->was_ready_ = true;
    pa_threaded_mainloop_unlock(c->loop_);
    if (!ok) return rt::Err(err);
    return c;
  }

  // Never on the mainloop's own thread: stopping it joins that thread.
  ~PulseConnection() {
    if (loop_ && thread_started_) pa_threaded_mainloop_lock(loop_);
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) {
      if (thread_started_) {
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
      }
      pa_threaded_mainloop_free(loop_);
    }
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

  // With the mainloop lock held: waits until `done()` or the deadline; true when done.
  template <class Pred>
  bool wait_locked(Pred done) {
    struct Timer {
      pa_threaded_mainloop* loop;
      bool fired = false;
    } timer{loop_};
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    const pa_usec_t due =
        pa_rtclock_now() + static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(kDeadline).count());
    pa_time_event* te = pa_context_rttime_new(
        ctx_, due,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    bool ok = done();
    while (!ok && !timer.fired) {
      pa_threaded_mainloop_wait(loop_);
      ok = done();
    }
    if (te) api->time_free(te);
    return ok;
  }

  // Waits for an operation (mainloop lock held); false when it did not complete in time.
  bool wait_op(pa_operation* op) {
    if (!op) return false;
    pa_operation_set_state_callback(
        op, [](pa_operation*, void* ud) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0); }, loop_);
    const bool done = wait_locked([&] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_));
    });
    const bool completed = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return completed;
  }

  // Set under the mainloop lock; called on the mainloop thread when the connection fails after
  // it was ready.
  std::function<void(std::string)> on_failure;

 private:
  PulseConnection() = default;
  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<PulseConnection*>(ud);
    auto st = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(st) && self->was_ready_ && self->on_failure) self->on_failure(pa_error_text(c));
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool thread_started_ = false;
  bool was_ready_ = false;
};

class Locked {
 public:
  explicit Locked(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~Locked() { pa_threaded_mainloop_unlock(l_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* l_;
};

struct SinkQuery {
  bool found = false;
  std::string name, monitor;
  pa_sample_spec spec{};
};

// Sink info by name, mainloop lock held. Err: the query failed; found=false: no such sink.
rt::Result<SinkQuery> query_sink(PulseConnection& c, const std::string& name) {
  SinkQuery q;
  pa_operation* op = pa_context_get_sink_info_by_name(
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
  const bool completed = c.wait_op(op);
  if (!completed) return rt::Err(pa_error_text(c.ctx()));
  if (!q.found && pa_context_errno(c.ctx()) != PA_ERR_NOENTITY) return rt::Err(pa_error_text(c.ctx()));
  return q;
}

class PulseLoopbackStream final : public LoopbackStream {
 public:
  PulseLoopbackStream(std::shared_ptr<PulseConnection> conn, StreamCallbacks cb)
      : conn_(std::move(conn)), cb_(std::move(cb)) {}

  ~PulseLoopbackStream() override {
    {
      Locked l(conn_->loop());
      releasing_ = true;
      conn_->on_failure = nullptr;
      if (s_) {
        pa_stream_set_state_callback(s_, nullptr, nullptr);
        pa_stream_set_read_callback(s_, nullptr, nullptr);
        pa_stream_disconnect(s_);
        pa_stream_unref(s_);
        s_ = nullptr;
      }
    }
    conn_.reset();  // stops the mainloop when we were its last user: joins the capture thread
  }

  // Mainloop lock held. The stream starts corked; start() uncorks it.
  rt::Result<void> connect(const OutputDevice& dev, std::uint16_t channels, std::uint32_t rate) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, static_cast<std::uint8_t>(channels)};
    if (!pa_sample_spec_valid(&spec)) return rt::Err(pa_strerror(PA_ERR_INVALID));
    s_ = pa_stream_new(conn_->ctx(), "music levels", &spec, nullptr);
    if (!s_) return rt::Err(pa_error_text(conn_->ctx()));
    pa_stream_set_state_callback(s_, &PulseLoopbackStream::on_state, this);
    pa_stream_set_read_callback(s_, &PulseLoopbackStream::on_read, this);
    conn_->on_failure = [this](std::string d) { report(std::move(d)); };
    // Without a fragment size the server delivers about 2 s at a time and the levels stall.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10 * PA_USEC_PER_MSEC, &spec));
    // DONT_MOVE: when the output goes away the stream fails instead of being moved to another
    // source, which could be a microphone.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(s_, dev.monitor.c_str(), &attr, flags) < 0) return rt::Err(pa_error_text(conn_->ctx()));
    const bool settled = conn_->wait_locked([&] {
      auto st = pa_stream_get_state(s_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return rt::Err(pa_strerror(PA_ERR_TIMEOUT));
    if (pa_stream_get_state(s_) != PA_STREAM_READY) return rt::Err(pa_error_text(conn_->ctx()));
    ready_ = true;
    return rt::ok();
  }

  rt::Result<void> start() override {
    Locked l(conn_->loop());
    struct Done {
      int success = 0;
    } done;
    pa_operation* op = pa_stream_cork(
        s_, 0, [](pa_stream*, int success, void* ud) { static_cast<Done*>(ud)->success = success; }, &done);
    if (!conn_->wait_op(op) || !done.success) return rt::Err(pa_error_text(conn_->ctx()));
    return rt::ok();
  }

 private:
  void report(std::string description) {
    if (!ready_ || releasing_ || reported_) return;
    reported_ = true;
    if (cb_.on_error) cb_.on_error(std::move(description));
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseLoopbackStream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->report(pa_error_text(self->conn_->ctx()));
    pa_threaded_mainloop_signal(self->conn_->loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseLoopbackStream*>(ud);
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data) {  // a hole (no data) is dropped without being pushed
        self->cb_.on_data(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
      }
      pa_stream_drop(s);
    }
  }

  std::shared_ptr<PulseConnection> conn_;
  StreamCallbacks cb_;
  pa_stream* s_ = nullptr;
  // All three are touched only under the mainloop lock (callbacks run with it held).
  bool ready_ = false;
  bool releasing_ = false;
  bool reported_ = false;
};

class PulseSession final : public AudioSession {
 public:
  explicit PulseSession(std::shared_ptr<PulseConnection> c) : c_(std::move(c)) {}

  rt::Result<std::vector<std::string>> endpoint_names() override {
    Locked l(c_->loop());
    std::vector<std::string> names;
    pa_operation* op = pa_context_get_sink_info_list(
        c_->ctx(),
        [](pa_context*, const pa_sink_info* i, int eol, void* ud) {
          if (eol == 0 && i) static_cast<std::vector<std::string>*>(ud)->emplace_back(i->description ? i->description : i->name);
        },
        &names);
    if (!c_->wait_op(op)) return rt::Err(pa_error_text(c_->ctx()));
    op = pa_context_get_source_info_list(
        c_->ctx(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          // A recorder of an output is not an endpoint of its own.
          if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
            static_cast<std::vector<std::string>*>(ud)->emplace_back(i->description ? i->description : i->name);
        },
        &names);
    if (!c_->wait_op(op)) return rt::Err(pa_error_text(c_->ctx()));
    return names;
  }

  rt::Result<std::optional<OutputDevice>> default_output() override {
    Locked l(c_->loop());
    std::string sink;
    pa_operation* op = pa_context_get_server_info(
        c_->ctx(),
        [](pa_context*, const pa_server_info* i, void* ud) {
          if (i && i->default_sink_name) *static_cast<std::string*>(ud) = i->default_sink_name;
        },
        &sink);
    if (!c_->wait_op(op)) return rt::Err(pa_error_text(c_->ctx()));
    if (sink.empty()) return std::optional<OutputDevice>{};
    // Resolved by name: "@DEFAULT_MONITOR@" means the default source on some pulse servers.
    auto q = query_sink(*c_, sink);
    if (!q) return rt::Err(q.error());
    if (!q->found || q->monitor.empty()) return std::optional<OutputDevice>{};
    return std::optional<OutputDevice>(OutputDevice{q->name, q->monitor});
  }

  rt::Result<std::vector<OutputConfig>> output_configs(const OutputDevice& dev) override {
    Locked l(c_->loop());
    auto q = query_sink(*c_, dev.name);
    if (!q) return rt::Err(q.error());
    if (!q->found) return rt::Err(pa_strerror(PA_ERR_NOENTITY));
    std::vector<OutputConfig> out;
    // A sink has one sample spec: one "range" at its rate.
    if (q->spec.channels > 0 && q->spec.rate > 0) out.push_back({q->spec.channels, q->spec.rate, q->spec.rate});
    return out;
  }

  rt::Result<std::unique_ptr<LoopbackStream>> build_loopback(const OutputDevice& dev, std::uint16_t channels,
                                                             std::uint32_t rate, StreamCallbacks cb) override {
    auto stream = std::make_unique<PulseLoopbackStream>(c_, std::move(cb));
    rt::Result<void> r = rt::ok();
    {
      Locked l(c_->loop());
      r = stream->connect(dev, channels, rate);
    }
    if (!r) return rt::Err(r.error());  // the stream is released here
    return std::unique_ptr<LoopbackStream>(std::move(stream));
  }

 private:
  std::shared_ptr<PulseConnection> c_;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::string server) : server_(std::move(server)) {}
  rt::Result<std::unique_ptr<AudioSession>> connect() override {
    auto c = PulseConnection::open(server_);
    if (!c) return rt::Err(c.error());
    return std::unique_ptr<AudioSession>(std::make_unique<PulseSession>(std::move(*c)));
  }

 private:
  std::string server_;
};

}  // namespace

std::shared_ptr<AudioBackend> pulse_audio_backend(std::string server) {
  return std::make_shared<PulseBackend>(std::move(server));
}

}  // namespace zq_sound
