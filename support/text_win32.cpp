#include "support/handle_win32.h"
#include "support/text.h"
#include "support/wide_text_win32.h"

namespace support {

extern const bool kTextHoldsSurrogates = true;

std::wstring win32::widen_lossless(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char32_t point : code_points(text)) {
    if (point < 0x10000) {
      wide += static_cast<wchar_t>(point);
    } else {
      wide += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
      wide += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
    }
  }
  return wide;
}

// Paths keep an unpaired surrogate through text: the file they name is the same one.
std::string path_to_text(const std::filesystem::path& path) {
  return win32::narrow_lossless(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return win32::widen_lossless(text);
}

}  // namespace support
