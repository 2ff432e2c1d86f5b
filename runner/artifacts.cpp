/*
 * Builds a failing try's artifacts in a staged folder and swaps it into place when complete.
 * CaseArtifactsFolder::write creates a StagedFolder beside the destination, has write_into fill it
 * through open Directory handles, then calls place_at. The first error stops the work and travels
 * back as a Result, and the StagedFolder destructor clears away what was staged. Between calls,
 * placed_ remembers whether this run has already put the case's folder in place, which decides
 * where the next try goes.
 */
#include "runner/artifacts.h"

#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "support/directory.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/text.h"

namespace runner {
namespace {

// A folder being written under a temporary name in the folder it will go to, which an interrupt
// removes until it is put in place; so does the destructor.
class StagedFolder {
 public:
  // Tries fresh random names up to kMaxAttempts times. Only file_exists leads to another attempt;
  // any other error is returned at once.
  static support::Result<StagedFolder> create(const std::filesystem::path& parent) {
    support::RandomNameSource names;
    for (std::uint32_t attempt = 0; attempt < support::TempDir::kMaxAttempts; ++attempt) {
      std::filesystem::path candidate = parent / names.next_name();
      std::optional<support::Directory> made;
      // The folder is made inside the callback, so that making it and registering its name are one
      // operation. The open handle comes out through made, which is filled only when
      // create_private succeeds.
      support::Result<support::TemporaryFile> registered = support::TemporaryFile::create(
          candidate,
          [&]() -> support::Result<void> {
            support::Result<support::Directory> opened =
                support::Directory::create_private(candidate);
            if (!opened)
              return opened.error();
            made.emplace(std::move(opened).value());
            return {};
          },
          support::TemporaryFile::Holds::folder);
      if (registered)
        return StagedFolder(std::move(registered).value(), std::move(*made));
      if (registered.error().code != std::errc::file_exists)
        return registered.error();
    }
    return support::Error{"create a temporary folder in", parent,
                          std::make_error_code(std::errc::file_exists),
                          "too many temporary folders exist"};
  }

  StagedFolder(StagedFolder&&) noexcept = default;
  StagedFolder& operator=(StagedFolder&&) = delete;
  StagedFolder(const StagedFolder&) = delete;
  StagedFolder& operator=(const StagedFolder&) = delete;
  ~StagedFolder() {
    // An empty path means there is nothing to remove. Otherwise the handle is closed first, as an
    // open folder can block its own removal on Windows.
    if (temporary_.path().empty())
      return;
    directory_.close();
    (void)support::remove_tree(temporary_.path());
  }

  const support::Directory& directory() const { return directory_; }

  // Puts the folder at destination, in place of whatever stands there, which is then removed.
  support::Result<void> place_at(const std::filesystem::path& destination) {
    // Registered first, so that an interrupt removes what is moved there.
    const std::filesystem::path parent = destination.parent_path();
    support::RandomNameSource names;
    // The callback makes nothing: this only reserves a name for the old folder to be moved to.
    support::Result<support::TemporaryFile> aside = support::TemporaryFile::create(
        parent / names.next_name(), [] { return support::Result<void>(); },
        support::TemporaryFile::Holds::folder);
    if (!aside)
      return aside.error();
    // Windows renames no folder that is held open.
    directory_.close();
    // If this fails, release() below is not reached, so the destructor still removes the staged
    // folder.
    support::Result<void> placed = temporary_.step_unless_interrupted([&] {
      return support::place_folder(temporary_.path(), destination, aside.value().path());
    });
    if (!placed)
      return placed;
    // What stood there before is left at one of the two; it is not worth failing the new for.
    (void)support::remove_tree(temporary_.path());
    (void)support::remove_tree(aside.value().path());
    // Released only after both removals, so the name stays registered while leftovers may still
    // lie there.
    temporary_.release();
    return {};
  }

 private:
  StagedFolder(support::TemporaryFile temporary, support::Directory directory)
      : temporary_(std::move(temporary)), directory_(std::move(directory)) {}

