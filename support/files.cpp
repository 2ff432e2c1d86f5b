#include "support/files.h"

#include <cstdint>
#include <functional>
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
// The one place where replace_file's temporary file is created and removed. Where the system
// allows it has no name until it is written, so that a process that ends meanwhile leaves
// nothing; once named, it is registered for an interrupt and marked for the signal path.
class FileBeside {
 public:
  static Result<FileBeside> create(const std::filesystem::path& target, NameSource& names,
                                   bool owner_only = false) {
    detail::OutputFile file;
    const std::error_code unnamed =
        detail::create_unnamed_file(folder_of(target), file, owner_only);
    if (!unnamed)
      return FileBeside(std::move(file));
    if (unnamed != std::errc::operation_not_supported)
      return Error{"create a temporary file in", folder_of(target), unnamed, {}};
    FileBeside beside{detail::OutputFile()};
    if (Result<void> named = beside.take_name(target, names,
                                              [&](const std::filesystem::path& candidate) {
                                                return detail::create_new_file(
                                                    candidate, beside.file_, owner_only);
                                              });
        !named)
      return named.error();
    return beside;
  }

  // The one moved from holds no name: its destructor must not take the signal path's mark.
  FileBeside(FileBeside&& other) noexcept
      : temporary_(std::exchange(other.temporary_, std::nullopt)), file_(std::move(other.file_)) {}
  FileBeside& operator=(FileBeside&&) = delete;
  FileBeside(const FileBeside&) = delete;
  FileBeside& operator=(const FileBeside&) = delete;
  ~FileBeside() {
    (void)file_.close();
    if (!temporary_)
      return;
    (void)detail::change_beside(
        [&] {
          detail::remove_file_quietly(temporary_->path());
          return std::error_code();
        },
        {});
  }

  detail::OutputFile& file() { return file_; }

  // Gives a file made without a name one of its own, while it is still open; a named one keeps
  // its name.
  Result<void> name(const std::filesystem::path& target, NameSource& names) {
    if (temporary_)
      return {};
    return take_name(target, names, [&](const std::filesystem::path& candidate) {
      return detail::name_file(file_, candidate);
    });
  }

  std::error_code rename_over(const std::filesystem::path& target, bool durable) {
    if (const std::error_code code = detail::change_beside(
            [&] { return detail::rename_over(temporary_->path(), target, durable); }, {}))
      return code;
    temporary_->release();
    temporary_.reset();
    return {};
  }

 private:
  explicit FileBeside(detail::OutputFile file) : file_(std::move(file)) {}

  // make puts the file under a candidate name; a taken one is passed over for a fresh one.
  template <typename Make>
  Result<void> take_name(const std::filesystem::path& target, NameSource& names, const Make& make) {
    for (std::uint32_t attempt = 0; attempt < TempDir::kMaxAttempts; ++attempt) {
      if (attempt == 3)
        names.reseed();  // three collisions in a row suggest someone predicts the names
      // Not derived from the target's name, which may already be as long as a name can be.
      const std::filesystem::path candidate = target.parent_path() / names.next_name();
      std::error_code code;
      // Registered as it is named, so that an interrupt from then on removes it.
      Result<TemporaryFile> registered = TemporaryFile::create(candidate, [&]() -> Result<void> {
        code = detail::change_beside([&] { return make(candidate); }, candidate);
        if (code)
          return Error{"create a temporary file in", folder_of(target), code, {}};
        return {};
      });
      if (registered) {
        temporary_.emplace(std::move(registered).value());
        return {};
      }
      if (code != std::errc::file_exists)
        return registered.error();
    }
    return Error{"create a temporary file in", folder_of(target),
                 std::make_error_code(std::errc::file_exists), "too many temporary files exist"};
  }

  std::optional<TemporaryFile> temporary_;  // none while the file has no name
  detail::OutputFile file_;
};

Result<void> write_into_special_file(const std::filesystem::path& path, std::string_view bytes) {
  detail::OutputFile file;
  if (const std::error_code code = detail::open_special_file(path, file))
    return Error{"open for writing", path, code, {}};
  return detail::write_and_close(file, path, bytes);
}

}  // namespace

Result<void> detail::write_and_flush(OutputFile& file, const std::filesystem::path& path,
                                     std::string_view bytes, bool durable) {
  if (const std::error_code code = file.write(bytes))
    return Error{"write", path, code, {}};
  if (durable) {
    if (const std::error_code code = flush_to_disk(file))
      return Error{"flush", path, code, {}};
  }
  return {};
}

Result<void> detail::write_and_close(OutputFile& file, const std::filesystem::path& path,
                                     std::string_view bytes, bool durable) {
  if (Result<void> written = write_and_flush(file, path, bytes, durable); !written)
    return written;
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
  // An owner-only file stays so whatever it replaces: a mode the old file had (0666, setuid)
  // must not carry over to new content.
  const std::optional<std::uint32_t> permissions = options.owner_only
                                                       ? std::optional<std::uint32_t>(0600)
                                                       : detail::regular_file_permissions(path);
  Result<FileBeside> beside = FileBeside::create(path, names, options.owner_only);
  if (!beside)
    return beside.error();
  detail::OutputFile& file = beside.value().file();
  // Errors are named by the path asked for: the file beside is a detail the user never chose.
  if (permissions) {
    if (const std::error_code code = detail::set_permissions(file, *permissions))
      return Error{"keep the permissions of", path, code, {}};
  }
  if (Result<void> written = detail::write_and_flush(file, path, bytes, options.durable); !written)
    return written;
  if (Result<void> named = beside.value().name(path, names); !named)
    return named;
  if (const std::error_code code = file.close())
    return Error{"write", path, code, {}};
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
  return beside.value().name(path, names);
}

}  // namespace support
