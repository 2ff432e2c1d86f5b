#pragma once

// What a case body calls to judge its steps and to write its own output.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/source_location.h"
#include "support/byte_buffer.h"
#include "support/directory.h"
#include "support/process.h"
#include "support/text.h"

namespace runner {

// How much of the tool's output one failure quotes in a report that must stay small (JSON,
// JUnit), over every stream and both ends of each, as text: GitHub takes an annotation of at
// most 64 KB, and the rest of the failure's text fits in what is left.
inline constexpr std::size_t kQuotedOutputBudget = 48 * 1024;

// Where a failure message quotes what the tool wrote to one of its streams. The message holds
// it decoded (each invalid UTF-8 sequence as U+FFFD), so the bytes the tool wrote at each end are
// kept beside it, to be counted and cut as written.
struct QuotedOutput {
  std::string stream{};    // "stdout", "stderr"; an artifact file of that name keeps it whole
  std::size_t offset = 0;  // of the decoded text in the message
  std::size_t size = 0;
  std::size_t written_size = 0;  // how many bytes the tool wrote
  std::string first_bytes{};     // the first kQuotedOutputBudget of them, or all
  std::string last_bytes{};      // the last kQuotedOutputBudget of those after first_bytes
  std::string kept_file{};  // with --artifacts, the file that keeps all of it, as reports spell it
};

// A failure's message, and where in it the tool's output stands, so that a report that must
// stay small can quote only the start and the end of each.
struct FailureMessage {
  std::string text{};
  std::vector<QuotedOutput> outputs{};
};

// How a case ends early: raised at the failing step, caught by the runner at the case's
// boundary.
class CaseFailure : public std::exception {
 public:
  CaseFailure(FailureMessage message, SourceLocation where);
  const char* what() const noexcept override { return message_.text.c_str(); }
  // Moves the whole message out (what() stops at the first NUL, which captured output may
  // hold), for the runner that reports it; what() is empty afterwards.
  FailureMessage take_message() noexcept { return std::move(message_); }
  const SourceLocation& where() const { return where_; }
  const std::string& backtrace() const { return backtrace_; }  // empty unless enabled

 private:
  FailureMessage message_;
  SourceLocation where_;
  std::string backtrace_;
};

[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::current());
[[noreturn]] void fail(FailureMessage message, SourceLocation where = SourceLocation::current());

// What the tool wrote to one stream, as a part of message(): the bytes as written, quoted whole
// as text, and marked as output. Given up (bytes), or lent (lent: bytes the caller keeps, which
// the message decodes into a copy of its own).
struct StreamOutput {
  std::string_view stream;
  support::ByteBuffer bytes;
  const support::ByteBuffer* lent = nullptr;

