// Each reporter fed the same events in memory, its whole output compared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "runner/console_reporter.h"
#include "runner/json_reporter.h"
#include "runner/junit_reporter.h"
#include "runner/report_sink.h"
#include "runner/reporter_factory.h"
#include "test_support/report_parsers.h"
#include "test_support/tool_run.h"

namespace runner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using std::chrono::duration;
using std::chrono::milliseconds;

// A CaseResult holds a pointer to its entry, so the entries stand at namespace scope and outlive
// the results made from them. Each has a start line of its own, which tells the cases apart in the
// expected JUnit text and JSON listing.
constexpr CaseEntry kPasses{.name = "passes", .source_file = "suite/s.cpp", .start_line = 10};
constexpr CaseEntry kFails{.name = "fails", .source_file = "suite/s.cpp", .start_line = 20};
constexpr CaseEntry kSkipped =
    CaseEntry{.name = "skipped", .source_file = "suite/s.cpp", .start_line = 30}.with_ignored(
        "needs a network");
// Not part of a played run: only the listing test uses it, to have a kind other than test to name
// and count.
constexpr CaseEntry kBenchmark =
    CaseEntry{.name = "measures", .source_file = "suite/s.cpp", .start_line = 40}.with_kind(
        CaseKind::benchmark);

// The angle brackets come out as they are on a console and in the line JSON sends to standard
// error, but escaped in JUnit, so a notice that missed the escaping would show.
constexpr std::string_view kNotice = "kivo exited 1.0 s ago but a process it started holds <it>";

// A failed case with one try. The message has a second line and markup characters: JUnit's message
// attribute takes the first line alone and must escape the brackets, while the full failure text
// has both lines. Tests that need more tries insert them before this one, which stays the last.
CaseResult failure(std::string output) {
  return {.entry = &kFails,
          .verdict = Verdict::failed,
          .tries = {{.output = std::move(output),
                     .failure = {.head = "thread 'fails' failed at suite/s.cpp:21:5:\n",
                                 .message = "expected success; status=1 stderr=<b>\nsecond line",
                                 .tail = "\n"}}},
          .captured = true,
          .elapsed = milliseconds(500)};
}

// A run with one case of each outcome; the failing one has a notice and passes 60 seconds.
void play_run(Reporter& reporter) {
  reporter.run_started({.case_count = 3, .shuffle_seed = 7});
  reporter.case_started(kPasses);
  reporter.case_finished({.entry = &kPasses,
                          .verdict = Verdict::passed,
                          .tries = {{.output = "hello\n"}},
                          .captured = true,
                          .elapsed = milliseconds(12)});
  reporter.case_started(kFails);
  // Both events come while the case is open. With one case at a time, pretty has already written
  // the start of the case's line, so the notice must first end it; the long-running line then
  // finds itself at the start of a line and adds no break.
  reporter.case_notice(kFails, kNotice);
  reporter.case_running_long(kFails);
  reporter.case_finished(failure("working\n"));
  reporter.case_started(kSkipped);
  // An ignored case is given no tries and no time, so a reporter can't take a first or last try
  // for granted.
  reporter.case_finished({.entry = &kSkipped, .verdict = Verdict::ignored});
  // The cases' times add up to 512 ms, so the 1.25 s in the expected texts can only come from this
  // event, as can the two filtered cases.
  reporter.run_finished({.elapsed = milliseconds(1250), .filtered_out = 2});
}

// Holds copies of the text, since the sinks it comes from end with play.
struct Played {
  std::string output;
  std::string errors;
};

Played play(ReportFormat format, bool one_at_a_time,
            const std::function<void(Reporter&)>& events = play_run) {
  // Declared before the reporters, which are handed references to them, so the sinks are destroyed
  // last.
  StringSink output;
  StringSink errors;
  auto reporters = make_reporters({.format = format}, "suite", one_at_a_time,
                                  {.output = output, .errors = errors});
  // The plan names no JUnit file, so the format's reporter is the only one.
  EXPECT_EQ(reporters.size(), 1u);
  events(*reporters.front());
  return {output.text(), errors.text()};
}

