#include "kivo/quoted_value.h"

#include <cstddef>

#include "support/text.h"

namespace kivo {
namespace {

constexpr std::size_t kMaxShownBytes = 200;

}  // namespace

std::string quoted_value(std::string_view value) {
  // Never cut a UTF-8 sequence in half.
  const std::size_t shown = support::utf8_cut(value, kMaxShownBytes);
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
