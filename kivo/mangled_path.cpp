/*
 * Recognises a rewritten path by eating a string_view from the front: each consume function drops
 * what it matched and returns true, and the && chains hand the shortened view to the next step.
 */
#include "kivo/mangled_path.h"

#include <algorithm>
#include <array>

namespace kivo {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Removes prefix (compared ignoring ASCII case) from the front of text; false if absent.
bool consume(std::string_view& text, std::string_view prefix) {
  // The size test comes first because std::equal is bounded by prefix alone and would read past a
  // shorter text.
  if (text.size() < prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), text.begin(),
                  [](char a, char b) { return lower(a) == lower(b); }))
    return false;
  text.remove_prefix(prefix.size());
  return true;
}

bool consume_drive(std::string_view& text) {
  if (text.size() < 3 || lower(text[0]) < 'a' || lower(text[0]) > 'z' || text.substr(1, 2) != ":/")
    return false;
  text.remove_prefix(3);
  return true;
}

// "Users/<name>/" with a non-empty name.
bool consume_user_profile(std::string_view& text) {
  if (!consume(text, "Users/"))
    return false;
  const auto slash = text.find('/');
  // "Users//x" has an empty name and "Users/me" has no closing slash; both fail with "Users/"
  // already dropped, so the view is of no use after false.
  if (slash == 0 || slash == std::string_view::npos)
    return false;
  text.remove_prefix(slash + 1);
  return true;
}

bool consume_git_directory(std::string_view& text) {
  constexpr std::array<std::string_view, 2> kProgramFiles = {"Program Files/Git",
                                                             "Program Files (x86)/Git"};
  // A failed consume leaves text untouched, so the second directory is compared from the same
  // place.
  if (std::any_of(kProgramFiles.begin(), kProgramFiles.end(),
                  [&](std::string_view dir) { return consume(text, dir); }))
    return true;
  return consume_user_profile(text) && consume(text, "AppData/Local/Programs/Git");
}

}  // namespace

// "C:/Program Files/Github" fails here, because "hub" is left over.
bool is_msys_mangled_path(std::string_view text) {
  return consume_drive(text) && consume_git_directory(text) &&
         (text.empty() || text.front() == '/');
}

}  // namespace kivo
