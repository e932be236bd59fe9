/*
 * Renders light modes as text, adding the display index for Screen alone; a pair hands its halves
 * to rt::debug.
 */
#include "zq_hid_device/light_type.hpp"

#include "rt/debug.hpp"

namespace zq_dev_api {

std::string debug(const LightType& t) {
  switch (t.kind()) {
    case LightType::Kind::Music1: return "Music1";
    case LightType::Kind::Music2: return "Music2";
    case LightType::Kind::Screen: return "Screen(" + std::to_string(t.display()) + ")";
    // Leaves the switch for the shared return below.
    case LightType::Kind::Other: break;
  }
  return "Other";
}

std::string debug(const LightPair& pair) {
  return "(" + rt::debug(pair.first) + ", " + rt::debug(pair.second) + ")";
}

}  // namespace zq_dev_api
