/*
 * Remembers which nodes refused to open and builds the text that explains it. An opener's failure
 * puts a ready-made notice in a mutex-guarded map keyed by node path; a connection later takes it,
 * which marks it told but keeps the entry. The entry goes when the node opens or drops out of a
 * listing, so a later refusal is explained afresh.
 */
#include "zq_hid_device/node_access.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

namespace zq_hid_device {

namespace {

struct Denial {
  std::string notice;
  bool told = false;
};

// A leaf lock: taken by openers under the HID library lock and by connections without it.
struct Registry {
  std::mutex mu;
  std::map<std::string, Denial> denied;  // by node path
};

// Never destroyed, so threads still running during static destruction can lock it.
Registry& registry() {
  static Registry* r = new Registry;  // lives until the process ends
  return *r;
}

std::string user_name(uid_t uid) {
  passwd pw{}, *found = nullptr;
  std::vector<char> buf(4096);
  // The found name points into buf, so it is copied out on return. A failed lookup and an unknown
  // id both fall back to the number.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(uid);
}

std::string group_name(gid_t gid) {
  group gr{}, *found = nullptr;
  std::vector<char> buf(4096);
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    return found->gr_name;
  return std::to_string(gid);
}

// "crw-rw----", as ls shows it.
std::string mode_text(mode_t m) {
  std::string s = S_ISCHR(m) ? "c" : S_ISDIR(m) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  // The mask starts at owner-read and moves right one bit per letter: 0660 gives "rw-rw----".
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) != 0 ? rwx[i] : '-';
  return s;
}

}  // namespace

bool is_access_denied(int error_number) { return error_number == EACCES || error_number == EPERM; }

std::string access_notice(const std::string& node, std::optional<std::uint16_t> vendor_id,
                          std::optional<std::uint16_t> product_id) {
  std::string rule = "SUBSYSTEM==\"hidraw\"";
  // Without both ids the rule keeps no KERNELS match and covers every hidraw node. Ids 0x1234 and
  // 0xAB give "*:1234:00AB.*".
  if (vendor_id && product_id) {
    char kernels[48];
    // The HID device above the node is named bus:VENDOR:PRODUCT.instance.
    std::snprintf(kernels, sizeof kernels, ", KERNELS==\"*:%04X:%04X.*\"", *vendor_id, *product_id);
    rule += kernels;
  }
  rule += ", TAG+=\"uaccess\"";
  const std::string udev =
      "a udev rule such as " + rule +
      " in /etc/udev/rules.d/70-keyboards.rules, then run udevadm control --reload && udevadm trigger";

  struct stat st {};
  if (::stat(node.c_str(), &st) != 0)
    return "no permission to open " + node + ": give this user access with " + udev;
  const std::string owner = user_name(st.st_uid), group = group_name(st.st_gid);
  std::string text = "no permission to open " + node + " (" + mode_text(st.st_mode) + " " + owner +
                     " " + group + "): ";
  // The group is suggested only if it can both read and write and is not root's: mode 0660 with
  // group input qualifies, mode 0640 does not.
  if (st.st_gid != 0 && (st.st_mode & 060) == 060)
    return text + "add this user to group " + group +
           ", which owns the node, or give it access with " + udev;
  return text + "give this user access with " + udev;
}

void note_open_denied(const std::string& node, std::span<const HidDeviceInfo> listing) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    // A repeated denial keeps the first entry and its told flag, so retries do not bring the
    // notice back.
    if (r.denied.count(node) != 0) return;
  }
  std::optional<std::uint16_t> vid, pid;
  for (const auto& e : listing)
    if (e.path == node) {
      vid = e.vendor_id;
      pid = e.product_id;
      break;
    }
  // Reads the node and the user database, once per denied node, outside the registry lock.
  std::string notice = access_notice(node, vid, pid);
  std::lock_guard lock(r.mu);
  // The lock was released meanwhile; if another thread has added the node, emplace leaves that
  // entry as it is.
  r.denied.emplace(node, Denial{std::move(notice), false});
}

void note_opened(const std::string& node) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.denied.erase(node);
}

void forget_absent_nodes(std::span<const HidDeviceInfo> listing) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // An empty listing clears every entry.
  std::erase_if(r.denied, [&](const auto& d) {
    for (const auto& e : listing)
      if (e.path == d.first) return false;
    return true;
  });
}

std::optional<std::string> take_access_notice(const std::string& node) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.denied.find(node);
  if (it == r.denied.end()) return std::nullopt;
  if (it->second.told) return std::string();
  // Set under the same lock as the test above, so two connections cannot both receive the text.
  it->second.told = true;
  return it->second.notice;
}

bool access_denial_told(const std::string& node) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.denied.find(node);
  return it != r.denied.end() && it->second.told;
}

}  // namespace zq_hid_device
