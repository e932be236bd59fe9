#pragma once
// Diagnostic lines on standard output. Each line goes out whole in one write, under a leaf lock,
// so lines of concurrent tasks never interleave.
#include <string>
#include <string_view>
#include <vector>

namespace rt {

void println(std::string_view line);

// Tests capture the lines a piece of code prints; the sink sees each line without its '\n'.
// Only one capture at a time; lines still go to standard output too.
class LineCapture {
 public:
  LineCapture();
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
};

}  // namespace rt
