/*
 * Turns the command line into a help request or a new alarm request, and holds the usage text.
 * parse_request settles the shape of the command first, then the id, then the due time. It records
 * only where the body comes from and reads none of it, so a bad command line is refused without
 * waiting on standard input.
 */
#include "kivo/alarm_request.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "kivo/due_time.h"
#include "kivo/failure.h"
#include "kivo/quoted_value.h"
#include "support/text.h"

namespace kivo {
namespace {

// Plain ASCII ranges do not depend on the locale, and a byte of 0x80 or more fails them whether
// char is signed or not.
bool is_id_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Windows opens the device instead of a file for these names, with or without an extension.
bool is_reserved_device_name(std::string_view id) {
  // Only the part before the first dot counts: "nul.a.b" gives "NUL". Without a dot, find returns
  // npos and substr keeps the whole id.
  std::string stem(id.substr(0, id.find('.')));
  std::transform(stem.begin(), stem.end(), stem.begin(), upper);
  constexpr std::array<std::string_view, 4> kFixed = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kFixed.begin(), kFixed.end(), stem) != kFixed.end())
    return true;
  // The length test comes first, so stem[3] exists. "com1.log" is refused through its stem "COM1",
  // while "COM10" has five characters and passes.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

void validate_id(std::string_view id) {
  // Builds the Failure and returns it, so each use needs its own throw.
  const auto reject = [&](const std::string& why) {
    return Failure(FailureKind::invalid_value, "id " + quoted_value(id) + " is not valid: " + why);
  };
  const std::string allowed = "use 1 to " + std::to_string(kMaxIdLength) +
                              " characters of A-Z a-z 0-9 . _ -, not starting with a dot";
  if (id.empty())
    throw reject("it is empty; " + allowed);
  if (id.size() > kMaxIdLength)
    throw reject("it is " + std::to_string(id.size()) + " bytes long; " + allowed);
  const auto bad = std::find_if_not(id.begin(), id.end(), is_id_character);
  if (bad != id.end()) {
    // The cast keeps a negative char from widening to eight hex digits, so the text is at most
    // "0xFF" and its NUL, which fits. Positions count from 1: the id "a b" reports byte 0x20 at
    // position 2.
    char byte[8];
    (void)std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(*bad));
    throw reject("byte " + std::string(byte) + " at position " +
                 std::to_string(bad - id.begin() + 1) + " is not allowed; " + allowed);
  }
  if (id.front() == '.')
    throw reject("it starts with a dot; " + allowed);
  if (is_reserved_device_name(id))
    throw reject("it is a device name reserved by Windows");
}

[[noreturn]] void usage_error(const std::string& message) {
  throw Failure(FailureKind::usage, message);
}

// Takes what follows <when>. Since usage_error does not return, the last two checks can end the
// function without a value.
BodySource parse_body_source(std::span<const std::string> rest) {
  if (rest.empty())
    return StandardInputBody{};
  const std::string& option = rest[0];
  if (option == "--message-file") {
    if (rest.size() < 2)
      usage_error("--message-file needs a path");
    if (rest.size() > 2) {
      usage_error("unexpected argument " + quoted_value(rest[2]) +
                  " after --message-file <path>; give the body one way only");
    }
    return MessageFileBody{support::path_from_text(rest[1])};
  }
  if (option == "--") {
    if (rest.size() < 2)
      usage_error("-- needs the body as one argument");
    if (rest.size() > 2) {
      // The "--" itself is not counted: "-- call mum" has three entries and reports 2.
      usage_error("the body after -- must be one argument, got " + std::to_string(rest.size() - 1) +
                  "; quote it");
    }
    return ArgumentBody{rest[1]};
  }
  if (option.starts_with("-"))
    usage_error("unknown option " + quoted_value(option));
  usage_error("unexpected argument " + quoted_value(option) + "; put the body after --");
}

bool is_help(std::string_view argument) {
  return argument == "--help" || argument == "-h";
}

}  // namespace

Request parse_request(std::span<const std::string> arguments, std::chrono::sys_seconds now) {
  if (arguments.empty())
    usage_error("missing command; expected new-alarm");
  const std::string& command = arguments[0];
  if (is_help(command))
    return HelpRequest{};
  if (command != "new-alarm") {
    usage_error((command.starts_with("-") ? "unknown option " : "unknown command ") +
                quoted_value(command) + "; expected new-alarm");
  }
  // Comes before the count check, so "new-alarm --help" works without a <when>. It also means "-h"
  // can never be an id, though its characters are allowed.
  if (arguments.size() >= 2 && is_help(arguments[1]))
    return HelpRequest{};
  if (arguments.size() < 3)
    usage_error("new-alarm needs <id> and <when>");
  // Runs before validate_id so that a usage error wins over a bad id; moving this call into the
  // return below would reverse that. The count check above makes subspan(3) valid, and with
  // exactly three arguments it is empty, which selects standard input.
  BodySource body = parse_body_source(arguments.subspan(3));
  validate_id(arguments[1]);
  return NewAlarmRequest{arguments[1], due_time(arguments[2], now), std::move(body)};
}

// The limits 64 and 1 MiB are typed into this text, so a change to kMaxIdLength or kMaxBodyBytes
// must be repeated here.
std::string usage_text() {
  return R"(Usage: kivo new-alarm <id> <when> [--message-file <path> | -- <body>]
       kivo --help

Schedules a reminder. Its body is the content of the file given with --message-file, the
one argument after --, or else standard input read to its end. The body is kept byte for byte;
it must not be empty or only whitespace, and holds at most 1 MiB.

  <id>    1 to 64 characters of A-Z a-z 0-9 . _ -, not starting with a dot and not a
          Windows device name (CON, NUL, COM1, ...). Scheduling an id again replaces it.
  <when>  + then a positive whole number and a unit: s, m, h or d (+90s, +1h, +2d).

The alarm is written to <id>.alarm in the directory named by SPT_HOME, which must exist.

Git Bash and other MSYS-based shells turn an argument that starts with / into a path under
the Git installation directory (/x becomes C:/Program Files/Git/x). A body after -- that is
such a path is refused; pass it with --message-file or on standard input instead.

Exit status: 0 scheduled, 1 invalid value or alarm not stored, 2 usage error.
)";
}

}  // namespace kivo
