/*
 * Writes lines to standard output and, while a capture exists, also copies them into a
 * process-wide list. One mutex covers both, so captured order matches printed order.
 */
#include "rt/println.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>

namespace rt {
namespace {
std::mutex g_out_lock;
std::vector<std::string>* g_capture = nullptr;  // guarded by g_out_lock
}  // namespace

void println(std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf += '\n';
  std::lock_guard lock(g_out_lock);
  if (g_capture) g_capture->emplace_back(line);
  const char* p = buf.data();
  std::size_t left = buf.size();
  // write may take only part of the buffer; the lock stays held until the rest is out.
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failed diagnostic
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

LineCapture::LineCapture() {
  std::lock_guard lock(g_out_lock);
  g_capture = new std::vector<std::string>();
}

LineCapture::~LineCapture() {
  std::lock_guard lock(g_out_lock);
  delete g_capture;
  g_capture = nullptr;
}

std::vector<std::string> LineCapture::lines() const {
  std::lock_guard lock(g_out_lock);
  return g_capture ? *g_capture : std::vector<std::string>{};
}

bool LineCapture::contains(std::string_view line) const {
  // lines() locks g_out_lock itself, so it must not be held here: the mutex is not recursive.
  auto all = lines();
  return std::find(all.begin(), all.end(), line) != all.end();
}

}  // namespace rt
