/*
 * Puts wrong-typed values and unparsable texts into the error wording of these tables, the first
 * by naming the kind of node found, the second by turning the parser's exception into an Err.
 */
#include "zq_usb_detect/toml_fill.hpp"

#include <sstream>

#include "rt/debug.hpp"

namespace zq_usb_detect::toml_fill {

std::string unexpected(const toml::node& v) {
  if (const auto* s = v.as_string()) return "string " + rt::debug_str(s->get());
  if (const auto* i = v.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  if (const auto* f = v.as_floating_point()) {
    return "floating point `" + rt::debug(f->get()) + "`";
  }
  if (const auto* b = v.as_boolean())
    return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (v.is_array()) return "sequence";
  return "map";  // tables and date-times
}

rt::Result<toml::table> parse_text(std::string_view text) {
  // Only a parse_error becomes an Err; another exception, such as std::bad_alloc, passes through.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << "TOML parse error at line " << e.source().begin.line << ", column "
        << e.source().begin.column << ": " << e.description();
    return rt::Err(out.str());
  }
}

}  // namespace zq_usb_detect::toml_fill
