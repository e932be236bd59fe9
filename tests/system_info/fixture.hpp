/*
 * Lets a test stage the files and volume sizes that a collector will see. The test writes files
 * below a private root, fills the volume table, and hands the result of options() to the code
 * under test. The table is shared with that callback under its mutex, so later edits still reach
 * it.
 */
#pragma once
// A fake /proc + /sys tree in a fresh temp folder, and a fake statvfs table.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "system_info/system_info.hpp"

namespace system_info::fake {

class FakeRoot {
 public:
  FakeRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sysinfo-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl, so root_ can only be taken from it afterwards.
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = tmpl;
  }
  ~FakeRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }

  void write(const std::string& rel, const std::string& text) {
    // rel must not begin with a slash: joining root_ with an absolute path yields that path alone,
    // outside the temp folder.
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
  }
  void remove(const std::string& rel) { std::filesystem::remove_all(root_ / rel); }

  // Fake statvfs: mount point -> size; a missing entry fails. Records every mount point asked.
  struct Volumes {
    std::mutex m;
    std::map<std::string, VolumeSpace> table;
    std::set<std::string> asked;
  };
  std::shared_ptr<Volumes> volumes = std::make_shared<Volumes>();

  CollectorOptions options() const {
    // Captured by value, so the callback keeps the table alive even after the fixture is gone.
    auto v = volumes;
    return CollectorOptions{root_, [v](const std::string& mp) -> std::optional<VolumeSpace> {
                              std::lock_guard l(v->m);
                              v->asked.insert(mp);
                              auto it = v->table.find(mp);
                              if (it == v->table.end()) return std::nullopt;
                              return it->second;
                            }};
  }

 private:
  std::filesystem::path root_;
};

}  // namespace system_info::fake
