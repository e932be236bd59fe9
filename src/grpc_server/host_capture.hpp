#pragma once
// The device manager's host capture, bound to the service's capture modules: sound capture
// (zq_sound), screen sampling (zq_screen) and the microphone (mircophone).
#include <memory>

#include "zq_dev_manger/host_capture.hpp"

namespace grpc_server {

std::shared_ptr<zq_dev_manger::HostCapture> service_host_capture();

}  // namespace grpc_server
