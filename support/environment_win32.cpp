/*
 * Looks up and lists the Windows process environment through the wide-character API, converting
 * what it finds to UTF-8 text or to a path. Single lookups all go through environment_wide, and
 * its callers differ only in how they convert the UTF-16 result. Listings start from the entries
 * copied by environment_block_entries. The running program's path and the host name are fetched
 * here too, and no state is kept between calls.
 */
#include <algorithm>
#include <memory>

#include "support/environment.h"
#include "support/environment_block_win32.h"
#include "support/handle_win32.h"
#include "support/wide_text_win32.h"

namespace support {

namespace {

// The UTF-16 value; nullopt when unset.
std::optional<std::wstring> environment_wide(std::string_view name) {
  // An embedded NUL would end the name early at c_str(), so "A\0B" would look up A; such a name
  // counts as unset.
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::wstring wide_name = win32::widen(name);
  std::wstring value(128, L'\0');
  for (;;) {
    // A length of zero means either an empty value or a failure, so the last error is cleared
    // first to tell the two apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS)
        return std::nullopt;
      return std::wstring();
    }
    // Too small: the length asked for includes the terminator.
    if (length >= value.size()) {
      // A value of 200 characters returns 201 here and fits on the next pass; the loop also covers
      // a value that grows between two calls.
      value.resize(length);
      continue;
    }
    value.resize(length);
    return value;
  }
}

}  // namespace

std::optional<std::string> environment_text(std::string_view name) {
  const std::optional<std::wstring> value = environment_wide(name);
  if (!value)
    return std::nullopt;
  return win32::narrow_strict(*value);
}

std::optional<std::string> environment_value(std::string_view name) {
  const std::optional<std::wstring> value = environment_wide(name);
  if (!value)
    return std::nullopt;
  return win32::narrow_lossless(*value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
  std::optional<std::wstring> value = environment_wide(name);
  if (!value)
    return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::vector<std::wstring> win32::environment_block_entries() {
  struct FreeBlock {
    void operator()(wchar_t* block) const { FreeEnvironmentStringsW(block); }
  };
  std::unique_ptr<wchar_t, FreeBlock> block(GetEnvironmentStringsW());
  std::vector<std::wstring> entries;
  if (!block)
    return entries;
  for (const wchar_t* entry = block.get(); *entry != L'\0';) {
    entries.emplace_back(entry);
    // Entries lie end to end, each with its own terminator, and an empty one ends the block: "A=1"
    // moves the pointer by 4.
    entry += entries.back().size() + 1;
  }
  return entries;
}

std::vector<std::string> environment_entries() {
  std::vector<std::string> entries;
  for (const std::wstring& entry : win32::environment_block_entries())
    entries.push_back(win32::narrow_lossless(entry));
  return entries;
}

std::vector<std::string> environment_names_with_prefix(std::string_view prefix) {
  std::vector<std::string> names;
  const std::wstring wide_prefix = win32::widen(prefix);
  for (const std::wstring& entry : win32::environment_block_entries()) {
    const std::wstring_view line(entry);
    // Entries such as "=C:=C:\dir" are the shell's per-drive directories, not variables.
    const std::size_t equals = line.find(L'=', 1);
    if (equals == std::wstring_view::npos)
      continue;
    const std::wstring_view name = line.substr(0, equals);
    // Variable names are case-insensitive on Windows, so the prefix is too.
    if (name.size() < wide_prefix.size() ||
        win32::compare_ignoring_case(name.substr(0, wide_prefix.size()), wide_prefix) != 0)
      continue;
    if (auto text = win32::narrow_strict(name))
      names.push_back(std::move(*text));
  }
  // Compares the bytes of the converted names, so case counts here although the prefix match
  // ignores it.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::filesystem::path> current_executable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0)
      return Error{"locate the running program", {}, win32::last_error(), {}};
    // A full buffer means the name was cut short.
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(std::move(buffer));
    }
    // Doubling from MAX_PATH (260) reaches 33280 after seven steps; a name that fills even that
    // ends in an error instead of more growth.
    if (buffer.size() >= 32768)
      return Error{"locate the running program", {}, win32::last_error(), {}};
    buffer.resize(buffer.size() * 2);
  }
}

std::string host_name() {
  std::wstring name(256, L'\0');
  auto size = static_cast<DWORD>(name.size());
  if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    return {};
  // On success size holds the length without the terminator, so this cuts off the unused rest.
  name.resize(size);
  return win32::narrow(name);
}

}  // namespace support
