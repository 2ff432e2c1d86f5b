#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/directory.h"
#include "support/files_os.h"
#include "support/handle_win32.h"
#include "support/long_path_win32.h"
#include "support/text.h"

namespace support {
namespace {

using win32::Handle;
using win32::last_error;
using win32::long_form;

// Opened as itself, never as what a reparse point names; the handle lets the directory be
// removed (an interrupt's clean-up may remove it while it is held).
Handle open_directory(const std::wstring& long_path) {
  return Handle(
      CreateFileW(long_path.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// The wanted argument is FILE_ATTRIBUTE_DIRECTORY for a directory or 0 for a file, compared with
// that single bit. A reparse point fails either way, and so does a handle whose information cannot
// be read.
bool is_plain(HANDLE handle, DWORD wanted) {
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(handle, &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == wanted;
}

// The directory just made at path, opened as itself; anything else there is an error.
Result<Handle> open_made_directory(const std::filesystem::path& path, const std::wstring& long_path,
                                   const char* operation) {
  Handle opened = open_directory(long_path);
  if (!opened)
    return Error{operation, path, last_error(), {}};
  if (!is_plain(opened.get(), FILE_ATTRIBUTE_DIRECTORY))
    return Error{operation, path, std::make_error_code(std::errc::not_a_directory),
                 "a file, link or reparse point stands in its place"};
  return opened;
}

// The long form of a directory's path as it was built, from a folder and the names made in it:
// an absolute path without "." or ".." is taken as it is, so that a name in it the system would
// resolve as a device (prn) or trim (a trailing dot) stays the name it is.
std::wstring literal_long_form(const std::filesystem::path& path) {
  const std::wstring text = std::filesystem::path(path).make_preferred().native();
  if (text.starts_with(LR"(\\?\)"))
    return text;
  const bool on_drive = text.size() >= 3 && text[1] == L':' && text[2] == L'\\';
  const bool normal = std::ranges::none_of(
      path, [](const std::filesystem::path& part) { return part == "." || part == ".."; });
  return on_drive && normal ? LR"(\\?\)" + text : long_form(path);
}

// The long (\\?\) form of a path being walked, one buffer for every depth: a name from a listing
// is appended as it is, so nothing resolves it again as a device (NUL, COM1) or trims a trailing
// dot or space, as the system does to a path given in its plain form.
class WalkedPath {
 public:
  explicit WalkedPath(const std::filesystem::path& top) : text_(literal_long_form(top)) {}
  const std::wstring& text() const { return text_; }
  // Appends name; returns the length to cut back to afterwards.
  std::size_t enter(std::wstring_view name) {
    const std::size_t before = text_.size();
    text_ += L'\\';
    text_ += name;
    return before;
  }
  void leave(std::size_t length) { text_.resize(length); }

 private:
  std::wstring text_;
};

// Closes what FindFirstFileExW opened.
struct Search {
  HANDLE handle = INVALID_HANDLE_VALUE;
  explicit Search(HANDLE opened) : handle(opened) {}
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  ~Search() {
    if (handle != INVALID_HANDLE_VALUE)
      FindClose(handle);
  }
};

struct ListedEntry {
  std::wstring name;
  DWORD attributes = 0;
};

// The entries of the folder at path, read whole so that no search stays open deeper down.
Result<std::vector<ListedEntry>> list_entries(const std::wstring& path) {
  WIN32_FIND_DATAW found{};
  const Search search{FindFirstFileExW((path + L"\\*").c_str(), FindExInfoBasic, &found,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH)};
  if (search.handle == INVALID_HANDLE_VALUE)
    return Error{"read directory", {}, last_error(), {}};
  std::vector<ListedEntry> entries;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..")
      entries.push_back({std::wstring(name), found.dwFileAttributes});
  } while (FindNextFileW(search.handle, &found));
  if (GetLastError() != ERROR_NO_MORE_FILES)
    return Error{"read directory", {}, last_error(), {}};
  return entries;
}

struct CopyFailure {
  bool at_source = true;
  std::error_code code;
  std::string what;
};

// Streams the file at from into a new file at to through a bounded buffer.
std::optional<CopyFailure> copy_file(const std::wstring& from, const std::wstring& to) {
  const Handle in(CreateFileW(
      from.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!in)
    return CopyFailure{true, last_error(), "open for reading"};
  if (!is_plain(in.get(), 0))
    return CopyFailure{true, std::make_error_code(std::errc::invalid_argument), "open for reading"};
  detail::OutputFile out(reinterpret_cast<std::intptr_t>(
      CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (out.native() == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
    return CopyFailure{false, last_error(), "create"};
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD count = 0;
    if (!ReadFile(in.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &count, nullptr))
      return CopyFailure{true, last_error(), "read"};
    if (count == 0)
      break;
    if (const std::error_code failed = out.write(std::string_view(buffer.data(), count)))
      return CopyFailure{false, failed, "write"};
  }
  if (const std::error_code failed = out.close())
    return CopyFailure{false, failed, "write"};
  return std::nullopt;
}

// Where the copy is: the names still to copy of each folder from the top down to the one being
// read, and both sides' paths; no handle stays open between entries.
class TreeCopy {
 public:
  TreeCopy(const std::filesystem::path& source, const std::filesystem::path& target,
           std::vector<SkippedEntry>& skipped)
      : source_(source), target_(target), target_path_(target), skipped_(skipped) {}

  Result<void> run();

 private:
  struct Level {
    std::wstring name;
    std::vector<ListedEntry> entries;  // still to copy, last first
    std::size_t source_length = 0;
    std::size_t target_length = 0;
  };

  std::string below(std::wstring_view name) const {
    std::string path;
    for (const Level& level : levels_)
      if (!level.name.empty())
        path += path_to_text(std::filesystem::path(level.name)) + "/";
    return path + path_to_text(std::filesystem::path(name));
  }
  void skip(std::wstring_view name, const std::string& why) {
    skipped_.push_back({.path = below(name), .reason = why});
  }
  Error target_error(std::wstring_view name, const CopyFailure& failure) const {
    return Error{failure.what, target_path_ / path_from_text(below(name)), failure.code, {}};
  }

  WalkedPath source_;
  WalkedPath target_;
  const std::filesystem::path& target_path_;
  std::vector<SkippedEntry>& skipped_;
  std::vector<Level> levels_;
};

Result<void> TreeCopy::run() {
  Result<std::vector<ListedEntry>> top = list_entries(source_.text());
  if (!top) {
    skip(L"", "cannot read directory: " + top.error().code.message());
    return {};
  }
  levels_.push_back({.name = {}, .entries = std::move(top).value()});
  std::ranges::reverse(levels_.back().entries);
  while (!levels_.empty()) {
    Level& level = levels_.back();
    if (level.entries.empty()) {
      source_.leave(level.source_length);
      target_.leave(level.target_length);
      levels_.pop_back();
      continue;
    }
    const ListedEntry entry = std::move(level.entries.back());
    level.entries.pop_back();
    // A reparse point is never gone through, whatever it names.
    if ((entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      skip(entry.name, "not a regular file or folder (a link, FIFO, device or socket)");
      continue;
    }
    const std::size_t source_length = source_.enter(entry.name);
    const std::size_t target_length = target_.enter(entry.name);
    if ((entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      Result<std::vector<ListedEntry>> entries = list_entries(source_.text());
      if (!entries) {
        source_.leave(source_length);
        target_.leave(target_length);
        skip(entry.name, "cannot read directory: " + entries.error().code.message());
        continue;
      }
      if (!CreateDirectoryW(target_.text().c_str(), nullptr))
        return target_error(entry.name, {false, last_error(), "create directory"});
      Level entered{.name = entry.name,
                    .entries = std::move(entries).value(),
                    .source_length = source_length,
                    .target_length = target_length};
      std::ranges::reverse(entered.entries);
      levels_.push_back(std::move(entered));
      continue;
    }
    const std::optional<CopyFailure> failed = copy_file(source_.text(), target_.text());
    if (failed && !failed->at_source)
      return target_error(entry.name, *failed);
    if (failed) {
      // What was made of it is no copy of anything.
      DeleteFileW(target_.text().c_str());
      skip(entry.name, "cannot " + failed->what + ": " + failed->code.message());
    }
    source_.leave(source_length);
    target_.leave(target_length);
  }
  return {};
}

// The long form of the entry name in the folder at folder: the name is not resolved again.
std::wstring entry_path(const std::filesystem::path& folder, std::string_view name) {
  WalkedPath path(folder);
  (void)path.enter(path_from_text(name).native());
  return path.text();
}

}  // namespace

Result<void> Directory::copy_tree_into(const Directory& target,
                                       std::vector<SkippedEntry>& skipped) const {
  TreeCopy copy(path_, target.path(), skipped);
  return copy.run();
}

Result<Directory> Directory::create_private(const std::filesystem::path& path) {
  if (!CreateDirectoryW(long_form(path).c_str(), nullptr))
    return Error{"create directory", path, last_error(), {}};
  Result<Handle> opened = open_made_directory(path, long_form(path), "open the new directory");
  if (!opened)
    return opened.error();
  return Directory(path, reinterpret_cast<std::intptr_t>(opened.value().release()));
}

Result<Directory> Directory::make_subdirectory(std::string_view name) const {
  const std::filesystem::path shown = path_ / path_from_text(name);
  const std::wstring long_path = entry_path(path_, name);
  if (!CreateDirectoryW(long_path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return Error{"create directory", shown, last_error(), {}};
  Result<Handle> opened = open_made_directory(shown, long_path, "create directory");
  if (!opened)
    return opened.error();
  return Directory(shown, reinterpret_cast<std::intptr_t>(opened.value().release()));
}

Result<void> Directory::write_file(std::string_view name, std::string_view bytes,
                                   FileMode /*mode*/) const {
  const std::filesystem::path shown = path_ / path_from_text(name);
  detail::OutputFile file(reinterpret_cast<std::intptr_t>(
      CreateFileW(entry_path(path_, name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
  if (file.native() == reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE))
    return Error{"open for writing", shown, last_error(), {}};
  if (!is_plain(reinterpret_cast<HANDLE>(file.native()), 0))
    return Error{"open for writing", shown, std::make_error_code(std::errc::is_a_directory),
                 "a directory or reparse point stands in its place"};
  return detail::write_and_close(file, shown, bytes);
}

Result<Directory> Directory::open_again() const {
  Handle opened = open_directory(literal_long_form(path_));
  if (!opened)
    return Error{"open directory", path_, last_error(), {}};
  return Directory(path_, reinterpret_cast<std::intptr_t>(opened.release()));
}

// native_ becomes -1 before the handle is closed, so the object does not keep a stale value.
void Directory::close() noexcept {
  // The owner taking the handle closes it.
  const Handle closing(reinterpret_cast<HANDLE>(std::exchange(native_, -1)));
  path_.clear();
}

}  // namespace support
