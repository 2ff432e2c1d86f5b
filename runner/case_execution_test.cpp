/*
 * Runs small cases through execute_case() and checks the CaseResult that comes back: verdict,
 * tries, failure text, quoted outputs, kept artifacts and time. The cases are plain functions
 * without parameters wrapped into constant CaseEntry objects, so the tests steer them through
 * variables at namespace level, which have to be set before execute_case() is called. Evidence
 * goes in through leave(), which hands over TestEvidence objects that count into evidence_log when
 * the runner gathers or releases them. Notices reach a listener that either drops or records them.
 * The last test checks report_path_text() without running a case.
 */
#include "runner/case_execution.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/checks.h"
#include "support/shell_line.h"
#include "support/temp_dir.h"
#include "support/text.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tool_run.h"

namespace runner {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// For tests that look only at the result: the listener hears nothing, yet each try still keeps its
// own notices in CaseTry::notices.
class IgnoredNotices final : public CaseNoticeListener {
 public:
  void case_notice(const CaseEntry&, std::string_view) override {}
};

// Joins what printed() yields without adding separators, so a check on line ends between tries
// sees just what the runner put there.
std::string printed_text(const CaseResult& result) {
  std::string text;
  for (const std::string_view part : result.printed())
    text += part;
  return text;
}

// Shared by fails_at_first() and its test, and not reset by a run: five failures with three tries
// leave 2 here, which would make the next run fail if it did not set the value again.
int failing_calls_left = 0;
int calls = 0;

// Fails while failing_calls_left lasts, saying which call it is.
void fails_at_first() {
  // Counted first, so that the first call says 1, and the output and the notice come before the
  // failure, so that a failing try holds both.
  ++calls;
  case_output() << "call " << calls << "\n";
  case_notice("notice of call " + std::to_string(calls));
  if (failing_calls_left > 0) {
    // Has to happen before fail(), which ends the call; otherwise the count would never drop and
    // no retry could pass.
    --failing_calls_left;
    fail("not yet");
  }
}
constexpr CaseEntry kFailsAtFirst{.name = "fails_at_first", .run = &wrap_case<&fails_at_first>};

// With 2 retries and 1 failing call, call 1 fails and call 2 passes: two tries, flaky, and the
// third allowed try is not used. With 5 failing calls, the three allowed tries all fail and the
// last one's verdict stands.
TEST(ExecuteCase, RunsAFailingCaseAgainUntilATryPassesOrNoneIsLeft) {
  const struct {
    const char* title;
    std::size_t retries;
    int failing_calls;
    Verdict verdict;
    // Expected count of calls of the body, which is also the expected number of tries.
    int calls;
    bool flaky;
  } cases[] = {
      {"no retries: one try", 0, 1, Verdict::failed, 1, false},
      {"passes on the second of three", 2, 1, Verdict::passed, 2, true},
      {"fails every try", 2, 5, Verdict::failed, 3, false},
      {"passes at once: no retry", 3, 0, Verdict::passed, 1, false},
  };
  IgnoredNotices notices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    failing_calls_left = c.failing_calls;
    calls = 0;
    const CaseResult result = execute_case(kFailsAtFirst, {.retries = c.retries}, notices);
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result.tries.size(), static_cast<std::size_t>(c.calls));
    // Counts the tries that were allowed, not those that ran: the second row allows 3 and uses 2.
    EXPECT_EQ(result.tries_allowed, c.retries + 1);
    EXPECT_EQ(result.flaky(), c.flaky);
  }
  // Each try's heading, output and failure are kept, in order.
  failing_calls_left = 5;
  calls = 0;
  // One retry allows two tries, and with five failures to give neither can pass.
  const CaseResult retried = execute_case(kFailsAtFirst, {.retries = 1}, notices);
  const std::string text = printed_text(retried);
  // Each try keeps what it said.
  ASSERT_EQ(retried.tries.size(), 2u);
  EXPECT_EQ(retried.tries[0].notices, std::vector<std::string>{"notice of call 1"});
  EXPECT_EQ(retried.tries[1].notices, std::vector<std::string>{"notice of call 2"});
  // The pattern stops before the place of the failure, so edits that move the fail() line do not
  // break it.
  const std::size_t first = text.find("try 1 of 2:\ncall 1\nthread 'fails_at_first' failed at ");
  // Of the two line ends at the start, one ends the first try's text and the other is the blank
  // line that a later heading begins with.
  const std::size_t second = text.find("\n\ntry 2 of 2:\ncall 2\nthread 'fails_at_first' failed");
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second) << text;
  EXPECT_THAT(text, Not(HasSubstr("call 3")));
}

