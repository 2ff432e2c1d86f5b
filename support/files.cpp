#include "support/files.h"

#include <cstdint>
#include <optional>
#include <system_error>
#include <utility>

#include "support/files_os.h"

namespace support {
namespace {

// The folder a file beside path goes into, as a user would name it.
std::filesystem::path folder_of(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// A new file beside a target, removed by the destructor unless it was renamed over the target.
// The one place where replace_file's temporary file is created and removed.
class FileBeside {
 public:
  static Result<FileBeside> create(const std::filesystem::path& target, NameSource& names,
                                   bool owner_only = false) {
    for (std::uint32_t attempt = 0; attempt < TempDir::kMaxAttempts; ++attempt) {
      if (attempt == 3)
        names.reseed();  // three collisions in a row suggest someone predicts the names
      // Not derived from the target's name, which may already be as long as a name can be.
      std::filesystem::path candidate = target.parent_path() / names.next_name();
      detail::OutputFile file;
      std::error_code code;
      // Registered as it is made, so that an interrupt while it is written removes it.
      Result<TemporaryFile> registered = TemporaryFile::create(candidate, [&]() -> Result<void> {
        code = detail::create_new_file(candidate, file, owner_only);
        if (code)
          return Error{"create a temporary file in", folder_of(target), code, {}};
        return {};
      });
      if (registered)
        return FileBeside(std::move(registered).value(), std::move(file));
      if (code != std::errc::file_exists)
        return registered.error();
    }
    return Error{"create a temporary file in", folder_of(target),
                 std::make_error_code(std::errc::file_exists), "too many temporary files exist"};
  }

  FileBeside(FileBeside&& other) noexcept = default;
  FileBeside& operator=(FileBeside&&) = delete;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside() {
    if (temporary_.path().empty())
      return;
    (void)file_.close();
    detail::remove_file_quietly(temporary_.path());
  }

  detail::OutputFile& file() { return file_; }

  std::error_code rename_over(const std::filesystem::path& target, bool durable) {
    if (const std::error_code code = detail::rename_over(temporary_.path(), target, durable))
      return code;
    temporary_.release();
    return {};
  }

 private:
  FileBeside(TemporaryFile temporary, detail::OutputFile file)
      : temporary_(std::move(temporary)), file_(std::move(file)) {}

  TemporaryFile temporary_;
  detail::OutputFile file_;
};

Result<void> write_into_special_file(const std::filesystem::path& path, std::string_view bytes) {
  detail::OutputFile file;
  if (const std::error_code code = detail::open_special_file(path, file))
    return Error{"open for writing", path, code, {}};
  return detail::write_and_close(file, path, bytes);
}

}  // namespace

Result<void> detail::write_and_close(OutputFile& file, const std::filesystem::path& path,
                                     std::string_view bytes, bool durable) {
  if (const std::error_code code = file.write(bytes))
    return Error{"write", path, code, {}};
  if (durable) {
    if (const std::error_code code = flush_to_disk(file))
      return Error{"flush", path, code, {}};
  }
  if (const std::error_code code = file.close())
    return Error{"write", path, code, {}};
  return {};
}

Result<void> create_directories(const std::filesystem::path& path) {
  std::error_code code;
  std::filesystem::create_directories(path, code);
  if (code)
    return Error{"create directory", path, code, {}};
  // create_directories may succeed quietly on an existing non-directory, so check what is there.
  if (!std::filesystem::is_directory(path, code)) {
    if (!code)
      code = std::make_error_code(std::errc::not_a_directory);
    return Error{"create directory", path, code, {}};
  }
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          ReplaceOptions options) {
  RandomNameSource names;
  return replace_file(path, bytes, names, options);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes,
                          NameSource& names, ReplaceOptions options) {
  // Renaming over a device would put a regular file where the device was (as root, /dev/null).
  const Result<bool> special = detail::names_special_file(path);
  if (!special)
    return special.error();
  if (special.value())
    return write_into_special_file(path, bytes);
  const std::optional<std::uint32_t> permissions = detail::regular_file_permissions(path);
  Result<FileBeside> beside = FileBeside::create(path, names, options.owner_only);
  if (!beside)
    return beside.error();
  detail::OutputFile& file = beside.value().file();
  // Errors are named by the path asked for: the file beside is a detail the user never chose.
  if (permissions) {
    if (const std::error_code code = detail::set_permissions(file, *permissions))
      return Error{"keep the permissions of", path, code, {}};
  }
  if (Result<void> written = detail::write_and_close(file, path, bytes, options.durable); !written)
    return written;
  if (const std::error_code code = beside.value().rename_over(path, options.durable))
    return Error{"replace", path, code, {}};
  return {};
}

Result<void> check_replaceable(const std::filesystem::path& path) {
  const Result<bool> special = detail::names_special_file(path);
  if (!special)
    return special.error();
  if (special.value()) {
    if (const std::error_code code = detail::check_special_file_writable(path))
      return Error{"open for writing", path, code, {}};
    return {};
  }
  std::error_code ignored;
  if (std::filesystem::symlink_status(path, ignored).type() ==
      std::filesystem::file_type::directory)
    return Error{"replace", path, std::make_error_code(std::errc::is_a_directory), {}};
  RandomNameSource names;
  Result<FileBeside> beside = FileBeside::create(path, names);
  if (!beside)
    return beside.error();
  return {};
}

}  // namespace support
