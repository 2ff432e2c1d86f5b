#include "kivo/quoted_value.h"

#include <cstddef>

#include "support/text.h"

namespace kivo {
namespace {

constexpr std::size_t kMaxShownBytes = 200;
// The longest UTF-8 sequence has three bytes after its lead.
constexpr std::size_t kMaxContinuationBytes = 3;

bool is_utf8_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string quoted_value(std::string_view value) {
  std::size_t shown = value.size();
  if (shown > kMaxShownBytes) {
    shown = kMaxShownBytes;
    // Never cut a UTF-8 sequence in half.
    for (std::size_t back = 0; back < kMaxContinuationBytes && shown > 0 &&
                               is_utf8_continuation(static_cast<unsigned char>(value[shown]));
         ++back)
      --shown;
  }
  std::string out = "\"";
  std::string_view rest = value.substr(0, shown);
  // printable leaves quotes alone; escaping them is this quoting's own part.
  for (;;) {
    const std::size_t quote = rest.find('"');
    out += support::printable(rest.substr(0, quote));
    if (quote == std::string_view::npos)
      break;
    out += "\\\"";
    rest.remove_prefix(quote + 1);
  }
  out += '"';
  if (shown < value.size())
    out += "... (" + std::to_string(value.size()) + " bytes)";
  return out;
}

}  // namespace kivo
