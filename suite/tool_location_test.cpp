/*
 * Checks how the suite finds kivo and builds its command, from splitting a wrapper value to the
 * exact wording of the errors. Most tests run a table of inputs through one function. Those that
 * need real files build them in a scratch folder, and the PATH lookups see a PATH set by the test.
 * Expected messages are compared as text, so rewording one in suite/tool_location.cpp means
 * changing it here as well. The last tests tie the names in the help rows to the names the lookup
 * code builds.
 */
#include "suite/tool_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "suite/suite_variables.h"
#include "support/files.h"
#include "support/program_lookup.h"
#include "support/text.h"
#ifdef _WIN32
#include "support/long_path_win32.h"
#endif
#include "test_support/environment.h"
#include "test_support/scratch_dir.h"

namespace new_alarm_intake {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using Words = std::vector<std::string>;

// No value here starts with a quote, so both settings of the flag must give the same words. The
// rows fix the edges: a leading or trailing space adds an empty word, an empty value is one empty
// word, and a tab does not split.
TEST(SplitWrapper, SplitsAtEverySingleSpace) {
  const struct {
    const char* value;
    Words words;
  } cases[] = {
      {"valgrind", {"valgrind"}},
      {"valgrind -q", {"valgrind", "-q"}},
      {"w --a  b", {"w", "--a", "", "b"}},
      {" w", {"", "w"}},
      {"w ", {"w", ""}},
      {"", {""}},
      {"w\t-q", {"w\t-q"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_wrapper(c.value, false), c.words) << '"' << c.value << '"';
    EXPECT_EQ(split_wrapper(c.value, true), c.words) << '"' << c.value << '"';
  }
}

// Where a first word may be quoted (Windows), one that closes before a space or the end is
// taken whole; anything else splits as before, so no value that worked changes meaning.
TEST(SplitWrapper, TakesAQuotedFirstWordWholeWhereAllowed) {
  // Each value is split under both rules. An empty pair of quotes is a complete first word with
  // nothing in it. A quote followed by x, one that is never closed, and one that opens a later
  // word leave the plain splitting in force, so there both columns are equal.
  const struct {
    const char* value;
    Words quoted;
    Words plain;
  } cases[] = {
      {R"("C:\Program Files\w.exe" -q)",
       {R"(C:\Program Files\w.exe)", "-q"},
       {R"("C:\Program)", R"(Files\w.exe")", "-q"}},
      {R"("a b")", {"a b"}, {R"("a)", R"(b")"}},
      {R"("a b"  -q)", {"a b", "", "-q"}, {R"("a)", R"(b")", "", "-q"}},
      {R"("" -q)", {"", "-q"}, {R"("")", "-q"}},
      {R"("a b"x -q)", {R"("a)", R"(b"x)", "-q"}, {R"("a)", R"(b"x)", "-q"}},
      {R"("a b)", {R"("a)", "b"}, {R"("a)", "b"}},
      {R"(w "a b")", {"w", R"("a)", R"(b")"}, {"w", R"("a)", R"(b")"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_wrapper(c.value, true), c.quoted) << c.value;
    EXPECT_EQ(split_wrapper(c.value, false), c.plain) << c.value;
  }
}

// Digits and existing underscores must survive: x86_64 becomes X86_64, and each `-` in the triple
// becomes one underscore.
TEST(LaunchWrapperVariable, UpperCasesTheTripleWithUnderscores) {
  const struct {
    const char* triple;
    const char* variable;
  } cases[] = {
      {"x86_64-linux-gnu", "X86_64_LINUX_GNU_LAUNCHER"},
      {"x86_64-w64-mingw32", "X86_64_W64_MINGW32_LAUNCHER"},
      {"aarch64-apple-darwin", "AARCH64_APPLE_DARWIN_LAUNCHER"},
      {"x86_64-pc-windows-msvc", "X86_64_PC_WINDOWS_MSVC_LAUNCHER"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launch_wrapper_variable(c.triple), c.variable);
}

// The names docs/options.md promises for the builds the project makes.
TEST(LaunchWrapperVariable, NamesThisBuildsTarget) {
#if defined(__MINGW32__) && defined(__x86_64__)
  // Takes the triple the build reports rather than a literal, so a change in how target_triple
  // spells it shows up as a renamed variable.
  EXPECT_EQ(launch_wrapper_variable(support::target_triple()), "X86_64_W64_MINGW32_LAUNCHER");
#elif defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(launch_wrapper_variable(support::target_triple()), "X86_64_LINUX_GNU_LAUNCHER");
#else
  GTEST_SKIP() << "no fixed name for this target";
#endif
}

TEST(ToolCommand, StartsTheToolItselfWithoutAWrapper) {
  const fs::path tool = fs::path("bin") / "kivo";
  const support::ToolCommand command = tool_command(tool, std::nullopt);
  EXPECT_EQ(command.program, tool);
  EXPECT_TRUE(command.arguments.empty());
}

// The two spaces before --x must reach the command as an empty argument. valgrind need not be
// installed, because tool_command does not look the name up.
TEST(ToolCommand, WrapperWordsLeadAndTheToolFollows) {
  const fs::path tool = fs::path("bin") / "kivo";
  const support::ToolCommand command = tool_command(tool, "valgrind -q  --x");
  EXPECT_EQ(command.program, fs::path("valgrind"));
  EXPECT_EQ(command.arguments, (Words{"-q", "", "--x", support::path_to_text(tool)}));
}

// What a wrapper that names nothing and holds a space is told to do.
#ifdef _WIN32
constexpr const char* kSpaceRemedy =
    "; the value is split at single spaces: write a program whose path holds a space in double "
    "quotes (\"C:\\Program Files\\w\\wrap.exe\" -q), or put its folder on PATH and give its name "
    "alone";
#else
// Repeats the text of space_remedy, which is local to suite/tool_location.cpp and cannot be called
// from here. The two must match character for character.
constexpr const char* kSpaceRemedy =
    "; the value is split at single spaces: put the program's folder on PATH and give its name "
    "alone";
#endif

// The wrapper's first word is looked up on PATH as a shell would, unless it is a path; when it
// names no program, the message names the variable, its value and the word.
TEST(WrapperProgram, LooksUpANameOnPathAndNamesWhatIsMissing) {
  const test_support::ScratchDir scratch;
  const fs::path tool = scratch.path() / support::executable_name("wrap");
  ASSERT_TRUE(support::write_file(tool, "#!/bin/sh\n"));
  // On POSIX the lookup wants an executable file, and a newly written one normally lacks that
  // permission.
  fs::permissions(tool, fs::perms::owner_all);
  // PATH holds the scratch folder and nothing else, so `wrap` can be found there and `nosuch`
  // cannot turn up from the machine's own programs.
  const test_support::ScopedEnvironmentVariable path("PATH", support::path_to_text(scratch.path()));
  // Begins with the quote that closes the word in the message, which is why the rows below leave
  // that quote open after nosuch.
  const std::string not_found = "' on " + std::string(support::path_lookup_description());
  const std::string remedy = kSpaceRemedy;
  // A word holding a separator is a path, taken as it is once something runnable is there.
  const std::string path_word = support::path_to_text(tool);
  // The rows built from these paths expect the first word to be the whole path, which holds as
  // long as the scratch path has no space in it.
  const std::string folder_word = support::path_to_text(scratch.path());
  const std::string missing_word = support::path_to_text(scratch.path() / "missing");
  // A row with a program expects success, and one without expects exactly the given error. The
  // rows also show when the hint about spaces appears: `nosuch -q` holds a space and gets it,
  // while the value with a tab does not. An empty first word goes without it even in ` wrap`. The
  // tab is shown as \t in the message.
  const struct {
    std::string value;
    std::optional<fs::path> program;
    std::string error;
  } cases[] = {
      {"wrap --x", tool, ""},
      {"wrap", tool, ""},
      {path_word + " -q", support::path_from_text(path_word), ""},
      {folder_word, std::nullopt,
       "launch wrapper W_LAUNCHER='" + folder_word + "': '" + folder_word + "': a folder"},
      {missing_word + " -q", std::nullopt,
       "launch wrapper W_LAUNCHER='" + missing_word + " -q': '" + missing_word + "': no such file" +
           remedy},
      {"", std::nullopt,
       "launch wrapper W_LAUNCHER='': its first word is empty, so it names no program"},
      {" wrap", std::nullopt,
       "launch wrapper W_LAUNCHER=' wrap': its first word is empty, so it names no program"},
      {"nosuch -q", std::nullopt,
       "launch wrapper W_LAUNCHER='nosuch -q': no program 'nosuch" + not_found + remedy},
      {"no\tsuch", std::nullopt,
       "launch wrapper W_LAUNCHER='no\\tsuch': no program 'no\\tsuch" + not_found},
  };
  for (const auto& c : cases) {
    const support::Result<fs::path> program = wrapper_program("W_LAUNCHER", c.value);
    if (c.program) {
      // The streamed text is evaluated when the assertion fails, so error() is not asked of a
      // result that holds a program.
      ASSERT_TRUE(program) << c.value << ": " << support::describe(program.error());
      EXPECT_EQ(program.value(), *c.program) << c.value;
    } else {
      ASSERT_FALSE(program) << c.value;
      EXPECT_EQ(support::describe(program.error()), c.error);
    }
  }
}

// Most Windows tools live under C:\Program Files: the quoted path starts the wrapper there, and
// the bare one, cut at its space, is refused with the remedies.
TEST(WrapperProgram, APathWithASpaceIsQuotedOnWindows) {
  const test_support::ScratchDir scratch;
  fs::create_directory(scratch.path() / "Program Files");
  const fs::path tool = scratch.path() / "Program Files" / support::executable_name("wrap");
  ASSERT_TRUE(support::write_file(tool, "#!/bin/sh\n"));
  fs::permissions(tool, fs::perms::owner_all);
  const std::string path_word = support::path_to_text(tool);
  // Cuts at the first space, as the splitter does: a path ending in `Program Files/wrap` is cut to
  // one ending in `Program`. No file of that name exists, so the message is `no such file` with
  // the hint.
  const std::string cut = path_word.substr(0, path_word.find(' '));
  const support::Result<fs::path> bare = wrapper_program("W_LAUNCHER", path_word + " -q");
  ASSERT_FALSE(bare);
  EXPECT_EQ(support::describe(bare.error()), "launch wrapper W_LAUNCHER='" + path_word + " -q': '" +
                                                 cut + "': no such file" + kSpaceRemedy);
  // On POSIX the quote stays part of the word, so the first word is `"` followed by the path up to
  // its first space. That names nothing, and the value is refused there.
  const support::Result<fs::path> quoted = wrapper_program("W_LAUNCHER", '"' + path_word + "\" -q");
#ifdef _WIN32
  ASSERT_TRUE(quoted) << support::describe(quoted.error());
  EXPECT_EQ(quoted.value(), tool);
  // tool_command splits the value for itself, so it must drop the quotes too and put the wrapper's
  // -q ahead of the tool.
  const support::ToolCommand command = tool_command("kivo.exe", '"' + path_word + "\" -q");
  EXPECT_EQ(command.program, tool);
  EXPECT_EQ(command.arguments, (Words{"-q", "kivo.exe"}));
#else
  EXPECT_FALSE(quoted);
#endif
}

#ifdef _WIN32
// cmd.exe would parse kivo's path and arguments again, so it is refused however it is named.
TEST(WrapperProgram, RefusesCmdExeHoweverItIsNamed) {
  // The scratch folder holds a cmd.exe of its own and PATH names that folder alone, so the bare
  // names resolve there and not to the system's interpreter. PATHEXT is set because `cmd` without
  // an extension needs .EXE from it to be found.
  const test_support::ScratchDir scratch;
  ASSERT_TRUE(support::write_file(scratch.path() / "cmd.exe", "MZ"));
  const std::string folder = support::path_to_text(scratch.path());
  const test_support::ScopedEnvironmentVariable path("PATH", folder);
  const test_support::ScopedEnvironmentVariable pathext("PATHEXT", ".COM;.EXE");
  // Covers a bare name, a name with its extension in capitals, and full paths with either
  // separator. The last one ends in a dot, which Windows ignores in a file name, so it still means
  // cmd.exe.
  for (const std::string& value :
       {"cmd /c"s, "CMD.EXE /c"s, folder + "\\cmd.exe /c"s, folder + "/Cmd.Exe. /d /c"s}) {
    const support::Result<fs::path> program = wrapper_program("W_LAUNCHER", value);
    ASSERT_FALSE(program) << value;
    const std::string message = support::describe(program.error());
    // Start and end are checked apart because the program's path stands between them, and its
    // spelling depends on how the value named it.
    EXPECT_TRUE(message.starts_with(
        "launch wrapper W_LAUNCHER='" + support::printable(value) +
        "': refusing to start cmd.exe as the launch wrapper: " + support::printable(folder)))
        << message;
    EXPECT_TRUE(message.ends_with(
        " would parse kivo's path and arguments again by its own rules (& ends a command, %VAR% "
        "is expanded), so they could change or split"))
        << message;
  }
  // The refusal goes by the whole file name: cmdx.exe merely begins with the same letters and must
  // be accepted.
  ASSERT_TRUE(support::write_file(scratch.path() / "cmdx.exe", "MZ"));
  EXPECT_TRUE(wrapper_program("W_LAUNCHER", "cmdx /c"));
}
#endif

TEST(ToolDirectoryFor, OnlyADepsFolderMovesUpOneLevel) {
  const fs::path base = fs::path("build") / "out";
  // Near misses such as deps2 and xdeps must stay where they are. Other spellings in capitals
  // count on Windows alone, where file names ignore case.
  const struct {
    const char* folder;
    bool moves_up;
  } cases[] = {
      {"deps", true},
#ifdef _WIN32
      {"Deps", true},   {"DEPS", true},
#else
      {"Deps", false},
#endif
      {"deps2", false}, {"xdeps", false}, {"dep", false}, {"bin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_directory_for(base / c.folder), c.moves_up ? base : base / c.folder) << c.folder;
  }
  // A deps folder higher up in the path does not count.
  EXPECT_EQ(tool_directory_for(base / "deps" / "bin"), base / "deps" / "bin");
}

// GoogleTest makes a new fixture object for each test, so each starts with its own scratch folder
// and no tool in it. tool_in builds the path a search of the given folder should return, with the
// platform's executable name.
class ToolBesideTest : public ::testing::Test {
 protected:
  fs::path tool_in(const fs::path& directory) const {
    return directory / support::path_from_text(support::executable_name("kivo"));
  }

  test_support::ScratchDir scratch_;
};

TEST_F(ToolBesideTest, NothingThereIsNotFound) {
  EXPECT_EQ(tool_beside(scratch_.path()), std::nullopt);
}

TEST_F(ToolBesideTest, FindsTheToolBesideTheSuite) {
  ASSERT_TRUE(support::write_file(tool_in(scratch_.path()), "x"));
  EXPECT_EQ(tool_beside(scratch_.path()), tool_in(scratch_.path()));
}

// The one tool lies in the scratch folder itself. From deps the search moves up and finds it; from
// deps2 it looks inside deps2, which is empty.
TEST_F(ToolBesideTest, FindsTheToolAboveADepsFolderOnly) {
  fs::create_directory(scratch_.path() / "deps");
  fs::create_directory(scratch_.path() / "deps2");
  ASSERT_TRUE(support::write_file(tool_in(scratch_.path()), "x"));
  EXPECT_EQ(tool_beside(scratch_.path() / "deps"), tool_in(scratch_.path()));
  EXPECT_EQ(tool_beside(scratch_.path() / "deps2"), std::nullopt);
}

#ifndef _WIN32
// Two steps that belong together: tool_beside reports the link without following it, and
// unusable_tool then says what is wrong with it. Were the link treated as absent, the user would
// be told that no kivo was found there.
TEST_F(ToolBesideTest, DanglingLinkCountsAsFoundAndIsThenRefused) {
  fs::create_symlink(scratch_.path() / "nowhere", tool_in(scratch_.path()));
  EXPECT_EQ(tool_beside(scratch_.path()), tool_in(scratch_.path()));
  EXPECT_EQ(
      unusable_tool(tool_in(scratch_.path()), std::nullopt),
      "locate kivo " + support::path_to_text(tool_in(scratch_.path())) + ": a link to nothing");
}
#endif

// The message says what is at the path and names the variable the path came from.
TEST_F(ToolBesideTest, SaysWhyAPathCannotBeTheTool) {
  // Past 260 characters too, where mingw's stat gives up on Windows. The test makes that folder
  // through the \\?\ form, which needs no manifest.
  fs::path deep = scratch_.path();
  // Each round adds a 40-character name and a separator, so a path of 20 characters passes 300
  // after seven rounds, at 307. Splitting the length over many short names keeps each one within
  // the usual limit for a single name.
  while (deep.native().size() <= 300)
    deep /= "a-folder-name-of-forty-characters-xxxxxx";
#ifdef _WIN32
  const auto extended = [](const fs::path& path) {
    return fs::path(support::win32::long_form(path));
  };
#else
  const auto extended = [](const fs::path& path) { return path; };
#endif
  fs::create_directories(extended(deep));
  // Files are created through the extended form, but unusable_tool gets the ordinary path, since
  // coping with its length is what is being tested.
  for (const fs::path& usable : {scratch_.path() / "tool", deep / "tool"}) {
    ASSERT_TRUE(support::write_file(extended(usable), "x"));
    fs::permissions(extended(usable), fs::perms::owner_all);
    EXPECT_EQ(unusable_tool(usable, "BUILT_BIN_kivo"), std::nullopt) << usable;
  }
  // Readable and writable but without the execute permission, for the `not executable` row on
  // POSIX.
  const fs::path plain = scratch_.path() / "plain";
  ASSERT_TRUE(support::write_file(plain, "x"));
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const std::string variable = "BUILT_BIN_kivo";
  const auto text = [](const fs::path& path) { return support::path_to_text(path); };
  // The rows cover a missing file, a missing parent folder, an empty path, and folders at short
  // and long paths. The row without a variable expects the `locate kivo` start instead of the
  // variable's name. /dev/null exists but is a device, so it must be told apart from a missing
  // file.
  const struct {
    fs::path tool;
    std::optional<std::string> variable;
    std::string message;
  } cases[] = {
      {scratch_.path() / "missing", variable,
       "BUILT_BIN_kivo=" + text(scratch_.path() / "missing") + ": no such file"},
      {scratch_.path() / "missing" / "kivo", variable,
       "BUILT_BIN_kivo=" + text(scratch_.path() / "missing" / "kivo") + ": no such file"},
      {fs::path(), variable, "BUILT_BIN_kivo=\"\": no such file"},
      {scratch_.path(), variable, "BUILT_BIN_kivo=" + text(scratch_.path()) + ": a folder"},
      {deep, variable, "BUILT_BIN_kivo=" + text(deep) + ": a folder"},
      {deep / "missing", variable, "BUILT_BIN_kivo=" + text(deep / "missing") + ": no such file"},
      {scratch_.path(), std::nullopt, "locate kivo " + text(scratch_.path()) + ": a folder"},
#ifndef _WIN32
      {plain, variable, "BUILT_BIN_kivo=" + text(plain) + ": not executable"},
      {"/dev/null", variable, "BUILT_BIN_kivo=/dev/null: not a regular file"},
#endif
  };
  for (const auto& c : cases)
    EXPECT_EQ(unusable_tool(c.tool, c.variable), c.message) << c.tool;
}

TEST(UnpublishedToolMessage, SaysWhyAndWhatTheBuildPublishes) {
  const std::string kivo = support::executable_name("kivo");
  const std::string start = "environment variable BUILT_BIN_kivo is not set and no " + kivo +
                            " was found beside this program; ";
  const std::string what_to_do = "\nset BUILT_BIN_kivo to the path of the kivo to test, or put " +
                                 kivo + " beside this program";
  EXPECT_EQ(unpublished_tool_message("BUILT_BIN_kivo", {}),
            start +
                "the build sets BUILT_BIN_<program> only for suites built as programs of their "
                "own" +
                what_to_do);
  // The published names are listed in the order given, with the prefix cut off:
  // BUILT_BIN_alarm_daemon appears as alarm_daemon.
  EXPECT_EQ(
      unpublished_tool_message("BUILT_BIN_kivo", {"BUILT_BIN_alarm_daemon", "BUILT_BIN_fake"}),
      start + "the build publishes: alarm_daemon fake" + what_to_do);
}

// Fixes the value of the build's prefix macro as well: a different PUBLISH_PREFIX would change the
// name and fail here.
TEST(PublishingVariable, IsTheBuildsNameForKivo) {
  EXPECT_EQ(publishing_variable(), "BUILT_BIN_kivo");
}

// --help lists the suite's variables from their rows; the names must be the ones it reads.
TEST(SuiteVariables, AreTheNamesTheSuiteReads) {
  std::vector<std::string> names;
  for (const runner::OptionRow& row : suite_variables())
    names.emplace_back(row.variable);
  // The comparison covers order and number, so a row added to the table needs an entry here.
  // Passing `<triple>` yields `<TRIPLE>_LAUNCHER`, the pattern the help shows.
  EXPECT_EQ(names, (std::vector<std::string>{publishing_variable(),
                                             launch_wrapper_variable("<triple>"), "TMPDIR"}));
}

}  // namespace
}  // namespace new_alarm_intake
