/*
 * Turns Windows error codes into one-line texts. system_message asks FormatMessageW for the text,
 * trims its end and lets with_first_insert put a subject into it. system_equivalent maps generic
 * codes to Win32 ones beforehand, so that describe can fetch the system's text for them.
 * code_reason works apart from both and takes its text from the code's own category.
 */
#include <windows.h>

#include <memory>

#include "support/error.h"
#include "support/wide_text_win32.h"

namespace support {

namespace {

// Puts subject in place of each "%1"; "%10" is another insert.
std::string with_first_insert(std::string_view text, std::string_view subject) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = text.find("%1"); at != std::string_view::npos;
       at = text.find("%1", at + 2)) {
    // Skipping leaves from where it was, so this insert is copied along with the next piece: "%10
    // in %1" with subject "a" gives "%10 in a".
    if (at + 2 < text.size() && text[at + 2] >= '0' && text[at + 2] <= '9')
      continue;
    out.append(text.substr(from, at - from));
    // The search runs over text, not out, so a "%1" inside subject is never replaced in turn.
    out.append(subject);
    from = at + 2;
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string system_message(int code, std::string_view subject) {
  wchar_t* buffer = nullptr;
  // Without IGNORE_INSERTS a text such as "%1 is not a valid Win32 application." would be
  // formatted with arguments nobody passed.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // With ALLOCATE_BUFFER the call stores a pointer to its own allocation in buffer, hence the cast
  // above. The view taken below points into that memory, so owner must outlive the conversion by
  // narrow.
  const std::unique_ptr<wchar_t, decltype(&LocalFree)> owner(buffer, &LocalFree);
  if (length == 0)
    return "no system text for this code";
  std::wstring_view text(buffer, length);
  // The system's texts end in a line break, which would break the one-line message.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.remove_suffix(1);
  const std::string message = win32::narrow(text);
  return subject.empty() ? message : with_first_insert(message, subject);
}

std::error_code system_equivalent(std::error_code code) {
  // A code already in the system category comes back untouched, so mapping twice gives the same
  // result as mapping once.
  if (code.category() != std::generic_category())
    return code;
  DWORD system = 0;
  switch (static_cast<std::errc>(code.value())) {
    case std::errc::no_such_file_or_directory:
      system = ERROR_FILE_NOT_FOUND;
      break;
    case std::errc::permission_denied:
      system = ERROR_ACCESS_DENIED;
      break;
    case std::errc::file_exists:
      system = ERROR_FILE_EXISTS;
      break;
    case std::errc::not_a_directory:
      system = ERROR_DIRECTORY;
      break;
    case std::errc::is_a_directory:
      system = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED, which mingw-w64 does not declare
      break;
    case std::errc::invalid_argument:
      system = ERROR_INVALID_PARAMETER;
      break;
    case std::errc::no_space_on_device:
      system = ERROR_DISK_FULL;
      break;
    case std::errc::broken_pipe:
      system = ERROR_NO_DATA;
      break;
    case std::errc::operation_canceled:
      system = ERROR_OPERATION_ABORTED;
      break;
    case std::errc::too_many_files_open:
      system = ERROR_TOO_MANY_OPEN_FILES;
      break;
    case std::errc::filename_too_long:
      system = ERROR_FILENAME_EXCED_RANGE;
      break;
    case std::errc::read_only_file_system:
      system = ERROR_WRITE_PROTECT;
      break;
    case std::errc::device_or_resource_busy:
      system = ERROR_BUSY;
      break;
    case std::errc::cross_device_link:
      system = ERROR_NOT_SAME_DEVICE;
      break;
    case std::errc::directory_not_empty:
      system = ERROR_DIR_NOT_EMPTY;
      break;
    case std::errc::bad_file_descriptor:
      system = ERROR_INVALID_HANDLE;
      break;
    default:
      // Zero and unlisted codes keep the generic category, and with it the C runtime's text.
      return code;
  }
  return {static_cast<int>(system), std::system_category()};
}

std::string code_reason(const std::error_code& code) {
  std::string reason = code.message();
  // A generic code gets no number and is not mapped first, so EACCES keeps the C runtime's text.
  if (code.category() == std::system_category())
    reason += " (error " + std::to_string(code.value()) + ")";
  return reason;
}

}  // namespace support
