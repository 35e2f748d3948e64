/*
 * Renders text in double quotes, backslash-escaping quotes, backslashes, newline and tab, and
 * other bytes below 0x20 as two-digit hex.
 */
#include "vorn/support/debug.hpp"

namespace vorn {

void render_debug(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Unsigned, so bytes above 0x7f pass through unescaped.
        if (static_cast<unsigned char>(c) < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace vorn
