#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/byte_buffer.h"

namespace support {

// U+FFFD, what stands for bytes that are not text.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Appends the UTF-8 form of a code point. A surrogate gets the three bytes of its value, which
// is how a path keeps an unpaired one through text on Windows.
void append_utf8(std::string& text, char32_t point);

// Captured bytes as UTF-8 text: each maximal invalid subsequence becomes one U+FFFD,
// valid input comes back unchanged. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);
// The same for bytes the caller gives up: valid input comes back as it is, never copied.
std::string decode_utf8_lossy(std::string&& bytes);
// The same for captured output (ToolOutput's): valid input comes back as the same buffer.
ByteBuffer decode_utf8_lossy(ByteBuffer&& bytes);
// The text of bytes the caller keeps, in a buffer of its own.
ByteBuffer decode_utf8_lossy_buffer(std::string_view bytes);

// The code points of text in path_to_text's form, as Windows receives them: the three bytes of
// an unpaired surrogate as its value, each maximal invalid subsequence as U+FFFD.
std::u32string code_points(std::string_view text);

// "1 tool", "3 tools": the count and the noun that goes with it.
std::string counted(std::size_t count, std::string_view one, std::string_view many);

// ISO 8601 in UTC, to the second: "2026-12-15T08:55:43Z".
std::string utc_text(std::chrono::sys_seconds time);

// A number with a fixed count of decimals ("0.012" for 0.0123 and 3), in the classic locale
// whatever the global one is: seconds in reports and messages.
std::string fixed_decimals(double value, int decimals);

// Whether bytes are well-formed UTF-8: no overlongs, surrogates or values beyond U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Where text may be cut at or before at without splitting a UTF-8 sequence: at itself (or the
// end), or back past the continuation bytes standing there, at most the three one sequence has.
std::size_t utf8_cut(std::string_view text, std::size_t at);

// text as the content of a JSON string: quote, backslash and the controls below U+0020 escaped,
// every other byte kept, so a path's bytes stay its own; a caller that must give valid UTF-8
// decodes first.
std::string json_string_content(std::string_view text);

// Bytes fit to show inside one line of a message: valid UTF-8 passes unchanged, while control
// characters and each byte of an invalid sequence are escaped (\n, \r, \t, \x1b, \xff). On
// Windows an unpaired surrogate, in the form path_to_text gives it, shows as the UTF-16 unit the
// user typed (\uD800); on POSIX those three bytes are bytes like any other.
std::string printable(std::string_view bytes);

// Whether text made from the system's strings can hold an unpaired surrogate in the form
// path_to_text gives it: on Windows. Each platform's text file says.
extern const bool kTextHoldsSurrogates;

// A path as text, and back, losslessly: on POSIX the native bytes pass through unchanged; on
// Windows valid UTF-16 becomes UTF-8, and an unpaired surrogate the three bytes UTF-8 would
// give its code point (not valid UTF-8, so printable() escapes them), which come back as it.
std::string path_to_text(const std::filesystem::path& path);
std::filesystem::path path_from_text(std::string_view text);

}  // namespace support
