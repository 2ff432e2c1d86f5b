/*
 * Checks how variables are read: as strict text, as paths, as exact values and as names sharing a
 * prefix, plus the path of the running program. Scoped variables set up each case, and the same
 * odd bytes are used to show that the text reader rejects what the path and value readers must
 * keep. The text, path and prefix tests are built only outside Windows.
 */
#include "support/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "test_support/environment.h"

namespace support {
namespace {

#ifndef _WIN32
using ScopedVariable = test_support::ScopedEnvironmentVariable;

TEST(EnvironmentText, ValidTextOnly) {
  const ScopedVariable plain("SUPPORT_ENV_PLAIN", "/home/u s\xC3\xA9r/\xF0\x9F\x98\x80");
  const ScopedVariable empty("SUPPORT_ENV_EMPTY", "");
  const ScopedVariable invalid("SUPPORT_ENV_INVALID", "a\xFF");
  // ED A0 80 would encode the surrogate U+D800, C0 AF is an overlong '/', and E2 82 is a
  // three-byte sequence missing its end; UTF-8 forbids each.
  const ScopedVariable surrogate("SUPPORT_ENV_SURROGATE", "\xED\xA0\x80");
  const ScopedVariable overlong("SUPPORT_ENV_OVERLONG", "\xC0\xAF");
  const ScopedVariable cut("SUPPORT_ENV_CUT", "\xE2\x82");
  // Its entry reads "SUPPORT_ENV_A=B=c", so asking for "SUPPORT_ENV_A=B" below must not find "c".
  const ScopedVariable equals("SUPPORT_ENV_A", "B=c");

  EXPECT_EQ(environment_text("SUPPORT_ENV_PLAIN"), "/home/u s\xC3\xA9r/\xF0\x9F\x98\x80");
  // Set to empty differs from unset, which gives nullopt.
  EXPECT_EQ(environment_text("SUPPORT_ENV_EMPTY"), "");
  EXPECT_EQ(environment_text("SUPPORT_ENV_A"), "B=c");
  for (const char* name : {"SUPPORT_ENV_INVALID", "SUPPORT_ENV_SURROGATE", "SUPPORT_ENV_OVERLONG",
                           "SUPPORT_ENV_CUT", "SUPPORT_ENV_UNSET", "", "SUPPORT_ENV_A=B"})
    EXPECT_EQ(environment_text(name), std::nullopt) << name;
}

TEST(EnvironmentPath, AnyBytesExactlyAsSet) {
  const ScopedVariable invalid("SUPPORT_ENV_INVALID", "/tmp/k\xFFivo");
  const ScopedVariable empty("SUPPORT_ENV_EMPTY", "");
  EXPECT_EQ(environment_path("SUPPORT_ENV_INVALID"), std::filesystem::path("/tmp/k\xFFivo"));
  // An empty path is a value too; only the unset name below gives nullopt.
  EXPECT_EQ(environment_path("SUPPORT_ENV_EMPTY"), std::filesystem::path());
  EXPECT_EQ(environment_path("SUPPORT_ENV_UNSET"), std::nullopt);
}

TEST(EnvironmentNames, PrefixMatchesSortedAndExact) {
  // Set out of order so that sorting shows: the bare prefix comes first, then 'A' before 'b' by
  // byte value. The value "=" checks that a name ends at the first '='.
  const ScopedVariable b("SUPPORT_PFX_b", "1");
  const ScopedVariable a("SUPPORT_PFX_A", "=");
  const ScopedVariable c("SUPPORT_PFX_", "");
  // Differs from the prefix at its eleventh character, '_' against 'X', so it must stay out.
  const ScopedVariable other("SUPPORT_PF_X", "1");
  EXPECT_EQ(environment_names_with_prefix("SUPPORT_PFX_"),
            (std::vector<std::string>{"SUPPORT_PFX_", "SUPPORT_PFX_A", "SUPPORT_PFX_b"}));
  EXPECT_TRUE(environment_names_with_prefix("SUPPORT_NO_SUCH_PREFIX_").empty());
}
#endif

// What the system holds that is not valid text: bytes on POSIX, an unpaired surrogate (here in
// its text form) on Windows.
#ifdef _WIN32
constexpr const char* kNotText = "\xED\xA0\x80";
#else
// The byte FF occurs nowhere in valid UTF-8.
constexpr const char* kNotText = "\xFF";
#endif

TEST(EnvironmentValue, ExactlyAsTheSystemHoldsIt) {
  const struct {
    const char* name;
    std::optional<std::string> value;
  } cases[] = {
      {"SUPPORT_ENV_NOT_TEXT", std::string("--x") + kNotText},
      {"SUPPORT_ENV_PLAIN", "valgrind -q caf\xC3\xA9"},
#ifndef _WIN32  // the C runtime on Windows removes a variable set to empty
      {"SUPPORT_ENV_EMPTY", ""},
#endif
      {"SUPPORT_ENV_UNSET", std::nullopt},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so cases do not affect one another.
    const test_support::ScopedEnvironmentVariable set(c.name, c.value);
    EXPECT_EQ(environment_value(c.name), c.value) << c.name;
  }
  // An empty name counts as unset on both platforms.
  EXPECT_EQ(environment_value(""), std::nullopt);
}

TEST(CurrentExecutable, IsThisProgram) {
  const Result<std::filesystem::path> path = current_executable();
  ASSERT_TRUE(path) << describe(path.error());
  EXPECT_TRUE(path.value().is_absolute());
  // stem() drops ".exe", so one name fits both platforms; renaming the test program means changing
  // it here.
  EXPECT_EQ(path.value().stem(), "support_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(path.value()));
}

}  // namespace
}  // namespace support
