#include "zq_hid_device/light_type.hpp"

#include "rt/debug.hpp"

namespace zq_dev_api {

std::string debug(const LightType& t) {
  switch (t.kind()) {
    case LightType::Kind::Music1: return "Music1";
    case LightType::Kind::Music2: return "Music2";
    case LightType::Kind::Screen: return "Screen(" + std::to_string(t.display()) + ")";
    case LightType::Kind::Other: break;
  }
  return "Other";
}

std::string debug(const LightPair& pair) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on the chain of `+`.
  std::string out = "(";
  out += rt::debug(pair.first);
  out += ", ";
  out += rt::debug(pair.second);
  out += ")";
  return out;
}

}  // namespace zq_dev_api
