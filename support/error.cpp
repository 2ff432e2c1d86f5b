#include "support/error.h"

namespace support {

std::string describe(const Error& error) {
  std::string line = error.operation;
  if (!error.path.empty()) {
    // u8string: native bytes on POSIX, UTF-8 from UTF-16 on Windows, never a throwing conversion.
    const std::u8string path = error.path.u8string();
    line += ' ';
    line.append(path.begin(), path.end());
  }
  const std::string message = !error.reason.empty() ? error.reason
                              : error.code          ? error.code.message()
                                                    : std::string();
  if (!message.empty()) {
    line += ": ";
    line += message;
  }
  if (error.code) {
    line += " (os error ";
    line += std::to_string(error.code.value());
    line += ", category ";
    line += error.code.category().name();
    line += ')';
  }
  return line;
}

}  // namespace support