// PowerShell is named, on Windows.
std::string reproduce_label() {
  // The tests expect the command directly after this text, so the space at its end counts.
  return support::native_shell() == support::Shell::posix_sh ? "reproduce: "
                                                             : "reproduce (PowerShell): ";
}

// Evidence as a case leaves it, saying what the runner asked of it.
struct EvidenceLog {
  // Calls of artifacts() and of release(), summed over every piece of evidence that shares the
  // log.
  int gathered = 0;
  int released = 0;
};

// Once handed over, the object is out of the test's reach, so it reports into a log outside
// itself, which has to outlive it. The optional functions let a case supply artifacts or throw at
// either step.
class TestEvidence final : public TryEvidence {
 public:
  using Gather = std::function<Artifacts(std::string_view, std::span<const QuotedOutput>)>;
  TestEvidence(EvidenceLog& log, std::optional<Reproduction> reproduction, Gather gather = {},
               std::function<void()> on_release = {})
      : log_(log),
        reproduction_(std::move(reproduction)),
        gather_(std::move(gather)),
        on_release_(std::move(on_release)) {}
  ~TestEvidence() override = default;

  std::optional<Reproduction> reproduction() const override { return reproduction_; }
  Artifacts artifacts(std::string_view message, std::span<const QuotedOutput> outputs) override {
    // Counted before gather_ runs, so that a gathering that throws is counted as well.
    ++log_.gathered;
    return gather_ ? gather_(message, outputs) : Artifacts{};
  }
  void release() override {
    // Counted before on_release_ runs, so a release that throws still shows in the log.
    ++log_.released;
    if (on_release_)
      on_release_();
  }

 private:
  EvidenceLog& log_;
  std::optional<Reproduction> reproduction_;
  Gather gather_;
  std::function<void()> on_release_;
};

// Adds up across runs: a test sets it to {} just before the run whose counts it checks.
EvidenceLog evidence_log;

// Leaves one piece of evidence for the running try. A case that calls it twice leaves two, and the
// order of the calls decides which is the latest.
void leave(std::optional<Reproduction> reproduction, TestEvidence::Gather gather = {},
           std::function<void()> on_release = {}) {
  EvidenceList evidence;
  evidence.push_back(std::make_unique<TestEvidence>(evidence_log, std::move(reproduction),
                                                    std::move(gather), std::move(on_release)));
  leave_evidence(evidence);
}

// Chooses the verdict of offers_a_reproduction(): true makes its check() fail, false lets the case
// pass with the same evidence left.
bool reproduction_then_fails = true;

void offers_a_reproduction() {
  leave(Reproduction{.command = "first command", .note = "note: first"});
  // The quotes in the command have to reach the failure text unchanged: the runner adds its label
  // in front and quotes nothing again.
  leave(Reproduction{.command = "tool 'it''s'", .note = "note: the home is gone"});
  check(!reproduction_then_fails, "failed after running the tool");
}
constexpr CaseEntry kReproducible{.name = "reproducible",
                                  .run = &wrap_case<&offers_a_reproduction>};

void offers_one_without_note() {
  leave(Reproduction{.command = "tool"});
  fail("failed");
}
constexpr CaseEntry kWithoutNote{.name = "without_note",
                                 .run = &wrap_case<&offers_one_without_note>};

