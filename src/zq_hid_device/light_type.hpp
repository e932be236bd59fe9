#pragma once
// A device's light mode: whether its lighting follows the host's music or a display.
// A record of the device interfaces (namespace zq_dev_api, as they are).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zq_dev_api {

class LightType {
 public:
  enum class Kind : std::uint8_t { Music1, Music2, Screen, Other };
  constexpr LightType(Kind k = Kind::Other, std::uint64_t display = 0)
      : kind_(k), display_(display) {}  // NOLINT
  static constexpr LightType screen(std::uint64_t display) { return {Kind::Screen, display}; }

  Kind kind() const { return kind_; }
  // The display index of Screen; 0 otherwise.
  std::uint64_t display() const { return kind_ == Kind::Screen ? display_ : 0; }

  friend bool operator==(const LightType& a, const LightType& b) {
    return a.kind_ == b.kind_ && a.display() == b.display();
  }

 private:
  Kind kind_;
  std::uint64_t display_;
};

// The light types of the keyboard and the mouse behind a receiver.
using LightPair = std::pair<std::optional<LightType>, std::optional<LightType>>;

// "Music1", "Music2", "Screen(3)", "Other".
std::string debug(const LightType& t);
// "(Some(Music1), None)".
std::string debug(const LightPair& pair);

}  // namespace zq_dev_api
