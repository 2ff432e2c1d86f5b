#include "support/error.h"

#include "support/text.h"

namespace support {

std::string describe(const Error& error) {
  std::string line = error.operation;
  if (error.path) {
    // Never throws, even for a Windows path holding an unpaired surrogate.
    line += ' ';
    line += error.path->empty() ? std::string("\"\"") : printable(path_to_text(*error.path));
  }
  std::string message = error.reason;
  if (message.empty() && error.code) {
    message = error.code.category() == std::system_category() ? system_message(error.code.value())
                                                              : error.code.message();
  }
  if (!message.empty()) {
    line += ": ";
    line += printable(message);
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
