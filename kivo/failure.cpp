#include "kivo/failure.h"

#include <system_error>

#include "kivo/quoted_value.h"
#include "support/text.h"

namespace kivo {

std::string io_text(const support::Error& error) {
  std::string reason = !error.reason.empty() ? error.reason : error.code.message();
#ifdef _WIN32
  // The system's text alone does not identify a Windows error; its number does.
  if (error.reason.empty() && error.code.category() == std::system_category()) {
    reason += " (error " + std::to_string(error.code.value()) + ")";
  }
#endif
  if (error.operation.empty()) {
    return reason;
  }
  std::string line = error.operation;
  if (error.path) {
    line += " " + quoted_value(support::path_to_text(*error.path));
  }
  return line + ": " + reason;
}

}  // namespace kivo