// What pretty and terse both write after the outcome lines. The section shows the captured output
// before the failure's head, message and tail, so the first line break after "second line" is the
// tail's. The passing case's "hello" is nowhere, as play doesn't ask for the output of passing
// cases.
const std::string kFailureSection =
    "\nfailures:\n\n---- fails stdout ----\nworking\n"
    "thread 'fails' failed at suite/s.cpp:21:5:\nexpected success; status=1 stderr=<b>\n"
    "second line\n\n\nfailures:\n    fails\n"
    "\ntest result: FAILED. 1 passed; 1 failed; 1 ignored; 0 measured; 2 filtered out; "
    "finished in 1.25s\n\n";

TEST(Reporters, ConsoleFormatsWriteTheWholeRunWithNoticesOnLinesOfTheirOwn) {
  const std::string notice = "test fails: " + std::string(kNotice) + "\n";
  const std::string long_running = "test fails has been running for over 60 seconds\n";
  // Terse writes one character a case: the dot goes out for passes, the notice closes that line,
  // and the F and i that follow the two lines of text start a new one.
  const struct {
    const char* title;
    ReportFormat format;
    bool one_at_a_time;
    std::string output;
  } cases[] = {
      {"pretty, one case at a time: the notice breaks the open line, which opens again",
       ReportFormat::pretty, true,
       "\nrunning 3 tests\nshuffle seed: 7\ntest passes ... ok\ntest fails ... \n" + notice +
           long_running + "test fails ... FAILED\ntest skipped ... ignored, needs a network\n" +
           kFailureSection},
      {"pretty, cases at once: lines are written whole", ReportFormat::pretty, false,
       "\nrunning 3 tests\nshuffle seed: 7\ntest passes ... ok\n" + notice + long_running +
           "test fails ... FAILED\ntest skipped ... ignored, needs a network\n" + kFailureSection},
      {"terse: the notice ends the line of outcomes", ReportFormat::terse, true,
       "\nrunning 3 tests\nshuffle seed: 7\n.\n" + notice + long_running + "Fi" + kFailureSection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const Played played = play(c.format, c.one_at_a_time);
    EXPECT_EQ(played.output, c.output);
    // The console formats put notices in the report itself, so nothing is left for the error
    // stream.
    EXPECT_EQ(played.errors, "");
  }
}

TEST(Reporters, JsonWritesLibtestEventsAndLeavesNoticesToStandardError) {
  const Played played = play(ReportFormat::json, true);
  // The notice is in none of these events, and the long-running case is the timeout event. The ok
  // event lacks the "hello" that was captured, while the failed event's stdout holds the captured
  // "working" and then the failure's head, message and tail as one string. The ignored event has
  // no exec_time.
  EXPECT_EQ(
      played.output,
      "{ \"type\": \"suite\", \"event\": \"started\", \"test_count\": 3, \"shuffle_seed\": 7 }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"passes\" }\n"
      "{ \"type\": \"test\", \"name\": \"passes\", \"event\": \"ok\", \"exec_time\": 0.012000 }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"fails\" }\n"
      "{ \"type\": \"test\", \"event\": \"timeout\", \"name\": \"fails\" }\n"
      "{ \"type\": \"test\", \"name\": \"fails\", \"event\": \"failed\", \"exec_time\": 0.500000, "
      "\"stdout\": \"working\\nthread 'fails' failed at suite/s.cpp:21:5:\\nexpected success; "
      "status=1 stderr=<b>\\nsecond line\\n\" }\n"
      "{ \"type\": \"test\", \"event\": \"started\", \"name\": \"skipped\" }\n"
      "{ \"type\": \"test\", \"name\": \"skipped\", \"event\": \"ignored\", \"message\": \"needs a "
      "network\" }\n"
      "{ \"type\": \"suite\", \"event\": \"failed\", \"passed\": 1, \"failed\": 1, \"ignored\": 1, "
      "\"measured\": 0, \"filtered_out\": 2, \"exec_time\": 1.250000 }\n");
#ifndef _WIN32  // the strict parsers are Linux's
  // Checks each line alone, the way a reader takes the events: an object broken across two lines
  // would fail here.
  std::istringstream lines(played.output);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(test_support::is_json(line)) << line;
#endif
  EXPECT_EQ(played.errors, "test fails: " + std::string(kNotice) + "\n");
}

// As libtest: an ok event carries stdout only with --show-output, and only when there is some.
TEST(Reporters, JsonShowsWhatPassingCasesPrintedWhenAsked) {
  // Built by hand, as play has no way to set show_output.
  StringSink output;
  StringSink errors;
  auto reporters = make_reporters({.format = ReportFormat::json, .show_output = true}, "suite",
                                  true, {.output = output, .errors = errors});
  Reporter& reporter = *reporters.front();
  reporter.case_finished({.entry = &kPasses,
                          .verdict = Verdict::passed,
                          .tries = {{.output = "hello\n"}},
                          .captured = true,
                          .elapsed = milliseconds(12)});
  // One try with nothing captured, and no time given: the ok event then has no stdout field at
  // all, rather than an empty one, and an exec_time of zero.
  reporter.case_finished(
      {.entry = &kPasses, .verdict = Verdict::passed, .tries = {{}}, .captured = true});
  EXPECT_EQ(output.text(),
            "{ \"type\": \"test\", \"name\": \"passes\", \"event\": \"ok\", \"exec_time\": "
            "0.012000, \"stdout\": \"hello\\n\" }\n"
            "{ \"type\": \"test\", \"name\": \"passes\", \"event\": \"ok\", \"exec_time\": "
            "0.000000 }\n");
}

// Replaces the two values that change with the machine and the moment, but keeps the attribute's
// name, so a missing attribute still fails the comparison. The placeholders put a raw opening
// angle bracket in an attribute, which XML forbids, so the parser is given the text from before
// the masking.
std::string masked(const std::string& xml) {
  static const std::regex varying(" (timestamp|hostname)=\"[^\"]*\"");
  return std::regex_replace(xml, varying, " $1=\"<$1>\"");
}

TEST(Reporters, JunitPutsTheReasonInTheMessageAndNoticesInSystemErr) {
  const Played played = play(ReportFormat::junit, true);
  // Unlike JSON, JUnit shows the passing case's output without being asked. Times have three
  // decimals, 12 ms being 0.012. The message attribute stops at the first line while the failure
  // element has the whole text, and the notice and the long-running line share the failing case's
  // system-err in the order they came.
  EXPECT_EQ(
      masked(played.output),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<testsuites tests=\"3\" failures=\"1\" errors=\"0\" time=\"1.250\">\n"
      "  <testsuite name=\"suite\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\" "
      "time=\"1.250\" timestamp=\"<timestamp>\" hostname=\"<hostname>\">\n"
      "    <properties>\n      <property name=\"shuffle_seed\" value=\"7\"/>\n    </properties>\n"
      "    <testcase classname=\"suite\" name=\"passes\" file=\"suite/s.cpp\" line=\"10\" "
      "time=\"0.012\">\n"
      "      <system-out>hello\n</system-out>\n    </testcase>\n"
      "    <testcase classname=\"suite\" name=\"fails\" file=\"suite/s.cpp\" line=\"20\" "
      "time=\"0.500\">\n"
      "      <failure message=\"expected success; status=1 stderr=&lt;b&gt;\" type=\"failure\">"
      "thread &apos;fails&apos; failed at suite/s.cpp:21:5:\nexpected success; status=1 "
      "stderr=&lt;b&gt;\nsecond line\n</failure>\n"
      "      <system-out>working\n</system-out>\n"
      "      <system-err>test fails: kivo exited 1.0 s ago but a process it started holds "
      "&lt;it&gt;\ntest fails has been running for over 60 seconds\n</system-err>\n"
      "    </testcase>\n"
      "    <testcase classname=\"suite\" name=\"skipped\" file=\"suite/s.cpp\" line=\"30\" "
      "time=\"0.000\">\n      <skipped message=\"needs a network\">needs a network</skipped>\n"
      "    </testcase>\n"
      "  </testsuite>\n</testsuites>\n");
#ifndef _WIN32
  const auto counts = test_support::parse_xml(played.output);
  // An assertion that stops the test, as the count below is read through this pointer-like result.
  ASSERT_TRUE(counts) << played.output;
  EXPECT_EQ(counts->testcases, 3u);
#endif
  EXPECT_EQ(played.errors, "");
}

// GitLab joins <failure> and <system-out>: a case that printed nothing has no <system-out>, so
// its failure text is shown once.
TEST(Reporters, JunitLeavesOutSystemOutWhenTheCasePrintedNothing) {
  // Both cases have one try with empty output, so what sets them apart in the report is the
  // failure alone.
  const Played played = play(ReportFormat::junit, true, [](Reporter& reporter) {
    reporter.run_started({.case_count = 2});
    reporter.case_finished(
        {.entry = &kPasses, .verdict = Verdict::passed, .tries = {{}}, .captured = true});
    reporter.case_finished(failure(""));
    reporter.run_finished({});
  });
  // With neither output nor failure to hold, the passing testcase closes itself. The failing one
  // must end straight after its failure element.
  EXPECT_THAT(played.output,
              HasSubstr("<testcase classname=\"suite\" name=\"passes\" file=\"suite/s.cpp\" "
                        "line=\"10\" time=\"0.000\"/>\n"));
  EXPECT_THAT(played.output, Not(HasSubstr("<system-out>")));
  EXPECT_THAT(played.output, HasSubstr("second line\n</failure>\n    </testcase>\n"));
}

// The head and message differ from those of failure(), so the expected texts show which try a
// piece came from. The tail adds a line after the message, which a report must keep in the try's
// text but leave out of its one-line summary.
CaseTry failed_try(std::string heading, std::string output) {
  return {.heading = std::move(heading),
          .output = std::move(output),
          .failure = {.head = "thread 'x' failed at suite/s.cpp:11:5:\n",
                      .message = "expected <ok>",
                      .tail = "\nreproduce: kivo\n"}};
}

// A case that passed on its second try of three, and one that failed all three.
void play_retried_run(Reporter& reporter) {
  reporter.run_started({.case_count = 2});
  // The second try has only a heading; having no failure, it is the one that passed. Headings
  // after the first begin with a line break, which parts the tries in console text. JUnit gives
  // each try an element of its own, and its expected text starts at "try 2" without that break.
  CaseResult flaky{
      .entry = &kPasses,
      .verdict = Verdict::passed,
      .tries = {failed_try("try 1 of 3:\n", "first\n"), {.heading = "\ntry 2 of 3:\n"}},
      .captured = true,
      .elapsed = milliseconds(12),
      .tries_allowed = 3,
      .case_artifacts_folder = "arts/passes"};
  // Set on the try itself, not sent through case_notice, so it belongs to try 1 and JUnit can put
  // it in that try's own system-err.
  flaky.tries.front().notices = {"kivo left processes running; stopped them"};
  reporter.case_finished(std::move(flaky));
  CaseResult failed = failure("working\n");
  failed.tries.back().heading = "\ntry 3 of 3:\n";
  // Inserting at the front keeps failure()'s try last, which gives three failed tries with output
  // in the third alone. The testcase's own system-out comes from the first try, so the expected
  // XML has none for this case.
  failed.tries.insert(failed.tries.begin(),
                      {failed_try("try 1 of 3:\n", ""), failed_try("\ntry 2 of 3:\n", "")});
  failed.tries_allowed = 3;
  reporter.case_finished(std::move(failed));
  reporter.run_finished({.elapsed = milliseconds(1250)});
}

TEST(Reporters, FlakyCasesPassAndEveryFormatTellsTheirTries) {
  const std::string pretty = play(ReportFormat::pretty, false, play_retried_run).output;
  // These fragments cover the joints: how the outcome is worded, where one try's text meets the
  // next, and the flaky summary between the list of failures and the result line. The flaky case
  // is the 1 passed, so only the other case makes the run fail.
  for (const std::string_view expected : {
           "test passes ... ok (flaky: passed on try 2 of 3)\ntest fails ... FAILED\n",
           "---- fails stdout ----\ntry 1 of 3:\nthread 'x' failed at suite/s.cpp:11:5:\n"
           "expected <ok>\nreproduce: kivo\n\ntry 2 of 3:\nthread 'x' failed",
           "reproduce: kivo\n\ntry 3 of 3:\nworking\nthread 'fails' failed at ",
           "\n    fails\n\nflaky: passes (passed on try 2 of 3)\n\ntest result: FAILED. 1 passed; "
           "1 failed;",
       }) {
    EXPECT_THAT(pretty, HasSubstr(expected)) << expected << "\n---\n" << pretty;
  }
  EXPECT_THAT(play(ReportFormat::terse, false, play_retried_run).output,
              HasSubstr("\nflaky: passes (passed on try 2 of 3)\n\ntest result: "));

  // The tries field is the number made, not the number allowed: 2 for the case that passed on its
  // second try of three. The ok event ends right after the artifacts folder, so the failed try's
  // text isn't in it.
  const std::string json = play(ReportFormat::json, false, play_retried_run).output;
  // The failed tries' artifacts are kept though the case passed.
  EXPECT_THAT(json, HasSubstr("\"name\": \"passes\", \"event\": \"ok\", \"exec_time\": 0.012000, "
                              "\"tries\": 2, \"artifacts\": \"arts/passes\" }\n"));
  EXPECT_THAT(json,
              HasSubstr("\"event\": \"failed\", \"exec_time\": 0.500000, \"tries\": 3, \"stdout\": "
                        "\"try 1 of 3:\\nthread 'x' failed"));

  // Surefire's shape: the first try in <failure>, each later one after it, its text in a
  // <stackTrace>, its output and notices in a <system-out> and <system-err> of its own; the
  // testcase's own <system-out> is the first try's when all failed, the passing try's when one
  // passed.
  const std::string xml = play(ReportFormat::junit, false, play_retried_run).output;
  // The first fragment runs from the testcase's attributes to its closing tag, so it also proves
  // that the flaky case has no plain failure element, and no system-out for the passing try, which
  // printed nothing.
  for (const std::string_view expected : {
           "line=\"10\" time=\"0.012\">\n      <flakyFailure message=\"expected &lt;ok&gt;\" "
           "type=\"failure\"><stackTrace>try 1 of 3:\nthread &apos;x&apos; failed at "
           "suite/s.cpp:11:5:\nexpected &lt;ok&gt;\nreproduce: kivo\n</stackTrace>"
           "<system-out>first\n</system-out><system-err>test passes: kivo left processes running; "
           "stopped them\n</system-err></flakyFailure>\n    </testcase>\n",
           "line=\"20\" time=\"0.500\">\n      <failure message=\"expected &lt;ok&gt;\" "
           "type=\"failure\">try 1 of 3:\nthread &apos;x&apos; failed at suite/s.cpp:11:5:\n"
           "expected &lt;ok&gt;\nreproduce: kivo\n</failure>\n"
           "      <rerunFailure message=\"expected &lt;ok&gt;\" type=\"failure\"><stackTrace>try 2 "
           "of 3:\nthread &apos;x&apos; failed at suite/s.cpp:11:5:\nexpected &lt;ok&gt;\n"
           "reproduce: kivo\n</stackTrace></rerunFailure>\n"
           "      <rerunFailure message=\"expected success; status=1 stderr=&lt;b&gt;\" "
           "type=\"failure\"><stackTrace>try 3 of 3:\nthread &apos;fails&apos; failed at "
           "suite/s.cpp:21:5:\nexpected success; status=1 stderr=&lt;b&gt;\nsecond line\n"
           "</stackTrace><system-out>working\n</system-out></rerunFailure>\n    </testcase>\n",
       }) {
    EXPECT_THAT(xml, HasSubstr(expected)) << expected << "\n---\n" << xml;
  }
#ifndef _WIN32
  // Five tries in all, yet two testcases: a rerun is an element inside its case, not a case of its
  // own.
  const auto counts = test_support::parse_xml(xml);
  ASSERT_TRUE(counts) << xml;
  EXPECT_EQ(counts->testcases, 2u);
#endif
}

// A failure quoting the tool's output as a case quotes it, through message().
FailureText quoting(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  // Built by message() and not by hand, so each quote's offset and size describe the very text
  // they came with. This matters because bounded_failure_text skips a quote whose range doesn't
  // fit its message, and would then leave it uncut.
  FailureMessage quoted =
      message("expected success; stdout=",
              stream_output("stdout", test_support::captured_output(stdout_bytes)),
              " stderr=", stream_output("stderr", test_support::captured_output(stderr_bytes)));
  return {.head = "thread 'fails' failed at suite/s.cpp:21:5:\n",
          .message = std::move(quoted.text),
          .tail = "\n",
          .outputs = std::move(quoted.outputs)};
}

// The line between a quote's ends, less the line breaks around it (which JSON escapes).
std::string left_out(std::size_t bytes, std::string_view stream, std::string_view where = "") {
  // Spelled out here rather than taken from the code under test, so a change of wording there
  // fails the tests. An empty where stands for a quote that no file keeps.
  return "[... " + std::to_string(bytes) + " bytes of " + std::string(stream) + " left out; " +
         (where.empty() ? std::string("run with --artifacts DIR to keep all of it")
                        : "all of it in " + std::string(where)) +
         " ...]";
}

// For pieces of more than one byte, such as the three of U+FFFD, which the string constructor that
// takes a count can't repeat.
std::string repeated(std::string_view piece, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i)
    text += piece;
  return text;
}