// Whatever the verdict, every piece of evidence left is released once it is in; only a failure
// is gathered, and then only with artifacts kept.
TEST(ExecuteCase, EndsAFailureWithTheLatestReproductionAfterItsNote) {
  IgnoredNotices notices;
  reproduction_then_fails = true;
  evidence_log = {};
  // No artifacts folder is set, so even this failure must not be gathered.
  const CaseResult failed = execute_case(kReproducible, {}, notices);
  const std::string& tail = failed.tries.back().failure.tail;
  EXPECT_TRUE(tail.ends_with("\nnote: the home is gone\n" + reproduce_label() + "tool 'it''s'\n"))
      << tail;
  // Both the command and the note of the earlier reproduction hold this word, so neither may
  // appear.
  EXPECT_THAT(tail, Not(HasSubstr("first")));
  EXPECT_EQ(evidence_log.released, 2);
  EXPECT_EQ(evidence_log.gathered, 0);

  const CaseResult plain = execute_case(kWithoutNote, {}, notices);
  const std::string& plain_tail = plain.tries.back().failure.tail;
  // Without a note the label follows the line break directly, with no empty line in between.
  EXPECT_TRUE(plain_tail.ends_with("\n" + reproduce_label() + "tool\n")) << plain_tail;

  reproduction_then_fails = false;
  evidence_log = {};
  const test_support::ScratchDir scratch;
  // A folder is given this time, so that gathered staying 0 is due to the verdict and not to
  // having nowhere to keep anything.
  const CaseResult passed = execute_case(kReproducible, {.artifacts = scratch.path()}, notices);
  EXPECT_EQ(passed.verdict, Verdict::passed);
  EXPECT_FALSE(passed.printed_anything());
  EXPECT_EQ(evidence_log.released, 2);
  EXPECT_EQ(evidence_log.gathered, 0);
  // Not even an empty folder for the case may be left behind by a passing run.
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

// The byte 0xff cannot occur in UTF-8, so the message shows U+FFFD in its place, three bytes long.
// The second output is thus 5 bytes as written and 7 as quoted.
void quotes_the_tools_output() {
  fail(message(
      "expected success; stdout=", stream_output("stdout", test_support::captured_output("out")),
      " stderr=", stream_output("stderr", test_support::captured_output("err\xff\n"))));
}
constexpr CaseEntry kQuotesOutput{.name = "quotes_output",
                                  .run = &wrap_case<&quotes_the_tools_output>};

// The message holds the output as text; the bytes as written stay beside it, to be counted.
TEST(ExecuteCase, KeepsWhereTheFailureQuotesTheToolsOutput) {
  IgnoredNotices notices;
  const CaseResult failed = execute_case(kQuotesOutput, {}, notices);
  const FailureText& failure = failed.tries.back().failure;
  ASSERT_EQ(failure.message, "expected success; stdout=out stderr=err\xEF\xBF\xBD\n");
  ASSERT_EQ(failure.outputs.size(), 2u);
  const struct {
    std::string_view stream;
    std::string_view quoted;
    std::string_view written;
  } expected[] = {{"stdout", "out", "out"}, {"stderr", "err\xEF\xBF\xBD\n", "err\xff\n"}};
  for (std::size_t i = 0; i < 2; ++i) {
    const QuotedOutput& output = failure.outputs[i];
    EXPECT_EQ(output.stream, expected[i].stream);
    // Offset and size count bytes of the message as shown: the first quote starts at byte 25 and
    // is 3 long, the second starts at byte 36 and is 7 long.
    EXPECT_EQ(std::string_view(failure.message).substr(output.offset, output.size),
              expected[i].quoted);
    // The size before the replacement: 5 for the second output, where output.size is 7.
    EXPECT_EQ(output.written_size, expected[i].written.size());
    EXPECT_EQ(output.first_bytes, expected[i].written);
    // first_bytes already holds the whole of such a short output, so nothing is left over for
    // last_bytes.
    EXPECT_EQ(output.last_bytes, "");
  }
}

// Copies each text in the order it arrives, so that a test can read them all after execute_case()
// has returned.
class RecordedNotices final : public CaseNoticeListener {
 public:
  void case_notice(const CaseEntry&, std::string_view text) override { texts.emplace_back(text); }
  std::vector<std::string> texts;
};

// The tree the artifacts copy, made once, since it is copied after the case has returned.
const support::Directory& copied_home() {
  // Being static, the folder is created on the first call and stays until the program ends, so the
  // reference returned stays good for every later run.
  static const support::TempDir home = [] {
    support::Result<support::TempDir> made = support::TempDir::create();
    const support::Directory& top = made.value().directory();
    // One regular file to be copied and, except on Windows, a FIFO beside it, which the copy has
    // to pass over and report.
    const support::Result<support::Directory> d = top.make_subdirectory("d");
    (void)d.value().write_file("f", "f");
#ifndef _WIN32
    (void)::mkfifo((made.value().path() / "d" / "fifo").c_str(), 0600);
#endif
    return std::move(made).value();
  }();
  return home.directory();
}

// The bytes a kept file takes from the failure message's quote stay valid until written.
void leaves_artifacts() {
  // This command and its note show up only when the artifacts cannot be kept; otherwise the kept
  // script takes their place.
  leave(Reproduction{.command = "tool", .note = "note: the home is gone"},
        [](std::string_view message, std::span<const QuotedOutput> outputs) {
          EXPECT_EQ(outputs.size(), 1u);
          // stderr stands before run.sh here, so finding the script first in the result shows that
          // the runner put it there. The home is copied under "home", the given tree under its own
          // name, and script names one of the files.
          return Artifacts{.files = {{"stderr", message.substr(outputs[0].offset, outputs[0].size)},
                                     {"run.sh", "exit 3\n"}},
                           .home = &copied_home(),
                           .given_trees = {{"home-at-start", {{.path = "seed", .bytes = "s"}}}},
                           .script = "run.sh"};
        });
  fail(message("failed; stderr=", stream_output("stderr", test_support::captured_output("err\n"))));
}
constexpr CaseEntry kLeavesArtifacts{.name = "leaves_artifacts",
                                     .run = &wrap_case<&leaves_artifacts>};

// The failure names the script kept instead of a line that needs the gone home, and the file
// that keeps all of a quoted output; an entry that is not copied is said; a folder that cannot
// be written is said and the verdict stays.
TEST(ExecuteCase, KeepsAFailingTrysArtifactsOrSaysWhyNot) {
  const test_support::ScratchDir scratch;
  {
    RecordedNotices notices;
    // Only one try is allowed, so the files lie directly in the case's folder and carry no number.
    // artifacts_as_given is left empty, and the reported names then start from the artifacts
    // folder itself.
    const CaseResult result =
        execute_case(kLeavesArtifacts, {.artifacts = scratch.path()}, notices);
    const std::filesystem::path kept = scratch.path() / "leaves_artifacts";
    EXPECT_EQ(result.verdict, Verdict::failed);
    const CaseTry& only = result.tries.back();
    const std::string script = support::path_to_text(kept / "run.sh");
    // PowerShell takes a quoted path alone as a string and prints it; the "& " in front makes it
    // run the script.
    EXPECT_TRUE(only.failure.tail.ends_with(reproduce_label() +
                                            (support::native_shell() == support::Shell::posix_sh
                                                 ? support::sh_word(script)
                                                 : "& " + support::powershell_string(script)) +
                                            "\n"))
        << only.failure.tail;
    EXPECT_THAT(only.failure.tail, Not(HasSubstr("the home is gone")));
    EXPECT_EQ(test_support::read_file(kept / "stderr"), "err\n");
    EXPECT_EQ(test_support::read_file(kept / "home" / "d" / "f"), "f");
    EXPECT_EQ(test_support::read_file(kept / "home-at-start" / "seed"), "s");
    // Holds trivially on Windows, where no FIFO was made.
    EXPECT_FALSE(std::filesystem::exists(kept / "home" / "d" / "fifo"));
    // The script first.
    EXPECT_EQ(only.artifact_files, (std::vector<std::string>{report_path_text(kept / "run.sh"),
                                                             report_path_text(kept / "stderr")}));
    ASSERT_EQ(only.failure.outputs.size(), 1u);
    EXPECT_EQ(only.failure.outputs[0].kept_file, report_path_text(kept / "stderr"));
    EXPECT_EQ(result.case_artifacts_folder, report_path_text(kept));
#ifndef _WIN32
    // The list is compared whole, so the entries that were copied must not cause a notice.
    EXPECT_EQ(notices.texts,
              std::vector<std::string>{"artifacts: skipped home/d/fifo: not a regular file or "
                                       "folder (a link, FIFO, device or socket)"});
#endif
  }
  {
    // Named from the folder as the user gave it, each try in its own folder and its files with
    // its number, the script first.
    std::filesystem::create_directory(scratch.path() / "tried");
    RecordedNotices notices;
    // The given spelling deliberately differs from the real folder: files are written below
    // "tried", while every reported name starts with "rel/arts".
    const CaseResult result = execute_case(
        kLeavesArtifacts,
        {.artifacts = scratch.path() / "tried", .artifacts_as_given = "rel/arts", .retries = 1},
        notices);
    ASSERT_EQ(result.tries.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // Tries are numbered from 1, and the number goes before the extension: the second try keeps
      // try-2/run-2.sh, and try-2/stderr-2, which has no extension.
      const std::string number = std::to_string(i + 1);
      const std::string folder = "rel/arts/leaves_artifacts/try-" + number;
      const CaseTry& attempt = result.tries[i];
      EXPECT_EQ(attempt.artifact_files, (std::vector<std::string>{folder + "/run-" + number + ".sh",
                                                                  folder + "/stderr-" + number}));
      ASSERT_EQ(attempt.failure.outputs.size(), 1u);
      EXPECT_EQ(attempt.failure.outputs[0].kept_file, folder + "/stderr-" + number);
      EXPECT_THAT(attempt.failure.tail, HasSubstr("run-" + number + ".sh"));
    }
    EXPECT_EQ(result.case_artifacts_folder, "rel/arts/leaves_artifacts");
    // Shows that the numbered name is the one on disk too, not just in the result.
    EXPECT_EQ(test_support::read_file(scratch.path() / "tried" / "leaves_artifacts" / "try-2" /
                                      "stderr-2"),
              "err\n");
  }
  {
    // The temporary stream closes at the end of this statement, so a regular file stands where a
    // folder is needed, and making the case's folder below it fails.
    std::ofstream(scratch.path() / "file") << "x";
    RecordedNotices notices;
    const CaseResult result =
        execute_case(kLeavesArtifacts, {.artifacts = scratch.path() / "file"}, notices);
    EXPECT_EQ(result.verdict, Verdict::failed);
    EXPECT_EQ(result.tries.back().artifact_files, std::vector<std::string>{});
    EXPECT_EQ(result.case_artifacts_folder, "");
    // With no script kept, the text falls back to the reproduction the case offered, note
    // included.
    EXPECT_THAT(result.tries.back().failure.tail,
                HasSubstr("note: the home is gone\n" + reproduce_label() + "tool\n"));
    ASSERT_EQ(notices.texts.size(), 1u);
    // Only the start is compared, as the reason after it is worded by the system.
    EXPECT_THAT(notices.texts.front(), HasSubstr("cannot keep the artifacts: "));
  }
}

// Has to be set before kGatheringFails runs with artifacts: calling an empty std::function throws
// std::bad_function_call instead of the intended exception.
std::function<void()> gathering_throws;
bool release_throws = false;

// Leaves two pieces of evidence, and only the later one throws. A gathered count of 1 shows that
// the earlier one is not asked for artifacts, and a released count of 2 that an error does not
// keep the other from being released.
void gathering_fails() {
  leave(Reproduction{.command = "earlier"});
  leave(
      Reproduction{.command = "tool"},
      [](std::string_view, std::span<const QuotedOutput>) -> Artifacts {
        gathering_throws();
        return {};
      },
      [] {
        if (release_throws)
          throw std::runtime_error("cannot remove the home");
      });
  fail("failed");
}
constexpr CaseEntry kGatheringFails{.name = "gathering_fails", .run = &wrap_case<&gathering_fails>};

// Nothing the gathering meets escapes: the verdict stays, the reproduce line is still given,
// what went wrong is a notice, and every piece of evidence is released.
TEST(ExecuteCase, GatheringThatThrowsKeepsTheVerdictAndReleasesEverything) {
  const test_support::ScratchDir scratch;
  const struct {
    const char* title;
    std::function<void()> raise;
    bool release_throws;
    // What each notice must start with, in order. The last row expects two, because its release
    // throws after its gathering did: the first error must not skip the release, nor the second
    // replace the first.
    std::vector<std::string> notices;
  } cases[] = {
      {"out of memory",
       [] { throw std::bad_alloc(); },
       false,
       {"cannot keep the artifacts: out of memory"}},
      {"a file system error",
       [] {
         // The text after "read: " differs between standard libraries, so the expected notice
         // stops there.
         throw std::filesystem::filesystem_error(
             "read", "/gone", std::make_error_code(std::errc::no_such_file_or_directory));
       },
       false,
       {"cannot keep the artifacts: filesystem error: read: "}},
      {"a failing step, its message escaped",
       [] { fail("no kivo at 'x\ny'"); },
       false,
       {"cannot keep the artifacts: no kivo at 'x\\ny'"}},
      {"something else",
       [] { throw 7; },
       true,
       {"cannot keep the artifacts: an exception of a type not derived from std::exception",
        "cannot release what the try held: cannot remove the home"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    gathering_throws = c.raise;
    release_throws = c.release_throws;
    evidence_log = {};
    RecordedNotices notices;
    const CaseResult result = execute_case(kGatheringFails, {.artifacts = scratch.path()}, notices);
    EXPECT_EQ(result.verdict, Verdict::failed);
    const CaseTry& only = result.tries.back();
    // The later command is given although its own evidence failed to gather; there is no falling
    // back to "earlier".
    EXPECT_TRUE(only.failure.tail.ends_with("\n" + reproduce_label() + "tool\n"))
        << only.failure.tail;
    EXPECT_EQ(only.artifact_files, std::vector<std::string>{});
    // Each as said, or starting so where the system words the rest.
    ASSERT_EQ(notices.texts.size(), c.notices.size());
    for (std::size_t i = 0; i < c.notices.size(); ++i)
      EXPECT_TRUE(notices.texts[i].starts_with(c.notices[i])) << notices.texts[i];
    EXPECT_EQ(evidence_log.gathered, 1);
    EXPECT_EQ(evidence_log.released, 2);
  }
}

void gathering_is_slow() {
  leave(Reproduction{.command = "tool"}, [](std::string_view, std::span<const QuotedOutput>) {
    // sleep_for() waits at least as long as asked, so if gathering counted as the case's time,
    // elapsed would reach 400 ms and the test would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // An empty file is still kept and listed, which lets the test see that the gathering took
    // place.
    return Artifacts{.files = {{"stdout", ""}}};
  });
  fail("failed");
}
constexpr CaseEntry kGatheringIsSlow{.name = "gathering_is_slow",
                                     .run = &wrap_case<&gathering_is_slow>};

// A case's time is its own: the artifacts written after its verdict are not part of it.
TEST(ExecuteCase, TimeOfAFailedTryLeavesOutItsArtifacts) {
  const test_support::ScratchDir scratch;
  IgnoredNotices notices;
  const CaseResult result = execute_case(kGatheringIsSlow, {.artifacts = scratch.path()}, notices);
  EXPECT_EQ(result.verdict, Verdict::failed);
  // Without this, the time check below would also pass if nothing had been gathered.
  EXPECT_NE(result.tries.back().artifact_files, std::vector<std::string>{});
  EXPECT_LT(result.elapsed, std::chrono::milliseconds(400));
}

// A root keeps its separator, since "/" without it would be an empty path and "C:" would no longer
// mean the root of the drive. The rows with backslashes are for Windows alone, because elsewhere a
// backslash is an ordinary character in a name.
TEST(ReportPathText, SpellsAPathWithSlashesAndNoSeparatorAtItsEnd) {
  const struct {
    const char* path;
    const char* spelt;
  } cases[] = {
      {"arts", "arts"},
      {"rel/arts/", "rel/arts"},
      {"/", "/"},
#ifdef _WIN32
      {"rel\\arts\\", "rel/arts"},
      {"C:\\", "C:/"},
      {"C:\\work\\arts", "C:/work/arts"},
#endif
  };
  for (const auto& c : cases)
    EXPECT_EQ(report_path_text(support::path_from_text(c.path)), c.spelt) << c.path;
}

}  // namespace
}  // namespace runner
