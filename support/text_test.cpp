#include "support/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {
namespace {

using namespace std::string_literals;

// A std::string rather than the view, so that it can be joined to other strings with +.
const std::string kFffd(kReplacementCharacter);

// Shared by the decoder and printable() tables. A plain literal converted to std::string ends at
// its first NUL, so an input holding one needs the s suffix.
struct DecodeCase {
  const char* what;
  std::string input;
  std::string expected;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpartOnce) {
  const std::string r = kFffd;
  // The count of replacements depends on how far a sequence fits. F0 90 80 fits three of its four
  // bytes and becomes one. In ED A0 80 the second byte is outside the 80-9F allowed after ED, so
  // ED, A0 and 80 are each replaced alone.
  const DecodeCase cases[] = {
      {"truncated 4- and 3-byte, lone lead, lone continuations",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"truncated 4-byte is one subpart", "\xF0\x90\x80", r},
      {"byte that didn't fit is kept", "\x48\x65\x6C\x6C\x6F\xC2\x20\x54", "Hello" + r + " T"},
      {"ends mid-sequence", "\x41\xE2\x82", "A" + r},
      {"empty", "", ""},
      {"overlong 3-byte", "\xE0\x80\xAF", r + r + r},
      {"overlong 4-byte", "\xF0\x80\x80", r + r + r},
      {"never-valid bytes", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"surrogate", "\xED\xA0\x80\x41", r + r + r + "A"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"lead interrupted by another lead", "\xE2\xE2\x82\xAC", r + "\xE2\x82\xAC"},
      {"lead interrupted by ASCII", "\xF1\x80\x41", r + "A"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.what;
    // The temporary selects the rvalue overload, which validates first and decodes only when that
    // fails; both overloads must give the same text.
    EXPECT_EQ(decode_utf8_lossy(std::string(c.input)), c.expected) << c.what << " (given up)";
  }
}

TEST(DecodeUtf8Lossy, ReturnsValidInputUnchanged) {
  // The edge values sit just inside the limits of the lead table: 9F is the highest second byte
  // after ED, 90 the lowest after F0 and 8F the highest after F4. Noncharacters such as U+FFFF are
  // still well-formed and stay.
  const std::string cases[] = {
      "plain ASCII, long enough for the word-at-a-time path",
      "nul\0inside"s,
      "\xF4\x8F\xBF\xBF",  // U+10FFFF
      "\xEF\xBF\xBF",      // U+FFFF
      "\xEF\xBF\xBE",      // U+FFFE
      "\xEF\xBB\xBF\x41",  // leading BOM
      "\xED\x9F\xBF",      // last code point before the surrogates
      "\xF0\x90\x80\x80",  // first supplementary code point
      "\xC2\x80\xDF\xBF",  // 2-byte bounds
      "\xE2\x82"           // NOLINT(bugprone-suspicious-missing-comma): one value, split on purpose
      "\xAC",              // a euro sign split across two captured chunks, joined
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (const std::string& input : cases) {
    EXPECT_EQ(decode_utf8_lossy(input), input);
  }
  // Bytes given up come back in their own storage: a large capture is never copied to be read.
  std::string given(1 << 16, 'x');
  // 65,536 characters are far too many for a small-string buffer, so a move hands over the heap
  // block and its address. The pointer is taken before the move, while given still owns the block.
  const char* const storage = given.data();
  const std::string text = decode_utf8_lossy(std::move(given));
  EXPECT_EQ(text.data(), storage);
  EXPECT_EQ(text, std::string(1 << 16, 'x'));
}

// The ASCII fast path works in words; a fault at any offset within or across them must
// still be found and the bytes around it kept.
TEST(DecodeUtf8Lossy, FindsSequencesAtEveryOffsetOfAsciiRuns) {
  const std::string invalid = "\xE2\x82";
  const std::string valid = "\xE2\x82\xAC";
  // Seventeen filler bytes make two whole words and one more byte. With before at 7, E2 is the
  // last byte of the first word and 82 the first of the second; at 17 the truncated sequence ends
  // the input.
  for (std::size_t before = 0; before <= 17; ++before) {
    const std::string head(before, 'x');
    const std::string tail(17 - before, 'y');
    EXPECT_EQ(decode_utf8_lossy(head + invalid + tail), head + kFffd + tail) << before;
    EXPECT_EQ(decode_utf8_lossy(head + valid + tail), head + valid + tail) << before;
    EXPECT_EQ(decode_utf8_lossy(head + "\x80" + tail), head + kFffd + tail) << before;
  }
}

TEST(DecodeUtf8Lossy, OutputIsAlwaysValid) {
  // Whatever goes in, what comes out decodes to itself.
  std::string bytes;
  // A fixed seed keeps a failure repeatable; the top byte of each state is used.
  std::uint32_t state = 12345;
  for (int i = 0; i < 1 << 16; ++i) {
    state = state * 1103515245u + 12345u;
    bytes += static_cast<char>(state >> 24);
  }
  const std::string once = decode_utf8_lossy(bytes);
  // Each replacement changes the bytes, so equality means the second pass found nothing invalid.
  // U+FFFD itself is valid and passes through.
  EXPECT_EQ(decode_utf8_lossy(once), once);
}

#ifndef _WIN32
TEST(PathText, PosixBytesPassThrough) {
  // FF and FE never occur in UTF-8, so any validation or replacement on the way would show here.
  const std::string native = "/tmp/caf\xC3\xA9/\xFF\xFE name";
  EXPECT_EQ(path_to_text(std::filesystem::path(native)), native);
  EXPECT_EQ(path_from_text(native).native(), native);
}
#else
// A Windows name may hold an unpaired surrogate; its text form must name the same file again.
TEST(PathText, WindowsNamesComeBackUnitForUnit) {
  // A lone D800 is encoded by its value: D goes into the lead ED, and the remaining bits give A0
  // 80. A high unit followed by a low one becomes a single four-byte sequence, but low before high
  // is no pair and gives two three-byte ones.
  const struct {
    const char* what;
    std::wstring native;
    std::string text;
  } cases[] = {
      {"ASCII", L"C:\\tmp\\j.xml", "C:\\tmp\\j.xml"},
      {"BMP and a pair", L"caf\u00e9 \U0001F600", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"lone high", L"j\xD800.xml", "j\xED\xA0\x80.xml"},
      {"lone low", L"\xDFFFj", "\xED\xBF\xBFj"},
      {"low before high", L"\xDC00\xD800", "\xED\xB0\x80\xED\xA0\x80"},
      {"high at the end", L"a\xDBFF", "a\xED\xAF\xBF"},
      {"empty", L"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_to_text(std::filesystem::path(c.native)), c.text) << c.what;
    EXPECT_EQ(path_from_text(c.text).native(), c.native) << c.what;
  }
}

TEST(PathText, WindowsTextThatIsNotUtf8BecomesReplacements) {
  // ED A0 begins a surrogate's three bytes, but b cannot complete it, so FF, ED and A0 each become
  // U+FFFD. The literals are split because b is a hex digit and would be read into the escape
  // before it.
  EXPECT_EQ(path_from_text("a\xFF\xED\xA0"
                           "b")
                .native(),
            L"a\xFFFD\xFFFD\xFFFD"
            "b");
  // The same unfinished surrogate, stopped this time by the end of the text.
  EXPECT_EQ(path_from_text("\xED\xA0").native(), L"\xFFFD\xFFFD");
}
#endif

TEST(AppendUtf8, WritesEachLengthToItsLastCodePoint) {
  const struct {
    char32_t point;
    std::string bytes;
  } cases[] = {
      {U'\0', "\0"s},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // a surrogate as its own value, not valid UTF-8
      {0xFFFD, kFffd},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [point, bytes] : cases) {
    // Starts non-empty to show that the bytes are added after what is there.
    std::string text = "a";
    append_utf8(text, point);
    EXPECT_EQ(text, "a" + bytes) << "U+" << std::hex << static_cast<std::uint32_t>(point);
  }
}

TEST(IsValidUtf8, AgreesWithTheLossyDecoder) {
  const std::string inputs[] = {"",
                                "plain ascii text",
                                "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
                                "\xF4\x8F\xBF\xBF",
                                "a\xFF",
                                "\xC0\xAF",
                                "\xED\xA0\x80",
                                "\xF4\x90\x80\x80",
                                "\xE2\x82",
                                "ends in a lead \xC3"};
  for (const std::string& input : inputs) {
    // input is an lvalue, so the decoder runs its own walk instead of asking is_valid_utf8 first;
    // the comparison would otherwise be circular.
    EXPECT_EQ(is_valid_utf8(input), decode_utf8_lossy(input) == input) << printable(input);
  }
}

// A cut never splits a sequence, and never backs further than one sequence's continuation
// bytes, whatever invalid text stands there.
TEST(Utf8Cut, EndsBeforeASequenceItWouldSplit) {
  const struct {
    std::string_view text;
    std::size_t at;
    std::size_t cut;
  } cases[] = {
      {"abc", 2, 2},        // between ASCII
      {"abc", 9, 3},        // past the end: the end
      {"a\xC3\xA9", 2, 1},  // inside a 2-byte sequence
      {"a\xF0\x9F\x98\x80"
       "b",
       4, 1},  // inside a 4-byte sequence, at its last byte
      {"a\xF0\x9F\x98\x80"
       "b",
       5, 5},                           // right after it
      {"a\x80\x80\x80\x80\x80", 5, 2},  // a run of stray continuation bytes: three back
      {"\x80\x80", 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(printable(c.text));
    EXPECT_EQ(utf8_cut(c.text, c.at), c.cut) << c.at;
  }
}

TEST(UtcText, WritesIso8601ToTheSecond) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  EXPECT_EQ(utc_text(sys_seconds{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(sys_seconds{seconds{1709210096}}), "2024-02-29T12:34:56Z");
  EXPECT_EQ(utc_text(sys_seconds{seconds{253402300799}}), "9999-12-31T23:59:59Z");
}

// Bytes that are not UTF-8 stay as they are: a path in settings.json must name the same file.
TEST(JsonStringContent, EscapesQuotesBackslashesAndControlsAndKeepsOtherBytes) {
  const DecodeCase cases[] = {
      {"plain path", "/usr/bin/kivo", "/usr/bin/kivo"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other controls", "\0\x01\x1b\x1f"s, "\\u0000\\u0001\\u001b\\u001f"},
      {"DEL and non-ASCII stay", "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80",
       "\x7f caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"invalid UTF-8 stays", "bad \xff\xc3 end", "bad \xff\xc3 end"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(json_string_content(c.input), c.expected) << c.what;
  }
}

TEST(Printable, EscapesWhatWouldBreakOrSteerALine) {
  // Unlike the decoder, which turns E2 82 into one U+FFFD, printable() escapes both bytes. C2 9B
  // is valid UTF-8 yet escaped as a control character. Backslashes are not doubled, so the result
  // cannot be turned back into the original bytes with certainty.
  const DecodeCase cases[] = {
      {"plain text and backslashes stay", "C:\\Program Files\\kivo.exe",
       "C:\\Program Files\\kivo.exe"},
      {"line ends and tab", "--a\nb\r\tc", "--a\\nb\\r\\tc"},
      {"escape sequence and DEL", "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"NUL", "a\0b"s, "a\\x00b"},
      {"valid non-ASCII stays", "caf\xC3\xA9 \xE6\x97\xA5", "caf\xC3\xA9 \xE6\x97\xA5"},
      {"C1 control",
       "\xC2\x9B"
       "2J",
       "\\xc2\\x9b2J"},
      {"invalid bytes one by one", "\xFF\xE2\x82", "\\xff\\xe2\\x82"},
      {"lone continuation", "a\x80", "a\\x80"},
      {"empty", "", ""},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(printable(c.input), c.expected) << c.what;
  }
}

// A Windows name with a surrogate alone is shown as the user typed it; on POSIX the same bytes
// came from the file system as they are, and are shown as bytes.
TEST(Printable, ShowsALoneSurrogateAsTypedOnlyOnWindows) {
#ifdef _WIN32
  const std::string high = "j\\uD800.xml", low = "\\uDFFF\\uDC00";
#else
  const std::string high = "j\\xed\\xa0\\x80.xml", low = "\\xed\\xbf\\xbf\\xed\\xb0\\x80";
#endif
  const DecodeCase cases[] = {
      {"high surrogate", "j\xED\xA0\x80.xml", high},
      {"low surrogates", "\xED\xBF\xBF\xED\xB0\x80", low},
      {"cut short", "j\xED\xA0", "j\\xed\\xa0"},
      {"not a surrogate", "\xED\x9F\xBF", "\xED\x9F\xBF"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(printable(c.input), c.expected) << c.what;
  }
#ifdef _WIN32
  EXPECT_EQ(printable(path_to_text(std::wstring{L'j', wchar_t{0xD800}, L'.', L'x'})), "j\\uD800.x");
#endif
}

}  // namespace
}  // namespace support
