#include "kivo/quoted_value.h"

#include <array>
#include <cstddef>

namespace kivo {
namespace {

constexpr std::size_t kMaxShownBytes = 200;

bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

void append_escaped(std::string& out, unsigned char byte) {
  constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (byte < 0x20 || byte == 0x7F) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
    return;
  }
  out += static_cast<char>(byte);
}

}  // namespace

std::string quoted_value(std::string_view value) {
  std::size_t shown = value.size();
  if (shown > kMaxShownBytes) {
    shown = kMaxShownBytes;
    // Never cut a UTF-8 sequence in half.
    while (shown > 0 && is_utf8_continuation(static_cast<unsigned char>(value[shown]))) {
      --shown;
    }
  }
  std::string out = "\"";
  for (char c : value.substr(0, shown)) {
    append_escaped(out, static_cast<unsigned char>(c));
  }
  out += '"';
  if (shown < value.size()) {
    out += "... (" + std::to_string(value.size()) + " bytes)";
  }
  return out;
}

}  // namespace kivo
