#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace support {

// What failed, on what, and why: enough for one line of diagnosis.
struct Error {
  std::string operation;  // what failed, e.g. "create directory"
  // What it failed on; absent when nothing names a path. A present but empty path shows as "".
  std::optional<std::filesystem::path> path;
  std::error_code code;  // why, as the operating system reported it
  std::string reason;    // why, when no system code fits; replaces the code's message
};

// The code for an error number the system reports (errno on POSIX, GetLastError on Windows).
inline std::error_code os_error(int value) {
  return {value, std::system_category()};
}

// One line, e.g. "create directory /tmp/x: Permission denied (os error 13, category system)";
// control characters and invalid UTF-8 in the path or reason are escaped.
std::string describe(const Error& error);

// Only the why of describe: "Permission denied (os error 13, category system)", or the
// reason; escaped the same way.
std::string describe_reason(const Error& error);

// The operating system's own text for a system_category code, on one line. On Windows it comes
// from FormatMessageW; its "%1", which such texts give the file they are about ("%1 is not a
// valid Win32 application."), becomes subject when one is given, and every other insert is left
// as it is, never formatted with arguments nobody passed.
std::string system_message(int code, std::string_view subject = {});

// The system's own code for a C runtime (generic category) code, so that every message carries
// the system's text: on Windows the Win32 error that stands for it (ENOENT as
// ERROR_FILE_NOT_FOUND), where there is one. Any other code, and every code on POSIX, comes back
// as it is.
std::error_code system_equivalent(std::error_code code);

// Why, for a message that shows no number of its own: the code's text, and on Windows, where
// the system's text alone does not identify an error, its number ("... (error 5)").
std::string code_reason(const std::error_code& code);

// Either a value or the Error that prevented it.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The result of a step that yields nothing but may fail.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace support
