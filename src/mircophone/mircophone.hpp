#pragma once
// The default microphone's mute switch. Every operation is synchronous and BLOCKS its calling
// thread while it talks to the sound server (bounded by CaptureEndpoint::kDeadline per call): on a
// runtime worker, call the *_call forms, which run them on the blocking pool. Operations are
// serialised inside the process, so a toggle's read and write stay together.
#include <string>

#include "mircophone/com_error.hpp"
#include "rt/runtime.hpp"

namespace mircophone {

// `server` empty: the default sound server.
ComResult<void> mute_microphone(const std::string& server = {});
ComResult<void> unmute_microphone(const std::string& server = {});
ComResult<bool> get_microphone_mute(const std::string& server = {});
// Reads the state, prints "当前 麦克风 是否 静音   ;:::::;;    " and the state read, sets the opposite.
ComResult<void> toggle_microphone_mute(const std::string& server = {});

// Reply contents of the microphone calls (blocking): the MsgRes text (empty on success, else the
// error's text), and the MicrophoneMuteRes fields (is_mute false whenever err is set).
std::string mute_microphone_msg(bool need_mute, const std::string& server = {});
std::string toggle_microphone_mute_msg(const std::string& server = {});
struct MicrophoneMuteReply {
  bool is_mute = false;
  std::string err;
};
MicrophoneMuteReply get_microphone_mute_reply(const std::string& server = {});

// The same on the blocking pool, for the gRPC handlers (they resume on their own executor).
rt::Task<std::string> mute_microphone_call(bool need_mute);
rt::Task<std::string> toggle_microphone_mute_call();
rt::Task<MicrophoneMuteReply> get_microphone_mute_call();

}  // namespace mircophone
