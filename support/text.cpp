#include "support/text.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <locale>
#include <new>
#include <optional>
#include <sstream>
#include <utility>

namespace support {
namespace {

// What a lead byte starts: the sequence length (0: never valid) and the range its second byte
// must fall in. Later bytes are always 80-BF. From the table of well-formed byte sequences.
struct Lead {
  std::uint8_t length;
  std::uint8_t second_min;
  std::uint8_t second_max;
};

constexpr std::array<Lead, 256> make_leads() {
  std::array<Lead, 256> leads{};
  const auto fill = [&](int first, int last, Lead lead) {
    for (int b = first; b <= last; ++b)
      leads[static_cast<std::size_t>(b)] = lead;
  };
  fill(0x00, 0x7F, {1, 0, 0});
  fill(0xC2, 0xDF, {2, 0x80, 0xBF});
  fill(0xE0, 0xE0, {3, 0xA0, 0xBF});
  fill(0xE1, 0xEC, {3, 0x80, 0xBF});
  fill(0xED, 0xED, {3, 0x80, 0x9F});
  fill(0xEE, 0xEF, {3, 0x80, 0xBF});
  fill(0xF0, 0xF0, {4, 0x90, 0xBF});
  fill(0xF1, 0xF3, {4, 0x80, 0xBF});
  fill(0xF4, 0xF4, {4, 0x80, 0x8F});
  return leads;
}

constexpr std::array<Lead, 256> kLeads = make_leads();

constexpr bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// Advances i past a run of ASCII, eight bytes at a time.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if ((word & kHighBits) != 0)
      break;
  }
  while (i < n && p[i] < 0x80)
    ++i;
  return i;
}

// What one step of decoding finds at a byte: a well-formed sequence, or the maximal subpart of
// an ill-formed one (the lead plus every following byte that still fits, at least one byte),
// which stands for one U+FFFD. The one UTF-8 decoder; code_point reads a well-formed one's value.
struct Sequence {
  std::size_t length;
  bool valid;
};

// Inline: the decoding loops lose a quarter of their speed on non-ASCII text to the call.
inline Sequence sequence_at(const unsigned char* p, std::size_t i, std::size_t n) {
  const Lead lead = kLeads[p[i]];
  std::size_t fit = 1;
  if (lead.length > 1 && i + 1 < n && p[i + 1] >= lead.second_min && p[i + 1] <= lead.second_max) {
    fit = 2;
    while (fit < lead.length && i + fit < n && is_continuation(p[i + fit]))
      ++fit;
  }
  return {fit, fit == lead.length};
}

// The value of the well-formed sequence of `length` bytes at p: the lead keeps 7, 5, 4 or 3 bits
// as the sequence is 1 to 4 bytes long, each later byte 6.
char32_t code_point(const unsigned char* p, std::size_t length) {
  char32_t point = p[0] & (length == 1 ? 0x7Fu : 0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k)
    point = (point << 6) | (p[k] & 0x3Fu);
  return point;
}

// The unit an unpaired surrogate was, where text holds it in path_to_text's form on Windows (ED
// A0-BF 80-BF, never valid UTF-8); nullopt anywhere else.
std::optional<char16_t> surrogate_at(const unsigned char* p, std::size_t i, std::size_t n) {
  if (p[i] != 0xED || i + 2 >= n || p[i + 1] < 0xA0 || p[i + 1] > 0xBF ||
      !is_continuation(p[i + 2]))
    return std::nullopt;
  return static_cast<char16_t>(0xD000 | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
}

// Decodes into out, which has append(std::string_view).
template <typename Out>
void decode_into(std::string_view bytes, Out& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t valid_from = 0;  // start of the valid run not yet copied
  std::size_t i = 0;
  while (i < n) {
    i = skip_ascii(p, i, n);
    if (i == n)
      break;
    const Sequence sequence = sequence_at(p, i, n);
    if (sequence.valid) {
      i += sequence.length;
      continue;
    }
    if (i > valid_from)
      out.append(bytes.substr(valid_from, i - valid_from));
    out.append(kReplacementCharacter);
    i += sequence.length;  // the byte that didn't fit starts the next round
    valid_from = i;
  }
  out.append(bytes.substr(valid_from));
}

// A ByteBuffer that runs out of memory fails as a std::string would.
struct BufferOut {
  ByteBuffer& buffer;
  void append(std::string_view bytes) {
    if (!buffer.append(bytes))
      throw std::bad_alloc();
  }
};

}  // namespace

