#include "kivo/alarm_body.h"

#include <optional>

#include "kivo/failure.h"
#include "kivo/file_io.h"
#include "kivo/mangled_path.h"
#include "kivo/process_inputs.h"
#include "kivo/quoted_value.h"
#include "support/text.h"

namespace kivo {
namespace {

struct SourceName {
  std::string operator()(const StandardInputBody&) const { return "body from standard input"; }
  std::string operator()(const MessageFileBody& file) const {
    return "body from message file " + quoted_value(support::path_to_text(file.path));
  }
  std::string operator()(const ArgumentBody&) const { return "body argument"; }
};

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 sequence at the front of text and removes it; nullopt for a byte that
// does not start a valid sequence.
std::optional<char32_t> take_code_point(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text.front());
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  }
  // Sequence length, payload bits of the lead byte, and the smallest value that needs this
  // length (anything below is an overlong form).
  struct Form {
    int length;
    unsigned char lead_mask;
    char32_t smallest;
  };
  Form form{};
  if ((lead & 0xE0) == 0xC0) {
    form = {2, 0x1F, 0x80};
  } else if ((lead & 0xF0) == 0xE0) {
    form = {3, 0x0F, 0x800};
  } else if ((lead & 0xF8) == 0xF0) {
    form = {4, 0x07, 0x10000};
  } else {
    return std::nullopt;
  }
  const int length = form.length;
  char32_t value = lead & form.lead_mask;
  if (text.size() < static_cast<std::size_t>(length)) {
    return std::nullopt;
  }
  for (int i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if ((byte & 0xC0) != 0x80) {
      return std::nullopt;
    }
    value = (value << 6) | (byte & 0x3F);
  }
  if (value < form.smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(length));
  return value;
}

bool is_blank(std::string_view text) {
  while (!text.empty()) {
    const std::optional<char32_t> c = take_code_point(text);
    if (!c || !is_unicode_white_space(*c)) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void reject(const BodySource& source, const std::string& why) {
  throw Failure(FailureKind::invalid_value, std::visit(SourceName{}, source) + " " + why);
}

std::string read_message_file(const MessageFileBody& file, std::size_t max_bytes) {
  if (file.path.empty()) {
    throw Failure(FailureKind::invalid_value, "message file path is empty");
  }
  const auto cannot_read = [&](const std::string& why) {
    return Failure(
        FailureKind::invalid_value,
        "cannot read message file " + quoted_value(support::path_to_text(file.path)) + ": " + why);
  };
  try {
    return read_file_prefix(file.path, max_bytes);
  } catch (const IoError& error) {
    throw cannot_read(error.what());
  }
}

}  // namespace

void validate_body(std::string_view body, const BodySource& source) {
  if (body.empty()) {
    reject(source, "is empty; give the reminder text");
  }
  if (body.size() > kMaxBodyBytes) {
    reject(source, "is larger than " + std::to_string(kMaxBodyBytes) + " bytes");
  }
  if (is_blank(body)) {
    reject(source, quoted_value(body) + " is only whitespace; give the reminder text");
  }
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
    try {
      body = read_standard_input(kReadLimit);
    } catch (const IoError& error) {
      throw Failure(FailureKind::invalid_value,
                    std::string("cannot read the body from standard input: ") + error.what());
    }
  }
  validate_body(body, source);
  return body;
}

}  // namespace kivo
