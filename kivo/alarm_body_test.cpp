/*
 * Exercises the body checks directly through validate_body and the file reading through take_body,
 * using real files in scratch directories. Standard input appears only as a source label, so no
 * test reads from it. The last test needs POSIX FIFOs and is left out on Windows.
 */
#include "kivo/alarm_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "kivo/failure.h"
#include "support/files.h"
#include "support/text.h"
#include "test_support/scratch_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo {
namespace {

using ::testing::HasSubstr;

// The failure message, or nullopt when the body is accepted.
std::optional<std::string> rejection_of(std::string_view body, const BodySource& source) {
  // Only Failure is caught, so another exception type escapes and fails the calling test.
  try {
    validate_body(body, source);
    return std::nullopt;
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.kind(), FailureKind::invalid_value);
    return failure.what();
  }
}

// The zero-width space decodes to 0x200B, one past the 0x2000 to 0x200A range. C0 A0 would decode
// to 0x20, but it fails the UTF-8 check first and so counts as content. The last two cases sit on
// either side of the size limit.
TEST(AlarmBody, RejectsBodiesWithoutText) {
  const struct {
    std::string body;
    bool accepted;
  } cases[] = {
      {"x", true},
      {" x\n", true},
      {"\xE2\x80\x8B", true},  // zero-width space is not white space
      {"\xFF", true},          // bytes that are not UTF-8 are still content
      {"\xC0\xA0", true},      // an overlong space is not a space
      {"", false},
      {" \t\r\n\v\f", false},
      {"\xC2\xA0\xE3\x80\x80\xE2\x80\xA8", false},  // no-break, ideographic, line separator
      {std::string(kMaxBodyBytes, 'x'), true},
      {std::string(kMaxBodyBytes + 1, 'x'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection_of(c.body, StandardInputBody{}).has_value(), !c.accepted)
        << "body of " << c.body.size() << " bytes: " << c.body.substr(0, 20);
  }
}

TEST(AlarmBody, RefusesMangledPathsOnlyAsArguments) {
  const std::string mangled = "C:/Program Files/Git/gsd-plan-phase 19";

  // validate_body looks at which alternative the source holds, not at the text inside it, so the
  // body is passed separately.
  const std::optional<std::string> rejection = rejection_of(mangled, ArgumentBody{mangled});
  ASSERT_TRUE(rejection.has_value());
  EXPECT_THAT(*rejection, HasSubstr("MSYS-mangled"));
  EXPECT_THAT(*rejection, HasSubstr("--message-file"));
  EXPECT_THAT(*rejection, HasSubstr("standard input"));

  EXPECT_EQ(rejection_of(mangled, StandardInputBody{}), std::nullopt);
  // No msg.txt has to exist, since validate_body never opens the file.
  EXPECT_EQ(rejection_of(mangled, MessageFileBody{"msg.txt"}), std::nullopt);
}

TEST(AlarmBody, TakesMessageFileBytesUnchanged) {
  const test_support::ScratchDir scratch;
  // The explicit length carries the string past the embedded NUL. The CR LF pair and 0x1A would be
  // altered or end the input in a Windows text-mode read, and 0xFF is not valid UTF-8.
  const std::string bytes("line 1\r\nline 2\0\x1A\xFF end", 20);
  ASSERT_TRUE(support::write_file(scratch.path() / "msg.bin", bytes));

  EXPECT_EQ(take_body(MessageFileBody{scratch.path() / "msg.bin"}), bytes);
}

TEST(AlarmBody, ReportsUnreadableMessageFiles) {
  const test_support::ScratchDir scratch;
  const struct {
    std::filesystem::path path;
    // A fragment of the expected message. For the missing file it stops after the closing quote
    // and colon, leaving the system's wording open.
    std::string why;
  } cases[] = {
      {scratch.path() / "missing.txt", "missing.txt\": "},
      {scratch.path(), "is a directory"},
      {"", "message file path is empty"},
  };
  for (const auto& c : cases) {
    try {
      take_body(MessageFileBody{c.path});
      ADD_FAILURE() << "read " << c.path;
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.kind(), FailureKind::invalid_value);
      EXPECT_THAT(std::string(failure.what()), HasSubstr(c.why)) << failure.what();
    }
  }
}

#ifndef _WIN32
TEST(AlarmBody, RefusesMessageFilesThatAreNotRegularFilesWithoutBlocking) {
  const test_support::ScratchDir scratch;
  const std::filesystem::path fifo = scratch.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const std::filesystem::path& path : {fifo, std::filesystem::path("/dev/null")}) {
    // Opening a FIFO for reading normally waits for a writer, so the call runs on its own thread.
    // std::launch::async matters: a deferred task would run inside get() and could hang the test
    // with no timeout.
    std::future<std::string> taken = std::async(std::launch::async, [&path] {
      try {
        take_body(MessageFileBody{path});
        return std::string("accepted");
      } catch (const Failure& failure) {
        EXPECT_EQ(failure.kind(), FailureKind::invalid_value);
        return std::string(failure.what());
      }
    });
    if (taken.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
      // Reporting alone is not enough, because get() and the future's destructor both wait for the
      // stuck thread.
      ADD_FAILURE() << "blocked on " << path;
      // A writer that comes and goes releases a reader stuck opening the FIFO.
      for (int fd = -1; fd < 0; std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
        // With O_NONBLOCK, opening a FIFO for writing fails while no reader is there, hence the
        // retry every 10 ms. Closing the descriptor then gives the reader end of file.
        fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
          ::close(fd);
        }
      }
    }
    const std::string message = taken.get();
    // Matching the whole message shows that /dev/null is refused for its file type, not read as an
    // empty body.
    EXPECT_EQ(message, "cannot read message file \"" + support::path_to_text(path) +
                           "\": it is not a regular file");
  }
}
#endif

}  // namespace
}  // namespace kivo
