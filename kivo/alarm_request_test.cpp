/*
 * Feeds argument lists to parse_request and checks which request comes back, or which kind of
 * Failure is thrown. Parsing goes through one helper that fixes the request time, so due times can
 * be compared exactly; failure_of turns a throw into a value and new_alarm unpacks the variant, so
 * the cases can be plain tables. The tables pin down two layers: the shape of the command line
 * (usage) and, once the shape holds, the id and the delay (invalid_value).
 */
#include "kivo/alarm_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kivo/failure.h"

namespace kivo {
namespace {

using Arguments = std::vector<std::string>;

constexpr std::chrono::sys_seconds kRequestedAt{std::chrono::seconds{1797324943}};

Request parse(const Arguments& arguments) {
  return parse_request(arguments, kRequestedAt);
}

// The kind of failure parsing raises, or nullopt when it succeeds.
std::optional<FailureKind> failure_of(const Arguments& arguments) {
  try {
    // The request itself is dropped. Failure is the one type caught, so another exception leaves
    // the helper and fails the test that called it.
    parse(arguments);
    return std::nullopt;
  } catch (const Failure& failure) {
    return failure.kind();
  }
}

NewAlarmRequest new_alarm(const Arguments& arguments) {
  // std::get throws std::bad_variant_access for another alternative, so a help request here fails
  // the test instead of passing unseen.
  return std::get<NewAlarmRequest>(parse(arguments));
}

TEST(AlarmRequest, ReadsEachBodyChannel) {
  const NewAlarmRequest from_stdin = new_alarm({"new-alarm", "test-id", "+1h"});
  EXPECT_EQ(from_stdin.id, "test-id");
  EXPECT_EQ(from_stdin.due, kRequestedAt + std::chrono::hours{1});
  EXPECT_TRUE(std::holds_alternative<StandardInputBody>(from_stdin.body));

  const NewAlarmRequest from_file =
      new_alarm({"new-alarm", "test-id", "+1h", "--message-file", "/tmp/msg.txt"});
  EXPECT_EQ(std::get<MessageFileBody>(from_file.body).path, "/tmp/msg.txt");

  // After -- the body is taken as it is, even when it looks like an option.
  const NewAlarmRequest from_argument = new_alarm({"new-alarm", "test-id", "+1h", "--", "--help"});
  EXPECT_EQ(std::get<ArgumentBody>(from_argument.body).text, "--help");
}

TEST(AlarmRequest, RecognisesHelp) {
  for (const Arguments& arguments :
       {Arguments{"--help"}, Arguments{"-h"}, Arguments{"new-alarm", "--help"}}) {
    EXPECT_TRUE(std::holds_alternative<HelpRequest>(parse(arguments))) << arguments.back();
  }
}

TEST(AlarmRequest, RejectsMisshapenCommandLinesAsUsageErrors) {
  // The id and the delay in the last row would each be an invalid_value; the extra word after --
  // has to win.
  const Arguments cases[] = {
      {},
      {"frobnicate"},
      {"--frobnicate"},
      {"new-alarm"},
      {"new-alarm", "test-id"},
      {"new-alarm", "test-id", "+1h", "--message-file"},
      {"new-alarm", "test-id", "+1h", "--"},
      {"new-alarm", "test-id", "+1h", "--", "two", "words"},
      {"new-alarm", "test-id", "+1h", "--message-file", "msg.txt", "--", "body"},
      {"new-alarm", "test-id", "+1h", "--bogus"},
      {"new-alarm", "test-id", "+1h", "body"},
      // The shape is judged before the values.
      {"new-alarm", "bad/id", "+0h", "--", "two", "words"},
  };
  for (const Arguments& arguments : cases) {
    EXPECT_EQ(failure_of(arguments), FailureKind::usage) << ::testing::PrintToString(arguments);
  }
}

TEST(AlarmRequest, AcceptsOnlyIdsThatAreSafeFileNames) {
  // The lengths kMaxIdLength and kMaxIdLength + 1 sit on both sides of the limit. CON, nul.txt,
  // Com1 and lpt9.x.y are Windows device names, which count in any letter case and with an
  // extension, whereas console and COM10 merely start like one. The explicit length 3 keeps the
  // NUL in its id; without it the id would be the valid "a".
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},          {"test-id", true},
      {"A.b_c-9", true},    {std::string(kMaxIdLength, 'x'), true},
      {"console", true},    {"COM10", true},
      {"", false},          {std::string(kMaxIdLength + 1, 'x'), false},
      {".hidden", false},   {"..", false},
      {"../escape", false}, {"a/b", false},
      {"a\\b", false},      {"a b", false},
      {"a:b", false},       {"caf\xC3\xA9", false},
      {"a\nb", false},      {std::string("a\0b", 3), false},
      {"CON", false},       {"nul.txt", false},
      {"Com1", false},      {"lpt9.x.y", false},
  };
  for (const auto& c : cases) {
    const std::optional<FailureKind> failure = failure_of({"new-alarm", c.id, "+1h"});
    EXPECT_EQ(failure, c.valid ? std::nullopt : std::optional(FailureKind::invalid_value)) << c.id;
  }
}

TEST(AlarmRequest, NamesTheBadValueAndWhy) {
  try {
    parse({"new-alarm", "a/b", "+1h"});
    FAIL() << "accepted a/b";
  } catch (const Failure& failure) {
    // Positions count from 1: in a/b the slash is the second byte, 0x2F.
    EXPECT_STREQ(failure.what(),
                 "id \"a/b\" is not valid: byte 0x2F at position 2 is not allowed; use 1 to 64 "
                 "characters of A-Z a-z 0-9 . _ -, not starting with a dot");
  }
  EXPECT_EQ(failure_of({"new-alarm", "test-id", "+0h"}), FailureKind::invalid_value);
}

}  // namespace
}  // namespace kivo