  std::string_view written() const { return lent != nullptr ? lent->view() : bytes.view(); }
};
inline StreamOutput stream_output(std::string_view stream, support::ByteBuffer bytes) {
  return {.stream = stream, .bytes = std::move(bytes)};
}
inline StreamOutput lent_stream_output(std::string_view stream, const support::ByteBuffer& bytes) {
  return {.stream = stream, .bytes = {}, .lent = &bytes};
}

namespace detail {
inline std::size_t part_size(std::string_view part) {
  return part.size();
}
inline std::size_t part_size(const StreamOutput& part) {
  return part.written().size();
}
inline void append_part(FailureMessage& message, std::string_view part) {
  message.text += part;
}
// Freed as soon as it is copied, so that a message never holds a large output twice.
template <typename Part>
requires std::same_as<Part, std::string>
void append_part(FailureMessage& message, Part&& part) {
  message.text += part;
  std::string().swap(part);
}
// Captured output gives back its pages as they are copied.
inline void append_part(FailureMessage& message, support::ByteBuffer&& part) {
  std::move(part).move_into(message.text);
}
inline void append_part(FailureMessage& message, StreamOutput&& part) {
  const std::string_view written = part.written();
  const std::size_t first = std::min(written.size(), kQuotedOutputBudget);
  const std::size_t last = std::min(written.size() - first, kQuotedOutputBudget);
  QuotedOutput quoted{.stream = std::string(part.stream),
                      .offset = message.text.size(),
                      .written_size = written.size(),
                      .first_bytes = std::string(written.substr(0, first)),
                      .last_bytes = std::string(written.substr(written.size() - last))};
  (part.lent != nullptr ? support::decode_utf8_lossy_buffer(written)
                        : support::decode_utf8_lossy(std::move(part.bytes)))
      .move_into(message.text);
  quoted.size = message.text.size() - quoted.offset;
  message.outputs.push_back(std::move(quoted));
}
}  // namespace detail

// A failure message joined from its parts, its size reserved once. Parts given as std::string,
// support::ByteBuffer or StreamOutput rvalues are released one by one as they are copied in.
template <typename... Parts>
FailureMessage message(Parts&&... parts) {
  FailureMessage joined;
  joined.text.reserve((detail::part_size(parts) + ...));
  (detail::append_part(joined, std::forward<Parts>(parts)), ...);
  return joined;
}

// Fails the case with message unless condition holds.
inline void check(bool condition, std::string_view message,
                  SourceLocation where = SourceLocation::current()) {
  if (!condition)
    fail(std::string(message), where);
}

// The text the runner uses for a step whose result is an error.
inline constexpr std::string_view kUnexpectedError = "unexpected error result";

// Unwraps a result (anything with has_value(), value() and error(), and a describe(error)
// found by lookup), or fails the case with "unexpected error result: " + the diagnostic.
template <typename R>
auto expect_ok(R&& result, SourceLocation where = SourceLocation::current()) {
  if (!result.has_value())
    fail(std::string(kUnexpectedError) + ": " + describe(result.error()), where);
  return std::forward<R>(result).value();
}

// The case's own output stream: captured per case, shown only when the case fails. Outside a
// case's own thread (or with --nocapture) it writes straight to standard output.
std::ostream& case_output();

// The run's settings a case reads while it runs, from the command line or the variables that
// stand in for options. A new per-run setting is one field here, its row in the option table
// (runner/options.cpp) and the code that reads it.
struct RunSettings {
  // What each case's tool may take (--timeout, --output-limit); absent: no limit.
  support::RunLimits limits{};
  // A failing case keeps its temporary home for inspection (--keep-home), and says where,
  // instead of removing it. Passing cases remove theirs all the same.
  bool keep_failed_home = false;

  bool operator==(const RunSettings&) const = default;
};

// The running case's settings; outside a case, the defaults.
const RunSettings& run_settings();

// The command, written for the platform's shell, that reruns what the case has just run, by
// hand: the last line of the case's failure, "reproduce: COMMAND" ("reproduce (PowerShell):
// COMMAND" on Windows), after note (what the command needs that will be gone, say) when it is
// not empty.
struct Reproduction {
  std::string command;
  std::string note{};
};

// What a failing try leaves for whoever looks into it later (--artifacts): files written whole
// into its folder, the case's home copied below it as home/, and trees given whole, each
// written below its name.
struct Artifacts {
  // name, bytes; the bytes stay with whoever made the artifacts until they are written.
  std::vector<std::pair<std::string, std::string_view>> files{};
  // Copied from the directory itself while CaseArtifactsFolder::write runs; none when null.
  const support::Directory* home = nullptr;
  std::vector<std::pair<std::string, std::vector<support::TreeEntry>>> given_trees{};
  std::string script{};  // the file among them that reruns the try; the reproduce line names it
};

// What a try holds that the runner settles once the verdict is in: for a failed try, the line
// that reruns what it ran and, with --artifacts, what it keeps; then, whatever the verdict, the
// release of what it holds (a temporary home). Handed over by leave_evidence.
class TryEvidence {
 public:
  TryEvidence() = default;
  TryEvidence(const TryEvidence&) = delete;
  TryEvidence& operator=(const TryEvidence&) = delete;
  virtual ~TryEvidence() = default;

  virtual std::optional<Reproduction> reproduction() const = 0;
  // Only for a failed try whose artifacts are kept. message is the try's failure message, and
  // outputs where it quotes the tool's output; the artifacts' bytes may lie in either, or in
  // this evidence, until they are written. Whatever it throws is said in a notice.
  virtual Artifacts artifacts(std::string_view message, std::span<const QuotedOutput> outputs) = 0;
  // Removes or keeps what it holds, saying through case_output() or case_notice() what failed.
  virtual void release() = 0;
};

// A list of one, so that handing it over moves a node and allocates nothing, even while a
// failure unwinds.
using EvidenceList = std::list<std::unique_ptr<TryEvidence>>;

// Hands the running try's evidence to the runner, which settles it once the verdict is in, the
// latest first; outside a case it is released at once.
void leave_evidence(EvidenceList& evidence) noexcept;

// Tells the report, captured or not, what the user must know while the case is still running
// (output held open, processes stopped, a home kept): "test NAME: text" in the console report;
// each format decides where it goes.
void case_notice(std::string_view text);

}  // namespace runner
