#pragma once
// The service's version record: two constant texts, built once at the first getVersion.
#include <string>
#include <utility>

namespace grpc_server {

inline constexpr const char* kVersion = "164";
inline constexpr const char* kBuildTime = "1709543274263";  // milliseconds since the Unix epoch

struct VersionRecord {
  std::string version;
  std::string build_time;
};

std::pair<std::string, std::string> init_version_record();
// The process-wide record; concurrent first calls wait for the one build.
const VersionRecord& version_record();

}  // namespace grpc_server
