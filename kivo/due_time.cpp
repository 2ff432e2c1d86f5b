/*
 * Turns a delay such as +90m into a point in time, or throws naming the value and the reason. The
 * checks run from form to size: sign, unit and digits first, then overflow, zero and the latest
 * allowed time, so the final sum cannot overflow.
 */
#include "kivo/due_time.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "kivo/failure.h"
#include "kivo/quoted_value.h"
#include "support/text.h"

namespace kivo {
namespace {

std::optional<std::int64_t> seconds_per_unit(char unit) {
  switch (unit) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 60 * 60;
    case 'd':
      return 24 * 60 * 60;
    default:
      return std::nullopt;
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

[[noreturn]] void reject(std::string_view when, const std::string& why) {
  throw Failure(FailureKind::invalid_value, "when " + quoted_value(when) + " is not valid: " + why);
}

}  // namespace

std::chrono::sys_seconds due_time(std::string_view when, std::chrono::sys_seconds now) {
  const std::string expected_form =
      "expected + then a positive whole number and a unit s, m, h or d (e.g. +1h)";
  // Sign, one digit and unit make 3 the shortest length; this also keeps front() and substr off an
  // empty value.
  if (when.size() < 3 || when.front() != '+')
    reject(when, expected_form);
  const std::string_view digits = when.substr(1, when.size() - 2);
  const std::optional<std::int64_t> unit_seconds = seconds_per_unit(when.back());
  if (!unit_seconds || !std::all_of(digits.begin(), digits.end(), is_digit))
    reject(when, expected_form);

  const std::string too_far = "the due time would be after " + support::utc_text(kLatestDueTime);
  std::uint64_t count = 0;
  if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec != std::errc{})
    reject(when, too_far);  // digits only, so the one possible error is overflow
  if (count == 0)
    reject(when, "the count must be positive");
  // Must come before the cast below, which would turn a negative difference into a huge unsigned
  // room.
  if (now > kLatestDueTime)
    reject(when, too_far);
  const auto room = static_cast<std::uint64_t>((kLatestDueTime - now).count());
  // Dividing avoids a product that could overflow. From the epoch, room is 253402300799, so at
  // most 70389527 hours fit.
  if (count > room / static_cast<std::uint64_t>(*unit_seconds))
    reject(when, too_far);
  return now + std::chrono::seconds{static_cast<std::int64_t>(count) * *unit_seconds};
}

}  // namespace kivo
