#include "mircophone/mircophone.hpp"

#include <mutex>
#include <type_traits>

#include "mircophone/capture_endpoint.hpp"
#include "rt/async_mutex.hpp"
#include "rt/println.hpp"

namespace mircophone {

namespace {
// Keeps each operation whole against the others of this process: two toggles at once (the
// microphone key and a page) then flip twice instead of both writing the same state.
std::mutex g_mic_lock;

template <class F>
auto with_endpoint(const std::string& server, F f)
    -> decltype(f(std::declval<CaptureEndpoint&>())) {
  std::lock_guard l(g_mic_lock);
  auto ep = CaptureEndpoint::open_default(server);
  DRIVER_TRY(ep);
  return f(*ep.value());
}
}  // namespace

ComResult<void> mute_microphone(const std::string& server) {
  return with_endpoint(server, [](CaptureEndpoint& ep) { return ep.set_mute(true); });
}

ComResult<void> unmute_microphone(const std::string& server) {
  return with_endpoint(server, [](CaptureEndpoint& ep) { return ep.set_mute(false); });
}

ComResult<bool> get_microphone_mute(const std::string& server) {
  return with_endpoint(server, [](CaptureEndpoint& ep) { return ep.get_mute(); });
}

ComResult<void> toggle_microphone_mute(const std::string& server) {
  return with_endpoint(server, [](CaptureEndpoint& ep) -> ComResult<void> {
    auto muted = ep.get_mute();
    DRIVER_TRY(muted);
    rt::println(std::string("当前 麦克风 是否 静音   ;:::::;;    ") +
                (muted.value() ? "true" : "false"));
    return ep.set_mute(!muted.value());
  });
}

std::string mute_microphone_msg(bool need_mute, const std::string& server) {
  auto r = need_mute ? mute_microphone(server) : unmute_microphone(server);
  return r ? std::string() : r.error().text();
}

std::string toggle_microphone_mute_msg(const std::string& server) {
  auto r = toggle_microphone_mute(server);
  return r ? std::string() : r.error().text();
}

MicrophoneMuteReply get_microphone_mute_reply(const std::string& server) {
  auto r = get_microphone_mute(server);
  if (!r) return {false, r.error().text()};
  return {r.value(), {}};
}

namespace {
// Clients' calls take turns here before they take a thread: a flood of them waits without
// holding threads, and one whose client has left never starts.
rt::AsyncMutex& calls_turn() {
  static auto* m = new rt::AsyncMutex;  // never destroyed: calls may still run at exit
  return *m;
}

template <class F>
auto in_turn(F f) -> rt::Task<std::invoke_result_t<F&>> {
  auto lock = calls_turn().lock();
  rt::AsyncMutex::Guard turn = co_await std::move(lock);
  auto op = rt::spawn_blocking(rt::Pool::Callers, std::move(f));
  co_return co_await std::move(op);
}
}  // namespace

rt::Task<std::string> mute_microphone_call(bool need_mute) {
  auto op = in_turn([need_mute] { return mute_microphone_msg(need_mute); });
  std::string msg = co_await std::move(op);
  co_return msg;
}

rt::Task<std::string> toggle_microphone_mute_call() {
  auto op = in_turn([] { return toggle_microphone_mute_msg(); });
  std::string msg = co_await std::move(op);
  co_return msg;
}

rt::Task<MicrophoneMuteReply> get_microphone_mute_call() {
  auto op = in_turn([] { return get_microphone_mute_reply(); });
  MicrophoneMuteReply reply = co_await std::move(op);
  co_return reply;
}

}  // namespace mircophone
