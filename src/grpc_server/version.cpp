/*
 * Turns the two version constants into one process-wide record, built once on first use and then
 * shared read-only.
 */
#include "grpc_server/version.hpp"

namespace grpc_server {

std::pair<std::string, std::string> init_version_record() { return {kVersion, kBuildTime}; }

const VersionRecord& version_record() {
  static const VersionRecord rec = [] {
    auto [v, b] = init_version_record();
    return VersionRecord{std::move(v), std::move(b)};
  }();
  return rec;
}

}  // namespace grpc_server
