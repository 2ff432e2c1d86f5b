#pragma once

#include <string_view>

namespace kivo {

// True when text is a path that an MSYS-based shell (Git Bash and the like) made out of an
// argument starting with '/': it puts the Git installation directory in front, so "/x" arrives
// as "C:/Program Files/Git/x". Matches, ignoring case: a drive letter, ":/", one of the Git for
// Windows install directories ("Program Files/Git", "Program Files (x86)/Git" or
// "Users/<name>/AppData/Local/Programs/Git"), then the end of the text or "/" and anything.
// The shell writes forward slashes, so backslash paths are typed text and pass.
bool is_msys_mangled_path(std::string_view text);

}  // namespace kivo
