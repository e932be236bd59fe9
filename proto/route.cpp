#include "proto/route.hpp"

namespace proto {

const MethodInfo* route_request(std::string_view target) noexcept {
  const auto q = target.find('?');
  const std::string_view path = q == std::string_view::npos ? target : target.substr(0, q);
  if (!path.starts_with(kServicePrefix)) return nullptr;
  // Exact, case-sensitive match on the whole path: no prefixes, no trailing '/'.
  for (const auto& m : kMethods) {
    if (m.path == path) return &m;
  }
  return nullptr;
}

}  // namespace proto