void append_utf8(std::string& text, char32_t point) {
  if (point < 0x80) {
    text += static_cast<char>(point);
  } else if (point < 0x800) {
    text += static_cast<char>(0xC0 | (point >> 6));
    text += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    text += static_cast<char>(0xE0 | (point >> 12));
    text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (point >> 18));
    text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (point & 0x3F));
  }
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Exact for valid input; each replacement grows it by at most two bytes, amortised.
  out.reserve(bytes.size());
  decode_into(bytes, out);
  return out;
}

std::string decode_utf8_lossy(std::string&& bytes) {
  if (is_valid_utf8(bytes))
    return std::move(bytes);
  return decode_utf8_lossy(std::string_view(bytes));
}

ByteBuffer decode_utf8_lossy(ByteBuffer&& bytes) {
  if (is_valid_utf8(bytes))
    return std::move(bytes);
  return decode_utf8_lossy_buffer(bytes);
}

ByteBuffer decode_utf8_lossy_buffer(std::string_view bytes) {
  // Valid input is as long as its text; each replacement adds at most two bytes.
  ByteBuffer text(bytes.size() + bytes.size() / 2 + 1);
  BufferOut out{text};
  decode_into(bytes, out);
  return text;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = skip_ascii(p, 0, n); i < n; i = skip_ascii(p, i, n)) {
    const Sequence sequence = sequence_at(p, i, n);
    if (!sequence.valid)
      return false;
    i += sequence.length;
  }
  return true;
}

std::size_t utf8_cut(std::string_view text, std::size_t at) {
  if (at >= text.size())
    return text.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (int back = 0; back < 3 && at > 0 && is_continuation(p[at]); ++back)
    --at;
  return at;
}

std::u32string code_points(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::u32string points;
  points.reserve(n);
  for (std::size_t i = 0; i < n;) {
    if (const std::optional<char16_t> unit = surrogate_at(p, i, n)) {
      points += *unit;
      i += 3;
      continue;
    }
    const Sequence sequence = sequence_at(p, i, n);
    points += sequence.valid ? code_point(p + i, sequence.length) : U'\uFFFD';
    i += sequence.length;
  }
  return points;
}

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string utc_text(std::chrono::sys_seconds time) {
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{time - day};
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                      static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
  return text;
}

std::string fixed_decimals(double value, int decimals) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(decimals) << value;
  return text.str();
}

std::string json_string_content(std::string_view text) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      case '\b':
        escaped += "\\b";
        break;
      case '\f':
        escaped += "\\f";
        break;
      default:
        if (const auto byte = static_cast<unsigned char>(c); byte < 0x20) {
          escaped += "\\u00";
          escaped += kHexDigits[byte >> 4];
          escaped += kHexDigits[byte & 0xF];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string printable(std::string_view bytes) {
  constexpr std::string_view kHexDigits = "0123456789abcdef";
  constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::string out;
  out.reserve(n);
  const auto escape_byte = [&](unsigned char b) {
    switch (b) {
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
        out += "\\x";
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0xF];
    }
  };
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7F)
        escape_byte(b);
      else
        out += static_cast<char>(b);
      ++i;
      continue;
    }
    // What path_to_text makes of a surrogate alone: said as the unit it was.
    if (const std::optional<char16_t> unit = surrogate_at(p, i, n); unit && kTextHoldsSurrogates) {
      out += "\\u";
      for (const int shift : {12, 8, 4, 0})
        out += kUpperHexDigits[(*unit >> shift) & 0xF];
      i += 3;
      continue;
    }
    const Sequence sequence = sequence_at(p, i, n);
    // C1 controls (U+0080-U+009F, C2 80-C2 9F) steer terminals just as C0 ones do.
    const bool c1_control = sequence.valid && b == 0xC2 && p[i + 1] <= 0x9F;
    if (!sequence.valid || c1_control) {
      const std::size_t count = c1_control ? 2 : 1;
      for (std::size_t k = 0; k < count; ++k)
        escape_byte(p[i + k]);
      i += count;
      continue;
    }
    out.append(bytes.substr(i, sequence.length));
    i += sequence.length;
  }
  return out;
}

}  // namespace support
