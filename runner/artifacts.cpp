#include "runner/artifacts.h"

#include <map>
#include <system_error>
#include <utility>

#include "support/text.h"

namespace runner {
namespace {

// The folder an entry lies in ("" for the top) and its own name.
std::pair<std::string, std::string> split_entry(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

support::Result<void> copy_tree(const support::Directory& target,
                                const std::vector<support::TreeEntry>& tree,
                                const std::string& shown_prefix, std::vector<std::string>& notes) {
  // Parents come before what they hold, so each entry's folder is open by the time it is reached.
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
      case support::TreeEntry::Kind::other:
        notes.push_back("skipped " + support::printable(shown_prefix + entry.path) +
                        ": not a regular file or folder (a link, FIFO, device or socket)");
        break;
    }
  }
  return {};
}

}  // namespace

support::Result<std::filesystem::path> CaseArtifactsFolder::write(std::size_t try_number,
                                                                  const Artifacts& artifacts,
                                                                  std::vector<std::string>& written,
                                                                  std::vector<std::string>& notes) {
  if (!opened_) {
    // Replaced whole: nothing of an earlier run's failure may pass for this one's. remove_all
    // removes a link itself, never what it names.
    std::error_code removed;
    std::filesystem::remove_all(folder_, removed);
    if (removed)
      return support::Error{"remove", folder_, removed, {}};
    support::Result<support::Directory> made = support::Directory::create_private(folder_);
    if (!made)
      return made.error();
    opened_.emplace(std::move(made).value());
  }
  std::optional<support::Directory> try_folder;
  if (several_tries_) {
    support::Result<support::Directory> made =
        opened_->make_subdirectory("try-" + std::to_string(try_number));
    if (!made)
      return made.error();
    try_folder.emplace(std::move(made).value());
  }
  const support::Directory& into = try_folder ? *try_folder : *opened_;
  if (!artifacts.tree_name.empty()) {
    support::Result<support::Directory> tree = into.make_subdirectory(artifacts.tree_name);
    if (!tree)
      return tree.error();
    if (support::Result<void> copied =
            copy_tree(tree.value(), artifacts.tree, artifacts.tree_name + "/", notes);
        !copied)
      return copied.error();
  }
  for (const auto& [name, entries] : artifacts.given_trees) {
    support::Result<support::Directory> tree = into.make_subdirectory(name);
    if (!tree)
      return tree.error();
    if (support::Result<void> copied = copy_tree(tree.value(), entries, name + "/", notes); !copied)
      return copied.error();
  }
  for (const auto& [name, bytes] : artifacts.files) {
    const support::FileMode mode =
        name == artifacts.script ? support::FileMode::executable : support::FileMode::plain;
    if (support::Result<void> wrote = into.write_file(name, bytes, mode); !wrote)
      return wrote.error();
    written.push_back(support::path_to_text(into.path() / support::path_from_text(name)));
  }
  return into.path();
}

support::Result<std::filesystem::path> prepare_artifacts_folder(
    const std::filesystem::path& folder) {
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(folder, failed);
  if (failed)
    return support::Error{"make the artifacts folder", folder, failed, {}};
  std::filesystem::create_directories(absolute, failed);
  if (failed)
    return support::Error{"make the artifacts folder", folder, failed, {}};
  if (!std::filesystem::is_directory(absolute, failed))
    return support::Error{
        "make the artifacts folder", folder, std::make_error_code(std::errc::not_a_directory), {}};
  return absolute;
}

}  // namespace runner
