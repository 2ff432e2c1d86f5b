/*
 * Fetches the reminder text from the source the request chose and refuses text that cannot serve
 * as a reminder. take_body gets the bytes from an argument, a file or standard input, then passes
 * them to validate_body, so one set of checks covers all three sources. Problems leave as a thrown
 * Failure, and nothing is trimmed or converted on the way.
 */
#include "kivo/alarm_body.h"

#include <algorithm>
#include <utility>

#include "kivo/failure.h"
#include "kivo/file_io.h"
#include "kivo/mangled_path.h"
#include "kivo/quoted_value.h"
#include "kivo/standard_input.h"
#include "support/text.h"

namespace kivo {
namespace {

// std::visit needs an overload for each alternative of BodySource, so adding a source there stops
// the build until it is named here.
struct SourceName {
  std::string operator()(const StandardInputBody&) const { return "body from standard input"; }
  std::string operator()(const MessageFileBody& file) const {
    return "body from message file " + quoted_value(support::path_to_text(file.path));
  }
  std::string operator()(const ArgumentBody&) const { return "body argument"; }
};

// U+200B, the zero width space, lies just past the 0x2000 to 0x200A range, so a body made only of
// it counts as text.
bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Invalid UTF-8 is never blank: a lone 0xFF byte passes as a body. The validity test comes first
// so that only well-formed text is split into code points.
bool is_blank(std::string_view text) {
  return support::is_valid_utf8(text) &&
         std::ranges::all_of(support::code_points(text), is_unicode_white_space);
}

[[noreturn]] void reject(const BodySource& source, const std::string& why) {
  throw Failure(FailureKind::invalid_value, std::visit(SourceName{}, source) + " " + why);
}

std::string read_message_file(const MessageFileBody& file, std::size_t max_bytes) {
  if (file.path.empty())
    throw Failure(FailureKind::invalid_value, "message file path is empty");
  const auto cannot_read = [&](const std::string& why) {
    return Failure(
        FailureKind::invalid_value,
        "cannot read message file " + quoted_value(support::path_to_text(file.path)) + ": " + why);
  };
  support::Result<std::string> bytes = read_file_prefix(file.path, max_bytes);
  if (!bytes)
    throw cannot_read(io_text(bytes.error()));
  return std::move(bytes).value();
}

}  // namespace

void validate_body(std::string_view body, const BodySource& source) {
  if (body.empty())
    reject(source, "is empty; give the reminder text");
  // Checked before is_blank, so an oversized body is neither scanned nor quoted in a message. The
  // actual size is not given because a file or standard input may have been read only in part.
  if (body.size() > kMaxBodyBytes)
    reject(source, "is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  if (is_blank(body))
    reject(source, quoted_value(body) + " is only whitespace; give the reminder text");
  if (std::holds_alternative<ArgumentBody>(source) && is_msys_mangled_path(body)) {
    reject(source, quoted_value(body) +
                       " is an MSYS-mangled path: Git Bash and other MSYS-based shells turn an "
                       "argument starting with '/' into a path under the Git installation "
                       "directory; pass such a body with --message-file <path> or on standard "
                       "input instead");
  }
}

std::string take_body(const BodySource& source) {
  // One byte over the limit is enough to know the body is too large.
  constexpr std::size_t kReadLimit = kMaxBodyBytes + 1;
  std::string body;
  if (const auto* argument = std::get_if<ArgumentBody>(&source)) {
    body = argument->text;
  } else if (const auto* file = std::get_if<MessageFileBody>(&source)) {
    body = read_message_file(*file, kReadLimit);
  } else {
    support::Result<std::string> bytes = read_standard_input(kReadLimit);
    if (!bytes) {
      throw Failure(FailureKind::invalid_value,
                    "cannot read the body from standard input: " + io_text(bytes.error()));
    }
    body = std::move(bytes).value();
  }
  validate_body(body, source);
  return body;
}

}  // namespace kivo
