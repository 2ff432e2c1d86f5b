#include "support/handle_win32.h"
#include "support/text.h"
#include "support/wide_text_win32.h"

namespace support {

std::string path_to_text(const std::filesystem::path& path) {
  return win32::narrow(path.native());
}

std::filesystem::path path_from_text(std::string_view text) {
  return win32::widen(text);
}

}  // namespace support
