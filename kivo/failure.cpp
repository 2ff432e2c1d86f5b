/*
 * Words a failed OS step: a reason already given wins over the code's text, and a step without a
 * path goes straight from operation to colon.
 */
#include "kivo/failure.h"

#include "kivo/quoted_value.h"
#include "support/error.h"
#include "support/text.h"

namespace kivo {

std::string io_text(const support::Error& error) {
  std::string reason = !error.reason.empty() ? error.reason : support::code_reason(error.code);
  if (error.operation.empty())
    return reason;
  std::string line = error.operation;
  if (error.path)
    line += " " + quoted_value(support::path_to_text(*error.path));
  return line + ": " + reason;
}

}  // namespace kivo
