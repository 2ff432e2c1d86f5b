/*
 * Holds the help rows for the environment variables the suite reads itself, and hands them out as
 * a read-only view. Nothing here touches the environment: the rows are constant text, while the
 * lookup code in suite/tool_location.cpp builds the first two names for itself. A test in
 * suite/tool_location_test.cpp compares the names here with the ones built there, so a variable
 * renamed on one side alone is noticed.
 */
#include "suite/suite_variables.h"

namespace new_alarm_intake {
namespace {

// PUBLISH_PREFIX has to expand to a string literal, because the first name is made by joining
// adjacent literals: the prefix BUILT_BIN_ gives BUILT_BIN_kivo. The second name is a pattern
// rather than a real variable; launch_wrapper_variable("<triple>") yields the same text, as it
// leaves < and > alone. Row order counts, since the test compares the whole list of names in
// order. The details describe the splitting, lookup and refusal rules of wrapper_program and quote
// the start of its cmd.exe message, so a change there needs one here.
constexpr runner::OptionRow kVariables[] = {
    {.variable = PUBLISH_PREFIX "kivo",
     .variable_help = "the kivo to test; unset: the kivo beside the suite",
     .details =
         "CTest sets `BUILT_BIN_<program>` for every program the build publishes. Without it the "
         "suite looks for `kivo` (`kivo.exe` on Windows) beside itself, or beside its parent "
         "folder when it sits in a `deps` folder. The path of `kivo` as built is also fixed "
         "into the suite at build time; it is written into the seeded `settings.json`."},
    {.variable = "<TRIPLE>_LAUNCHER",
     .variable_help = "a launch wrapper for kivo, split at single spaces, e.g. \"valgrind -q\"; "
                      "TRIPLE is the build target's, upper-cased with - as _ "
                      "(X86_64_LINUX_GNU, X86_64_W64_MINGW32)",
     .details =
         "For example `X86_64_LINUX_GNU_LAUNCHER=\"valgrind -q\"`. The wrapper's words are a "
         "program and its leading arguments; `kivo`'s path follows. "
         "On Windows a first word in double quotes is taken whole, as Windows users write a path "
         "that holds a space (`\"C:\\Program Files\\w\\wrap.exe\" -q`); no Windows file name "
         "holds `\"`, so no other value changes meaning. On POSIX a quote is part of the word. "
         "When the first word names nothing and the value holds a space, the error says what to "
         "do: quote the path (Windows), or put its folder on `PATH` and give its name alone.\n"
         "\n"
         "A first word without a directory separator is looked up on `PATH` as a shell would "
         "(with `PATHEXT` on Windows); an empty first word (an empty value, a leading space) is "
         "an error that names the variable. The value is taken as the system holds it (bytes on "
         "POSIX, UTF-16 on Windows): one that is not valid text still wraps `kivo`. `cmd.exe` is "
         "refused as the wrapper (`refusing to start cmd.exe as the launch wrapper: ...`): it "
         "parses its command line again, so `&`, `^` or `%VAR%` in a folder name would change "
         "what runs."},
    {.variable = "TMPDIR",
     .variable_help = "where the temporary homes are made (TMP or TEMP on Windows)",
     .details =
         "Each home is removed when its case ends (a failing case's is kept with `--keep-home`). "
         "Each is made private and held open, and its configuration is written through that "
         "handle without following links (or reparse points on Windows), so a folder others may "
         "write to cannot steer the suite's writes elsewhere. `kivo` itself finds its home by "
         "path, which another user who may rename entries in the folder could swap for a link "
         "after the seeding. So on POSIX, as sshd's `StrictModes` checks a folder, a temporary "
         "folder that a user other than you or root may rename in is refused before the first "
         "case, by its owners and mode bits (so as root too): one that its group or others may "
         "write to without the sticky bit, or that belongs to another user, sticky or not; "
         "likewise one below such a folder, or one reached through a link that sits in or leads "
         "through one. The `error:` line names the folder and why, e.g. `error: use the "
         "temporary folder /srv/ci/tmp: the users of group 1001 may write to /srv/ci, a folder "
         "above it, without the sticky bit (mode 0770), so ...`. A sticky folder of root's such "
         "as `/tmp`, and a private folder of your own, are fine. Windows has no sticky bit and "
         "is not checked: there ACLs decide who may rename an entry, and the default temporary "
         "folder is the user's own."},
};

}  // namespace

// The span points into a constant array with static storage, so it stays valid for the whole run
// and callers need not copy the rows. Its length comes from the array, so a new row needs no
// change here, only in the test's list of names.
std::span<const runner::OptionRow> suite_variables() {
  return kVariables;
}

}  // namespace new_alarm_intake
