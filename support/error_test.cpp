#include "support/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace support {
namespace {

TEST(Describe, OneLineWithWhatWhereAndWhy) {
#ifdef _WIN32
  const std::error_code denied(5, std::system_category());  // ERROR_ACCESS_DENIED
#else
  const std::error_code denied(EACCES, std::system_category());
#endif
  const std::string denied_text = " (os error " + std::to_string(denied.value()) + ", category " +
                                  denied.category().name() + ")";
  const struct {
    Error error;
    std::string line;
  } cases[] = {
      {{"create directory", "/tmp/a b", denied, {}},
       "create directory /tmp/a b: " + system_message(denied.value()) + denied_text},
      {{"wait for", {}, denied, {}}, "wait for: " + system_message(denied.value()) + denied_text},
      {{"spawn", "/bin/x", denied, "argument 2 holds NUL"},
       "spawn /bin/x: argument 2 holds NUL" + denied_text},
      {{"locate", "/p", {}, "no such tool"}, "locate /p: no such tool"},
      {{"check", {}, {}, {}}, "check"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(describe(c.error), c.line);
}

// A C runtime code (what std::filesystem and the C streams give) is said in the system's words
// on Windows, as a Win32 error would be; on POSIX the two are one.
TEST(Describe, CRuntimeCodesGetTheSystemsText) {
  const struct {
    std::errc code;
    int windows;
  } cases[] = {
      {std::errc::no_such_file_or_directory, 2},  // ERROR_FILE_NOT_FOUND
      {std::errc::permission_denied, 5},          // ERROR_ACCESS_DENIED
      {std::errc::file_exists, 80},               // ERROR_FILE_EXISTS
      {std::errc::not_a_directory, 267},          // ERROR_DIRECTORY
      {std::errc::is_a_directory, 336},           // ERROR_DIRECTORY_NOT_SUPPORTED
      {std::errc::no_space_on_device, 112},       // ERROR_DISK_FULL
      {std::errc::broken_pipe, 232},              // ERROR_NO_DATA
      {std::errc::bad_file_descriptor, 6},        // ERROR_INVALID_HANDLE: a closed stream
  };
  for (const auto& c : cases) {
    const std::error_code code = std::make_error_code(c.code);
#ifdef _WIN32
    const std::string expected = system_message(c.windows) + " (os error " +
                                 std::to_string(c.windows) + ", category system)";
#else
    const std::string expected =
        code.message() + " (os error " + std::to_string(code.value()) + ", category generic)";
#endif
    EXPECT_EQ(describe({"open", "p", code, {}}), "open p: " + expected) << code.message();
  }
  // A code with no Win32 counterpart keeps the C runtime's text rather than a wrong one.
  const std::error_code other = std::make_error_code(std::errc::not_supported);
  EXPECT_EQ(describe({"open", {}, other, {}}), "open: " + other.message() + " (os error " +
                                                   std::to_string(other.value()) +
                                                   ", category generic)");
}

// The system's own text, on one line, never formatted with arguments nobody gave.
TEST(SystemMessage, IsTheSystemsTextOnOneLine) {
#ifdef _WIN32
  const int missing = 2, bad_format = 193;  // ERROR_FILE_NOT_FOUND, ERROR_BAD_EXE_FORMAT
#else
  const int missing = ENOENT, bad_format = ENOEXEC;
#endif
  for (const int code : {missing, bad_format, 0x7654321}) {
    const std::string text = system_message(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_EQ(describe({"wait for", {}, {code, std::system_category()}, {}}),
              "wait for: " + text + " (os error " + std::to_string(code) + ", category " +
                  std::system_category().name() + ")");
  }
#ifdef _WIN32
  EXPECT_EQ(system_message(0x7654321), "no system text for this code");
#else
  EXPECT_EQ(system_message(missing), std::generic_category().message(ENOENT));
#endif
}

#ifdef _WIN32
// Windows says "%1 is not a valid Win32 application." (wine: "Bad EXE format for %1."): the
// path the error is about takes the place of "%1", as shown before it, and only once.
TEST(SystemMessage, FirstInsertIsThePathTheErrorIsAbout) {
  const std::error_code bad_format(193, std::system_category());  // ERROR_BAD_EXE_FORMAT
  const std::string text = system_message(bad_format.value());
  if (text.find("%1") == std::string::npos)
    GTEST_SKIP() << "no insert in this system's text: " << text;
  const std::string path = "C:\\w\\%1 x.exe";
  const std::string line = describe({"spawn", path, bad_format, {}});
  std::string expected = text;
  expected.replace(expected.find("%1"), 2, path);
  EXPECT_EQ(line, "spawn " + path + ": " + expected + " (os error 193, category system)");
  // Without a path, nothing is guessed.
  EXPECT_EQ(describe({"spawn", {}, bad_format, {}}),
            "spawn: " + text + " (os error 193, category system)");
}
#endif

// Without a number of its own in the message, a Windows error is named by its number too.
TEST(CodeReason, IsTheCodesTextAndOnWindowsItsNumber) {
  const std::error_code denied(EACCES, std::generic_category());
  EXPECT_EQ(code_reason(denied), denied.message());
  const std::error_code system(5, std::system_category());
#ifdef _WIN32
  EXPECT_EQ(code_reason(system), system.message() + " (error 5)");
#else
  EXPECT_EQ(code_reason(system), system.message());
#endif
}

}  // namespace
}  // namespace support
