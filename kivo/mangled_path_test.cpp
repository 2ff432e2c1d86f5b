/*
 * Runs is_msys_mangled_path over a table of texts, first those expected to count as shell-made and
 * then near misses that must pass as typed text.
 */
#include "kivo/mangled_path.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kivo {
namespace {

struct Body {
  std::string_view text;
  bool mangled;
};

TEST(MangledPath, TellsShellMadePathsFromReminderText) {
  // Only the start of a text decides: "C:/Program Files/Git/bin/git.exe is outdated" is expected
  // to match although it reads like a sentence, while a similar path after "check " is not.
  const Body bodies[] = {
      {"C:/Program Files/Git/gsd-plan-phase 19", true},
      {"D:/Program Files/Git/gsd-plan-phase 19", true},
      {"c:/program files/git/usr/bin/notes", true},
      {"C:/Program Files (x86)/Git/plan", true},
      {"C:/Users/ann/AppData/Local/Programs/Git/plan", true},
      {"C:/Program Files/Git/", true},  // from a lone "/"
      {"C:/Program Files/Git", true},
      {"C:/Program Files/Git/a;C:/Program Files/Git/b", true},  // from "/a:/b"
      {"C:/Program Files/Git/bin/git.exe is outdated", true},

      {"Call C: drive guy", false},
      {"see C:/Users/me/notes.txt", false},
      {"C:/Users/me/notes.txt", false},
      {"check C:/Program Files/Git/bin for updates", false},
      {" C:/Program Files/Git/x", false},    // the shell leaves arguments not led by '/'
      {"C:\\Program Files\\Git\\x", false},  // the shell writes forward slashes
      {"C:Program Files/Git/x", false},
      {"1:/Program Files/Git/x", false},
      {"C:/Program Files/GitHub/update", false},
      {"C:/Program Files/Git LFS/x", false},
      {"C:/Program Files/Gi", false},
      {"C:/Users/me/AppData/Local/Programs/Python/x", false},
      {"C:/Users//AppData/Local/Programs/Git/x", false},
      {"", false},
  };
  for (const Body& body : bodies) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row
    // failed.
    EXPECT_EQ(is_msys_mangled_path(body.text), body.mangled) << body.text;
  }
}

}  // namespace
}  // namespace kivo
