#pragma once
// Everything of driver.DriverGrpc: messages, codec, method table and routing.
#include "proto/codec.hpp"     // IWYU pragma: export
#include "proto/messages.hpp"  // IWYU pragma: export
#include "proto/route.hpp"     // IWYU pragma: export
