#include "runner/reporter.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "runner/interrupts.h"
#include "support/text.h"

namespace runner {
namespace {

std::string left_out_line(std::size_t left_out, const QuotedOutput& output) {
  const std::string line =
      "[... " + std::to_string(left_out) + " bytes of " + output.stream + " left out; ";
  if (output.kept_file.empty())
    return line + "run with --artifacts DIR to keep all of it ...]\n";
  return line + "all of it in " + output.kept_file + " ...]\n";
}

// The size of bytes as a report shows them, each invalid sequence as U+FFFD.
std::size_t shown_size(std::string_view bytes) {
  return support::decode_utf8_lossy(bytes).size();
}

// Where a sequence starts at or after at: past the continuation bytes standing there, at most
// the three one sequence has.
std::size_t utf8_start(std::string_view bytes, std::size_t at) {
  for (int i = 0;
       i < 3 && at < bytes.size() && (static_cast<unsigned char>(bytes[at]) & 0xC0) == 0x80; ++i)
    ++at;
  return at;
}

// The most of bytes' start (from_end: of its end), cut between sequences, whose shown size is at
// most budget. A shown size is never below the byte count, so the answer is at most budget.
std::size_t kept_length(std::string_view bytes, std::size_t budget, bool from_end) {
  const auto piece = [&](std::size_t length) {
    return from_end ? bytes.substr(utf8_start(bytes, bytes.size() - length))
                    : bytes.substr(0, support::utf8_cut(bytes, length));
  };
  std::size_t low = 0;
  std::size_t high = std::min(bytes.size(), budget);
  while (low < high) {
    const std::size_t middle = high - (high - low) / 2;
    if (shown_size(piece(middle)) <= budget)
      low = middle;
    else
      high = middle - 1;
  }
  return piece(low).size();
}

// How much of each quote's shown text the bounded failure keeps: all of it while the quotes fit
// the budget together, else the small ones whole and an equal share of the rest for each other.
std::vector<std::size_t> quote_shares(const std::vector<const QuotedOutput*>& quotes) {
  std::vector<std::size_t> order(quotes.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return quotes[i]->size; });
  std::vector<std::size_t> shares(quotes.size());
  std::size_t left = kQuotedOutputBudget;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const std::size_t share = left / (order.size() - n);
    shares[order[n]] = std::min(quotes[order[n]]->size, share);
    left -= shares[order[n]];
  }
  return shares;
}

}  // namespace

std::string notice_line(const CaseEntry& entry, std::string_view text) {
  return "test " + std::string(entry.name) + ": " + std::string(text) + "\n";
}

std::string long_running_line(const CaseEntry& entry) {
  return "test " + std::string(entry.name) + " has been running for over " +
         std::to_string(kLongRunningNotice.count()) + " seconds\n";
}

std::string bounded_failure_text(const FailureText& failure) {
  const std::string_view message = failure.message;
  // The quotes in order, each within the message and after the one before.
  std::vector<const QuotedOutput*> quotes;
  std::size_t end = 0;
  for (const QuotedOutput& output : failure.outputs) {
    if (output.offset < end || output.size > message.size() - output.offset)
      continue;
    quotes.push_back(&output);
    end = output.offset + output.size;
  }
  const std::vector<std::size_t> shares = quote_shares(quotes);
  std::string text = failure.head;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    const QuotedOutput& output = *quotes[i];
    if (shares[i] == output.size)
      continue;
    text += message.substr(copied, output.offset - copied);
    // Both ends are cut from the bytes as written; when they hold all of them, the end is taken
    // from what follows the start.
    const bool all_written =
        output.first_bytes.size() + output.last_bytes.size() == output.written_size;
    const std::string joined = all_written ? output.first_bytes + output.last_bytes : std::string();
    const std::string_view start = all_written ? joined : output.first_bytes;
    const std::size_t first = kept_length(start, shares[i] - shares[i] / 2, false);
    const std::string_view ending =
        all_written ? std::string_view(joined).substr(first) : output.last_bytes;
    const std::size_t last = kept_length(ending, shares[i] / 2, true);
    text += support::decode_utf8_lossy(start.substr(0, first));
    if (!text.ends_with('\n'))
      text += '\n';
    text += left_out_line(output.written_size - first - last, output);
    text += support::decode_utf8_lossy(ending.substr(ending.size() - last));
    copied = output.offset + output.size;
  }
  text += message.substr(copied);
  return text + failure.tail;
}

template <typename Event>
void ReporterFanOut::to_each(const Event& event) {
  report_unless_interrupted([&] {
    for (const std::unique_ptr<Reporter>& reporter : reporters_)
      event(*reporter);
  });
}

void ReporterFanOut::list_cases(std::span<const ScheduledCase> cases) {
  to_each([&](Reporter& reporter) { reporter.list_cases(cases); });
}

void ReporterFanOut::run_started(const RunStart& start) {
  to_each([&](Reporter& reporter) { reporter.run_started(start); });
}

void ReporterFanOut::case_started(const CaseEntry& entry) {
  to_each([&](Reporter& reporter) { reporter.case_started(entry); });
}

void ReporterFanOut::case_finished(CaseResult result) {
  failed_ = failed_ || result.verdict == Verdict::failed;
  report_unless_interrupted([&] {
    // Each reporter but the last gets a copy; the last takes the result itself.
    for (std::size_t i = 0; i + 1 < reporters_.size(); ++i)
      reporters_[i]->case_finished(result);
    if (!reporters_.empty())
      reporters_.back()->case_finished(std::move(result));
  });
}

void ReporterFanOut::case_running_long(const CaseEntry& entry) {
  to_each([&](Reporter& reporter) { reporter.case_running_long(entry); });
}

void ReporterFanOut::case_notice(const CaseEntry& entry, std::string_view text) {
  try {
    to_each([&](Reporter& reporter) { reporter.case_notice(entry, text); });
  } catch (const std::exception&) {
    // On a case's thread, inside the tool's run: an output that fails is said by the report's
    // next write on the scheduling thread instead.
  }
}

void ReporterFanOut::run_finished(const RunEnd& end) {
  to_each([&](Reporter& reporter) { reporter.run_finished(end); });
}

}  // namespace runner
