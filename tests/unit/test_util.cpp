// The helpers under every layer: outside text made safe inside one line of
// the program's own, white space, hexadecimal, durations.
#include <gtest/gtest.h>

#include "util/duration.h"
#include "util/hex.h"
#include "util/space.h"
#include "util/text.h"

namespace nw {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(OneLine, ControlsAndBidiReplaced) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text, é and 温度", "plain text, é and 温度"},
        {"two\nlines\r\n", "two" + R + "lines" + R + R},
        {std::string("tab\there, nul\0x, esc\x1b[31m", 25), "tab" + R + "here, nul" + R + "x, esc" + R + "[31m"},
        {"del \x7f", "del " + R},
        {"C1: \xc2\x85 \xc2\x9b", "C1: " + R + " " + R},
        {"no-break space \xc2\xa0 stays", "no-break space \xc2\xa0 stays"},
        {"\xe2\x80\xae" "reversed", R + "reversed"},                        // U+202E
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R + R + R + R},  // U+202A..U+202D
        {"\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\x8e\xe2\x80\x8f \xd8\x9c", R + R + " " + R + R + " " + R},
        {"invalid \xff\xc0 bytes stay", "invalid \xff\xc0 bytes stay"},
    };
    for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.out) << c.in;
}

TEST(CutText, AtMostTheLimitAndMarked) {
    EXPECT_EQ(cutText("short", 200), "short");
    EXPECT_EQ(cutText(std::string(200, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(cutText(std::string(201, 'x'), 200), std::string(200, 'x') + "\xE2\x80\xA6");
    // A character is never cut in half: "é" is two bytes.
    EXPECT_EQ(cutText("abcé", 4), "abc\xE2\x80\xA6");
    EXPECT_EQ(cutText("abcé!", 5), "abcé\xE2\x80\xA6");
}

TEST(Trim, UnicodeWhiteSpaceOnlyAtTheEnds) {
    EXPECT_EQ(trimWhiteSpace(" \t\r\n\v\fx y\n "), "x y");
    // U+00A0, U+2003, U+3000, U+0085 around; U+200B (not white space) kept.
    EXPECT_EQ(trimWhiteSpace("\xc2\xa0\xe2\x80\x83x\xe3\x80\x80\xc2\x85"), "x");
    EXPECT_EQ(trimWhiteSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
    // A malformed byte is not white space, and what is behind it stays.
    EXPECT_EQ(trimWhiteSpace("\x85 x \xa0"), "\x85 x \xa0");
    EXPECT_EQ(trimWhiteSpace("x\xe2\x80"), "x\xe2\x80");  // a cut-off sequence at the end stays
    EXPECT_EQ(trimWhiteSpace("   "), "");
    EXPECT_EQ(trimWhiteSpace(""), "");
}

TEST(Hex, FixedWidthUnpaddedAndBytes) {
    EXPECT_EQ(hexDigits(0, 16), "0000000000000000");
    EXPECT_EQ(hexDigits(0x2a, 16), "000000000000002a");
    EXPECT_EQ(hexDigits(0xffffffffffffffffULL, 16), "ffffffffffffffff");
    EXPECT_EQ(hexDigits(0x7f, 4), "007f");
    EXPECT_EQ(hexNoPad(0), "0");
    EXPECT_EQ(hexNoPad(0x0abc), "abc");
    EXPECT_EQ(hexNoPad(0xffffffffffffffffULL), "ffffffffffffffff");
    EXPECT_EQ(hexBytes(std::string("\x00\x7f\x80\xff", 4)), "007f80ff");
}

TEST(Duration, SecondsOrMilliseconds) {
    using std::chrono::milliseconds;
    EXPECT_EQ(timeoutText(milliseconds(20000), "the stream features"),
              "timed out after 20 seconds waiting for the stream features");
    EXPECT_EQ(timeoutText(milliseconds(1000), "x"), "timed out after 1 second waiting for x");
    EXPECT_EQ(timeoutText(milliseconds(1500), "the proxy reply"),
              "timed out after 1500 milliseconds waiting for the proxy reply");
    EXPECT_EQ(durationText(milliseconds(1)), "1 millisecond");
}

}  // namespace
}  // namespace nw
