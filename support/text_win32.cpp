#include "support/handle_win32.h"
#include "support/text.h"
#include "support/wide_text_win32.h"

namespace support {

extern const bool kTextHoldsSurrogates = true;

std::wstring win32::widen_lossless(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  std::size_t run = 0;  // where the bytes not yet converted start
  const auto flush = [&](std::size_t end) {
    wide += widen(decode_utf8_lossy(text.substr(run, end - run)));
  };
  for (std::size_t i = 0; i + 2 < text.size();) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF && byte(i + 2) >= 0x80 &&
        byte(i + 2) <= 0xBF) {
      flush(i);
      wide += static_cast<wchar_t>(0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F));
      i += 3;
      run = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  return wide;
}

// Paths keep an unpaired surrogate through text: the file they name is the same one.
std::string path_to_text(const std::filesystem::path& path) {
  return win32::narrow_lossless(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return win32::widen_lossless(text);
}

bool same_system_name(std::string_view a, std::string_view b) {
  return win32::compare_ignoring_case(win32::widen_lossless(a), win32::widen_lossless(b)) == 0;
}

}  // namespace support