  // Declared before directory_ and so destroyed after it: the handle goes before the registration
  // does.
  support::TemporaryFile temporary_;
  support::Directory directory_;
};

// The folder an entry lies in ("" for the top) and its own name.
std::pair<std::string, std::string> split_entry(const std::string& path) {
  // "a/b/c.txt" gives "a/b" and "c.txt"; "c.txt" gives "" and "c.txt".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Writes a tree given whole (a handful of entries, parents before what they hold).
support::Result<void> write_given_tree(const support::Directory& target,
                                       const std::vector<support::TreeEntry>& tree,
                                       const std::string& shown_prefix,
                                       std::vector<std::string>& notes) {
  // Open handles of the folders made so far, keyed by their full path in the tree. A parent must
  // come earlier in the list, since at() throws for one that is not here yet. Adding to a map
  // moves no element, so the reference into stays good across the emplace.
  std::map<std::string, support::Directory> folders;
  for (const support::TreeEntry& entry : tree) {
    const auto [parent, name] = split_entry(entry.path);
    const support::Directory& into = parent.empty() ? target : folders.at(parent);
    switch (entry.kind) {
      case support::TreeEntry::Kind::directory: {
        support::Result<support::Directory> made = into.make_subdirectory(name);
        if (!made)
          return made.error();
        folders.emplace(entry.path, std::move(made).value());
        break;
      }
      case support::TreeEntry::Kind::file:
        if (support::Result<void> written = into.write_file(name, entry.bytes); !written)
          return written;
        break;
      // Noted and passed over; the rest of the tree is still written.
      case support::TreeEntry::Kind::other:
        notes.push_back("skipped " + support::printable(shown_prefix + entry.path) +
                        ": not a regular file or folder (a link, FIFO, device or socket)");
        break;
    }
  }
  return {};
}

// Writes the home copy, then the given trees, then the single files. A null home means that no
// "home" folder is made at all.
support::Result<void> write_into(const support::Directory& into, const Artifacts& artifacts,
                                 std::vector<std::string>& notes) {
  if (artifacts.home != nullptr) {
    support::Result<support::Directory> home = into.make_subdirectory("home");
    if (!home)
      return home.error();
    std::vector<support::SkippedEntry> skipped;
    support::Result<void> copied = artifacts.home->copy_tree_into(home.value(), skipped);
    // Done before copied is checked, so the skipped entries are noted even when the copy fails
    // part way.
    for (const support::SkippedEntry& entry : skipped)
      notes.push_back("skipped " + support::printable("home/" + entry.path) + ": " + entry.reason);
    if (!copied)
      return copied;
  }
  for (const auto& [name, entries] : artifacts.given_trees) {
    support::Result<support::Directory> tree = into.make_subdirectory(name);
    if (!tree)
      return tree.error();
    if (support::Result<void> copied = write_given_tree(tree.value(), entries, name + "/", notes);
        !copied)
      return copied;
  }
  for (const auto& [name, bytes] : artifacts.files) {
    // Only the file whose name equals artifacts.script is made executable.
    const support::FileMode mode =
        name == artifacts.script ? support::FileMode::executable : support::FileMode::plain;
    if (support::Result<void> wrote = into.write_file(name, bytes, mode); !wrote)
      return wrote;
  }
  return {};
}

}  // namespace

support::Result<std::filesystem::path> CaseArtifactsFolder::write(std::size_t try_number,
                                                                  const Artifacts& artifacts,
                                                                  std::vector<std::string>& written,
                                                                  std::vector<std::string>& notes) {
  // The first write replaces the case's folder whole: nothing of an earlier run's failure may
  // pass for this one's. A later try's goes into it as try-N.
  const std::string try_name = "try-" + std::to_string(try_number);
  // destination is what gets swapped in; kept_in is where the files end up. With several tries, if
  // try 2 is the first to fail, folder_ is replaced whole and the files lie in its try-2. If try 3
  // fails as well, folder_/try-3 is both.
  const std::filesystem::path destination = placed_ ? folder_ / try_name : folder_;
  const std::filesystem::path kept_in = several_tries_ ? folder_ / try_name : folder_;
  // Adds to the error what became of the earlier results, after "; " when it already has a reason.
  const auto left_whole = [&](support::Error error) {
    error.reason += std::string(error.reason.empty() ? "" : "; ") +
                    (placed_ ? "the tries kept before stay whole"
                             : "any earlier folder there is left as it was");
    return error;
  };
  // Staged in the destination's own parent, so that putting it in place is a rename within one
  // folder.
  support::Result<StagedFolder> staged = StagedFolder::create(destination.parent_path());
  if (!staged)
    return left_whole(staged.error());
  // Needed only for the first write with several tries, where the staged folder becomes folder_
  // and try-N must lie inside it. Later tries are staged as try-N themselves.
  std::optional<support::Directory> try_folder;
  if (several_tries_ && !placed_) {
    support::Result<support::Directory> made =
        staged.value().directory().make_subdirectory(try_name);
    if (!made)
      return left_whole(made.error());
    try_folder.emplace(std::move(made).value());
  }
  const support::Directory& into = try_folder ? *try_folder : staged.value().directory();
  if (support::Result<void> wrote = write_into(into, artifacts, notes); !wrote)
    return left_whole(wrote.error());
  // Closes the handle on the inner folder before the swap, because Windows will not rename a
  // folder while something inside it is held open.
  try_folder.reset();
  if (support::Result<void> placed = staged.value().place_at(destination); !placed)
    return left_whole(placed.error());
  // Set only after success: if the first write fails, the next one still replaces the whole
  // folder.
  placed_ = true;
  // Lists the single files alone, not the home copy or the given trees. A failed write adds
  // nothing here, though notes may already have grown.
  for (const auto& [name, bytes] : artifacts.files)
    written.push_back(support::path_to_text(kept_in / support::path_from_text(name)));
  return kept_in;
}

support::Result<std::filesystem::path> prepare_artifacts_folder(
    const std::filesystem::path& folder) {
  std::error_code failed;
  // Made absolute so that a later change of working directory cannot shift where artifacts go.
  // Errors still show the folder as the caller gave it.
  const std::filesystem::path absolute = std::filesystem::absolute(folder, failed);
  if (failed)
    return support::Error{"make the artifacts folder", folder, failed, {}};
  std::filesystem::create_directories(absolute, failed);
  if (failed)
    return support::Error{"make the artifacts folder", folder, failed, {}};
  // Asked even though create_directories reported no error, so that a path is returned only if a
  // folder was found there.
  if (!std::filesystem::is_directory(absolute, failed))
    return support::Error{
        "make the artifacts folder", folder, std::make_error_code(std::errc::not_a_directory), {}};
  return absolute;
}

}  // namespace runner