// Beside a three-byte stderr, stdout keeps the rest of the budget: its first half, then the
// line, then the rest.
TEST(Reporters, BoundedFailureTextKeepsBothEndsWithinTheBudgetCountingTheBytesAsWritten) {
  // The smaller quote is served first: "err" takes its 3 bytes and leaves all the rest to stdout.
  // The first half is rounded up, so a share of 5 would be 3 bytes at the start and 2 at the end.
  const std::size_t share = kQuotedOutputBudget - 3;
  const std::size_t first = share - share / 2;
  const std::size_t last = share / 2;
  const std::string start(first, 'a');
  const std::string end(last, 'z');
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD, three bytes of text for one written
  // In the case with é, first - 1 letters and the two bytes of é are one over the first half, so é
  // is dropped and first - 1 bytes remain. The end works alike, and 2 + 10 + 2 = 14 bytes are left
  // out. In the case of invalid bytes each costs three of the share, so a half of 8 would hold two
  // replacements and leave 2 bytes of it unused.
  const struct {
    const char* title;
    std::string stdout_bytes;
    std::string_view kept_file;
    std::string shown;
  } cases[] = {
      {"the budget exactly: nothing left out", start + end, "", start + end},
      {"a byte more: one left out", start + "x" + end, "",
       start + "\n" + left_out(1, "stdout") + "\n" + end},
      {"with a file that keeps all of it, that file", start + "xyz" + end,
       "arts/case/try-2/stdout-2",
       start + "\n" + left_out(3, "stdout", "arts/case/try-2/stdout-2") + "\n" + end},
      {"a character is never split",
       start.substr(1) + "é" + std::string(10, 'x') + "é" + end.substr(1), "",
       start.substr(1) + "\n" + left_out(14, "stdout") + "\n" + end.substr(1)},
      {"invalid bytes count as the bytes kivo wrote, not as their text",
       std::string(100'000, '\xff'), "",
       repeated(replacement, first / 3) + "\n" +
           left_out(100'000 - first / 3 - last / 3, "stdout") + "\n" +
           repeated(replacement, last / 3)},
      {"no output: nothing to bound", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FailureText failure = quoting(c.stdout_bytes, "err");
    // stdout is quoted first in the message, so it is the front entry. Where the case names no
    // file, the line between the ends advises running with --artifacts instead.
    failure.outputs.front().kept_file = c.kept_file;
    const std::string bounded = bounded_failure_text(failure);
    // The head, the tail and the words around the quotes are outside the budget and stay whole.
    EXPECT_EQ(bounded,
              failure.head + "expected success; stdout=" + c.shown + " stderr=err" + failure.tail);
  }
}

// JSON and JUnit stay small whatever the tool wrote, under GitHub's 64 KB for an annotation's
// text; the pretty report shows all of it.
TEST(Reporters, StructuredReportsBoundTheToolsOutputAndPrettyKeepsItWhole) {
  // Both streams are 1,048,576 + 16 bytes long, and quotes of equal size split the budget evenly,
  // which lets one count of left-out bytes serve both below. The marks at either end show that
  // each stream kept its start and its end.
  const std::string out = "out-start" + std::string(1 << 20, 'o') + "out-end";
  const std::string err = "err-start" + std::string(1 << 20, 'r') + "err-end";
  const auto events = [&](Reporter& reporter) {
    reporter.run_started({.case_count = 1});
    CaseResult failed = failure("");
    // Replaces only the failure; the try's captured output stays empty, so the quotes are what
    // makes the report large.
    failed.tries.back().failure = quoting(out, err);
    reporter.case_finished(std::move(failed));
    reporter.run_finished({});
  };
  const std::size_t left = out.size() - kQuotedOutputBudget / 2;
  for (const ReportFormat format : {ReportFormat::json, ReportFormat::junit}) {
    const std::string report = play(format, true, events).output;
    // The spare 4096 bytes are for all that isn't quoted: the events or elements, the left-out
    // lines and the failure's own words.
    EXPECT_LT(report.size(), kQuotedOutputBudget + 4096);
    for (const std::string& expected :
         {std::string("out-start"), std::string("out-end"), std::string("err-start"),
          std::string("err-end"), left_out(left, "stdout"), left_out(left, "stderr")}) {
      EXPECT_NE(report.find(expected), std::string::npos) << expected;
    }
  }
  const std::string pretty = play(ReportFormat::pretty, true, events).output;
  // Found in one piece with the words between them, which shows that neither stream lost a byte.
  EXPECT_NE(pretty.find(out + " stderr=" + err), std::string::npos);
  EXPECT_THAT(pretty, Not(HasSubstr("left out")));
}

// With --artifacts each try's line between the ends names that try's own file; JSON names the
// case's folder, and JUnit lists the files of every try in the testcase's own <system-out>.
TEST(Reporters, StructuredReportsNameEachTrysArtifacts) {
  // One byte more than the budget leaves beside "err", so each try makes the smallest cut, exactly
  // 1 byte. The budget is each try's own: shared between the two, it would leave out far more.
  const std::string out(kQuotedOutputBudget - 3 + 1, 'o');
  const auto events = [&](Reporter& reporter) {
    reporter.run_started({.case_count = 1});
    CaseResult failed = failure("last\n");
    // This output has no line break at its end, yet the first attachment line must still start on
    // a line of its own.
    failed.tries.insert(failed.tries.begin(), failed_try("try 1 of 2:\n", "first"));
    failed.tries_allowed = 2;
    failed.case_artifacts_folder = "arts/fails";
    // Covers the try just inserted and failure()'s, now the second. Tries are numbered from 1 in
    // the folder names, so index 0 gets try-1.
    for (std::size_t i = 0; i < 2; ++i) {
      CaseTry& attempt = failed.tries[i];
      const std::string folder = "arts/fails/try-" + std::to_string(i + 1);
      attempt.failure = quoting(out, "err");
      attempt.failure.outputs.front().kept_file = folder + "/stdout";
      attempt.artifact_files = {folder + "/run.sh", folder + "/stdout"};
    }
    failed.tries.back().heading = "\ntry 2 of 2:\n";
    reporter.case_finished(std::move(failed));
    reporter.run_finished({});
  };
  for (const ReportFormat format : {ReportFormat::json, ReportFormat::junit}) {
    const std::string report = play(format, true, events).output;
    for (const std::string& expected : {left_out(1, "stdout", "arts/fails/try-1/stdout"),
                                        left_out(1, "stdout", "arts/fails/try-2/stdout")}) {
      EXPECT_NE(report.find(expected), std::string::npos) << expected;
    }
  }
  EXPECT_THAT(play(ReportFormat::json, true, events).output,
              HasSubstr(", \"artifacts\": \"arts/fails\" }\n"));
  const std::string xml = play(ReportFormat::junit, true, events).output;
  // On lines of their own, after the first try's output, each try's script first.
  EXPECT_THAT(xml, HasSubstr("<system-out>last\n</system-out></rerunFailure>\n"
                             "      <system-out>first\n[[ATTACHMENT|arts/fails/try-1/run.sh]]\n"
                             "[[ATTACHMENT|arts/fails/try-1/stdout]]\n"
                             "[[ATTACHMENT|arts/fails/try-2/run.sh]]\n"
                             "[[ATTACHMENT|arts/fails/try-2/stdout]]\n</system-out>\n"));
#ifndef _WIN32
  EXPECT_TRUE(test_support::parse_xml(xml)) << xml;
#endif
}

TEST(Reporters, FailureSummaryIsTheFirstLineCutOnACharacterBoundary) {
  const std::string long_ascii(250, 'a');
  const std::string long_wide = std::string(199, 'b') + "é" + std::string(50, 'c');
  // The cut is at 200 bytes, and the dots are added after it. In long_wide, é takes the bytes at
  // 199 and 200, so a cut at 200 would split it; the cut moves back to 199 and é is dropped whole.
  // Line breaks before the first text are passed over, and a carriage return at the line's end is
  // not part of the summary.
  const struct {
    std::string message;
    std::string summary;
  } cases[] = {
      {"expected 3; sum=2", "expected 3; sum=2"},
      {"expected success; status=1 stderr=first\nsecond",
       "expected success; status=1 stderr=first"},
      {"", ""},
      {"\r\nexpected a line\r\nthen more", "expected a line"},
      {long_ascii, std::string(200, 'a') + "..."},
      {long_wide, std::string(199, 'b') + "..."},  // é would straddle the cut
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_summary(c.message), c.summary) << c.message;
  }
}

TEST(Reporters, ListingIsEachFormatsOwn) {
  // The benchmark comes first, so the expected order is the list's own and not tests before
  // benchmarks. The ignored case is still listed, as a plain test.
  const ScheduledCase listed[] = {{.entry = &kBenchmark}, {.entry = &kSkipped}};
  const auto list = [&](Reporter& reporter) { reporter.list_cases(listed); };
  EXPECT_EQ(play(ReportFormat::pretty, true, list).output,
            "measures: benchmark\nskipped: test\n\n1 test, 1 benchmark\n");
  EXPECT_EQ(play(ReportFormat::terse, true, list).output, "measures: benchmark\nskipped: test\n");
  const std::string json = play(ReportFormat::json, true, list).output;
  // The ignored case is counted in two fields of the closing event, among tests and as ignored, so
  // the total is 1 + 1 = 2 and not 3. Positions the entries leave unset, such as the columns and
  // the end line, come out as 0.
  EXPECT_EQ(json,
            "{ \"type\": \"suite\", \"event\": \"discovery\" }\n"
            "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"measures\", \"ignore\": "
            "false, \"ignore_message\": \"\", \"source_path\": \"suite/s.cpp\", \"start_line\": "
            "40, \"start_col\": 0, \"end_line\": 0, \"end_col\": 0 }\n"
            "{ \"type\": \"test\", \"event\": \"discovered\", \"name\": \"skipped\", \"ignore\": "
            "true, \"ignore_message\": \"needs a network\", \"source_path\": \"suite/s.cpp\", "
            "\"start_line\": 30, \"start_col\": 0, \"end_line\": 0, \"end_col\": 0 }\n"
            "{ \"type\": \"suite\", \"event\": \"completed\", \"tests\": 1, \"benchmarks\": 1, "
            "\"total\": 2, \"ignored\": 1 }\n");
}

}  // namespace
}  // namespace runner
