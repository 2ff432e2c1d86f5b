/*
 * Checks ByteBuffer from its empty start through growth, writing in place, truncation, moves and
 * hand-over to a std::string, then decode_utf8_lossy working on such a buffer. Contents are
 * compared with strings built alongside, and data() pointers are compared where storage must be
 * kept or given back. Appends and room() can fail, so they are asserted before anything relies on
 * their bytes.
 */
#include "support/byte_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "support/text.h"

namespace support {
namespace {

// Bytes that differ from one position to the next, so that a misplaced copy shows.
std::string pattern(std::size_t size, std::size_t salt = 0) {
  // 7 and 26 share no factor, so all 26 letters pass before the sequence repeats: salt 0 begins a,
  // h, o, v, c.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>('a' + (i * 7 + salt) % 26);
  return bytes;
}

TEST(ByteBuffer, StartsEmptyWithNothingReserved) {
  const ByteBuffer bytes;
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.size(), 0u);
  EXPECT_EQ(bytes.data(), nullptr);
  EXPECT_EQ(bytes.view(), "");
  EXPECT_EQ(bytes, "");
}

// A reservation of one page is outgrown many times over; every byte stays where it belongs.
TEST(ByteBuffer, GrowsPastItsReservationKeepingEveryByte) {
  ByteBuffer bytes(1);
  std::string expected;
  // Chunks of 1, 4, 13, 40 and so on keep the appends from lining up with page boundaries. The
  // salt is the length so far, so a part carries its position with it.
  for (std::size_t chunk = 1; expected.size() < 6 * 1024 * 1024; chunk = chunk * 3 + 1) {
    const std::string part = pattern(chunk, expected.size());
    ASSERT_TRUE(bytes.append(part));
    expected += part;
  }
  EXPECT_EQ(bytes.size(), expected.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on failure.
  EXPECT_TRUE(bytes == expected);
}

TEST(ByteBuffer, RoomIsWrittenInPlaceAndCountedByAdded) {
  ByteBuffer bytes(64 * 1024);
  const std::string first = pattern(100000);
  // 100000 bytes are more than the 65536 given to the constructor.
  char* at = bytes.room(first.size(), true);
  ASSERT_NE(at, nullptr);
  std::copy_n(first.data(), 1000, at);
  bytes.added(1000);
  // Only what added() reports is counted: after 1000 of 100000 bytes, at least 99000 must still be
  // spare.
  EXPECT_GE(bytes.spare(), first.size() - 1000);
  at = bytes.room(first.size() - 1000);
  ASSERT_NE(at, nullptr);
  std::copy_n(first.data() + 1000, first.size() - 1000, at);
  bytes.added(first.size() - 1000);
  EXPECT_TRUE(bytes == first);
}

TEST(ByteBuffer, TruncateKeepsTheFirstBytesAndClearGivesEverythingBack) {
  ByteBuffer bytes;
  ASSERT_TRUE(bytes.append("abcdef"));
  bytes.truncate(4);
  EXPECT_EQ(bytes, "abcd");
  // A length past the end must neither extend the buffer nor change it.
  bytes.truncate(10);
  EXPECT_EQ(bytes, "abcd");
  bytes.clear();
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.data(), nullptr);
  ASSERT_TRUE(bytes.append("again"));
  EXPECT_EQ(bytes, "again");
}

TEST(ByteBuffer, MovesWithoutCopying) {
  ByteBuffer bytes;
  ASSERT_TRUE(bytes.append("held"));
  const char* const data = bytes.data();
  ByteBuffer moved(std::move(bytes));
  EXPECT_EQ(moved.data(), data);
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  ByteBuffer assigned;
  // The target already holds bytes, so assignment has to replace them.
  ASSERT_TRUE(assigned.append("old"));
  assigned = std::move(moved);
  EXPECT_EQ(assigned.data(), data);
  EXPECT_EQ(assigned, "held");
}

TEST(ByteBuffer, ReadsAsAString) {
  ByteBuffer bytes;
  // The length is explicit because the text contains a NUL: 9 + 9 + 2 = 20 bytes.
  ASSERT_TRUE(bytes.append(std::string("line one\nline two\n\0x", 20)));
  EXPECT_TRUE(bytes.starts_with("line one"));
  EXPECT_TRUE(bytes.ends_with(std::string_view("\0x", 2)));
  EXPECT_TRUE(bytes.ends_with('x'));
  EXPECT_EQ(bytes.find('\n'), 8u);
  EXPECT_EQ(bytes.find("two"), 14u);
  EXPECT_EQ(bytes.substr(5, 3), "one");
  EXPECT_EQ(bytes.str(), std::string("line one\nline two\n\0x", 20));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), bytes.str());
}

// The pages go as the copy goes; what arrives is every byte, in order.
TEST(ByteBuffer, MoveIntoAppendsEveryByteAndEmptiesTheBuffer) {
  ByteBuffer bytes;
  // The odd 3 bytes leave a last piece that is no whole page.
  const std::string body = pattern(5 * 1024 * 1024 + 3);
  ASSERT_TRUE(bytes.append(body));
  std::string text = "prefix:";
  std::move(bytes).move_into(text);
  EXPECT_TRUE(text == "prefix:" + body);
  EXPECT_TRUE(bytes.empty());  // NOLINT(bugprone-use-after-move): move_into empties it
  EXPECT_EQ(bytes.data(), nullptr);
}

TEST(ByteBuffer, DecodingValidTextKeepsTheSameBuffer) {
  ByteBuffer valid;
  ASSERT_TRUE(valid.append("caf\xC3\xA9"));
  const char* const data = valid.data();
  const ByteBuffer text = decode_utf8_lossy(std::move(valid));
  EXPECT_EQ(text.data(), data);
  EXPECT_EQ(text, "caf\xC3\xA9");

  ByteBuffer invalid;
  const std::string replacement = "\xEF\xBF\xBD";
  // The literal is split because "b" is a hex digit and would join the \xFF escape. The lone FF
  // gives one replacement, and the cut-off E2 82 gives one, not two.
  ASSERT_TRUE(invalid.append(std::string("a\xFF") + "b\xE2\x82"));
  EXPECT_EQ(decode_utf8_lossy(std::move(invalid)), "a" + replacement + "b" + replacement);
}

}  // namespace
}  // namespace support
