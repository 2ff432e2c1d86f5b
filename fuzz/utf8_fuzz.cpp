// Lossy UTF-8 decoding against a reference built from the definitions alone: the scalar values,
// their encodings, and "a maximal subpart is the longest prefix of a well-formed sequence"
// (Unicode, chapter 3, U+FFFD substitution of maximal subparts). No lead-byte table here.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/byte_buffer.h"
#include "support/text.h"

namespace {

// One encoded code point, its bytes from the top down, and its length in the lowest byte: in
// the order of the bytes, as UTF-8 keeps code point order.
using Packed = std::uint64_t;

Packed pack(std::string_view bytes) {
  Packed packed = 0;
  for (std::size_t i = 0; i < 4; ++i)
    packed = (packed << 8) | (i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0);
  return (packed << 8) | bytes.size();
}

std::string encode(std::uint32_t point) {
  std::string bytes;
  if (point < 0x80) {
    bytes += static_cast<char>(point);
    return bytes;
  }
  const int length = point < 0x800 ? 2 : point < 0x10000 ? 3 : 4;
  const unsigned lead_marks[] = {0, 0, 0xC0, 0xE0, 0xF0};
  bytes += static_cast<char>(lead_marks[length] | (point >> (6 * (length - 1))));
  for (int k = length - 2; k >= 0; --k)
    bytes += static_cast<char>(0x80 | ((point >> (6 * k)) & 0x3F));
  return bytes;
}

// Every well-formed sequence: one for each scalar value (no surrogates, none past U+10FFFF).
const std::vector<Packed>& well_formed() {
  static const std::vector<Packed> all = [] {
    std::vector<Packed> packed;
    for (std::uint32_t point = 0; point <= 0x10FFFF; ++point)
      if (point < 0xD800 || point > 0xDFFF)
        packed.push_back(pack(encode(point)));
    std::ranges::sort(packed);
    return packed;
  }();
  return all;
}

// Whether bytes start some well-formed sequence (or are one). A shorter sequence in the range
// is the bytes up to a NUL, and no longer one can start with it.
bool starts_a_sequence(std::string_view bytes) {
  const Packed low = pack(bytes) & ~Packed{0xFF};
  const Packed span = Packed{1} << (8 * (5 - bytes.size()));
  const auto found = std::ranges::lower_bound(well_formed(), low);
  return found != well_formed().end() && *found < low + span && (*found & 0xFF) >= bytes.size();
}

bool is_sequence(std::string_view bytes) {
  return std::ranges::binary_search(well_formed(), pack(bytes));
}

struct Decoded {
  std::string text;
  bool valid = true;
};

Decoded reference(std::string_view bytes) {
  Decoded decoded;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t longest = 0;
    while (longest < 4 && at + longest < bytes.size() &&
           starts_a_sequence(bytes.substr(at, longest + 1)))
      ++longest;
    if (longest > 0 && is_sequence(bytes.substr(at, longest))) {
      decoded.text += bytes.substr(at, longest);
    } else {
      decoded.text += "\xEF\xBF\xBD";
      decoded.valid = false;
    }
    at += std::max<std::size_t>(longest, 1);
  }
  return decoded;
}

void expect(bool holds, const char* what, std::string_view input, std::string_view got,
            std::string_view wanted) {
  if (holds)
    return;
  (void)std::fprintf(stderr, "MISMATCH: %s\n  input:    %s\n  got:      %s\n  expected: %s\n", what,
                     support::printable(input).c_str(), support::printable(got).c_str(),
                     support::printable(wanted).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Decoded wanted = reference(input);
  const std::string viewed = support::decode_utf8_lossy(input);
  expect(viewed == wanted.text, "decode_utf8_lossy(string_view)", input, viewed, wanted.text);
  const std::string moved = support::decode_utf8_lossy(std::string(input));
  expect(moved == wanted.text, "decode_utf8_lossy(string&&)", input, moved, wanted.text);
  support::ByteBuffer buffer(input.size() + 1);
  expect(buffer.append(input), "ByteBuffer::append", input, "", "");
  const support::ByteBuffer decoded = support::decode_utf8_lossy(std::move(buffer));
  expect(decoded.view() == wanted.text, "decode_utf8_lossy(ByteBuffer&&)", input, decoded.view(),
         wanted.text);
  expect(support::is_valid_utf8(input) == wanted.valid, "is_valid_utf8", input,
         support::is_valid_utf8(input) ? "valid" : "invalid", wanted.valid ? "valid" : "invalid");
  return 0;
}
