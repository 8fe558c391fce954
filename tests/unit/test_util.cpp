// The helpers under every layer: outside text made safe inside one line of
// the program's own or on a terminal, white space, hexadecimal, durations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/duration.h"
#include "util/hex.h"
#include "util/space.h"
#include "util/text.h"

namespace nw {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(OneLine, ControlsBidiAndSeparatorsReplaced) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain text, é and 温度, 😀", "plain text, é and 温度, 😀"},
        {"two\nlines\r\n", "two" + R + "lines" + R + R},
        {std::string("tab\there, nul\0x, esc\x1b[31m", 25), "tab" + R + "here, nul" + R + "x, esc" + R + "[31m"},
        {"del \x7f", "del " + R},
        {"C1: \xc2\x85 \xc2\x9b", "C1: " + R + " " + R},
        {"no-break space \xc2\xa0 stays", "no-break space \xc2\xa0 stays"},
        {"\xe2\x80\xae" "reversed", R + "reversed"},                        // U+202E
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", R + R + R + R},  // U+202A..U+202D
        {"\xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\x8e\xe2\x80\x8f \xd8\x9c", R + R + " " + R + R + " " + R},
        {"line\xe2\x80\xa8sep, para\xe2\x80\xa9sep", "line" + R + "sep, para" + R + "sep"},  // U+2028, U+2029
        {"\xe2\x80\xa7\xe2\x80\xaf", "\xe2\x80\xa7\xe2\x80\xaf"},  // their neighbours U+2027, U+202F stay
        {"U+FFFD itself \xef\xbf\xbd stays", "U+FFFD itself " + R + " stays"},
    };
    for (const auto& c : cases) EXPECT_EQ(oneLine(c.in), c.out) << c.in;
}

// One U+FFFD for each maximal subpart: the longest start of a well-formed
// sequence, or else one byte.
TEST(OneLine, IllFormedUtf8OneReplacementPerMaximalSubpart) {
    const struct {
        std::string in;
        int replacements;
    } cases[] = {
        {"\x80", 1},                  // stray continuation byte
        {"\x9b", 1},                  // a raw 8-bit CSI
        {"\xbf\x80\x80", 3},          // continuation bytes, each alone
        {"\xc0\xaf", 2},              // C0 and C1 never start a sequence
        {"\xc1\xbf", 2},
        {"\xc2", 1},                  // cut off at the end
        {"\xc2\x41", 1},              // cut off by an ASCII byte, which stays
        {"\xe0\x80", 2},              // E0 needs A0..BF next: overlong
        {"\xe0\xa0", 1},              // a well-formed start, cut off
        {"\xe2\x80", 1},
        {"\xed\xa0\x80", 3},          // a surrogate: ED needs 80..9F next
        {"\xed\x9f", 1},
        {"\xf0\x80\x80", 3},          // F0 needs 90..BF next: overlong
        {"\xf0\x9f\x98", 1},          // U+1F600 cut off after three bytes
        {"\xf0\x9f", 1},
        {"\xf4\x90\x80\x80", 4},      // above U+10FFFF
        {"\xf4\x8f\xbf", 1},
        {"\xf5\x80", 2},              // F5..FF never start a sequence
        {"\xff\xfe", 2},
        {"\xf0\x9f\x98\xe2\x80", 2},  // two cut-off starts in a row
    };
    for (const auto& c : cases) {
        std::string want;
        for (int i = 0; i < c.replacements; ++i) want += R;
        const std::string ascii = c.in == "\xc2\x41" ? "A" : "";
        EXPECT_EQ(oneLine("<" + c.in + ">"), "<" + want + ascii + ">") << hexBytes(c.in);
    }
}

TEST(CutText, AtMostTheLimitAndMarked) {
    const std::string cut = "\xE2\x80\xA6";
    EXPECT_EQ(cutText("short", 200), "short");
    EXPECT_EQ(cutText(std::string(200, 'x'), 200), std::string(200, 'x'));
    EXPECT_EQ(cutText(std::string(201, 'x'), 200), std::string(200, 'x') + cut);
    // A character is never cut in half: "é" is two bytes.
    EXPECT_EQ(cutText("abcé", 4), "abc" + cut);
    EXPECT_EQ(cutText("abcé!", 5), "abcé" + cut);
}

TEST(CutText, LineSafeFirstThenCut) {
    const std::string cut = "\xE2\x80\xA6";
    std::string fffd66;
    for (int i = 0; i < 66; ++i) fffd66 += R;
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        // Each tab becomes three bytes: 66 of them fill 198 of the 200.
        {"400 k tabs", std::string(400000, '\t'), fffd66 + cut},
        {"tabs that just fit once replaced", "ab" + std::string(66, '\t'), "ab" + fffd66},
        {"raw bytes that are no UTF-8", std::string(100000, '\x9b'), fffd66 + cut},
        {"a line break cannot forge a second line", "x\nsession ended", "x" + R + "session ended"},
        // A four-byte character at the cut goes whole.
        {"emoji at the cut", std::string(198, 'x') + "😀😀", std::string(198, 'x') + cut},
        // Where the text is cut inside the bytes looked at, no character
        // before the limit changes.
        {"a character just past the bytes looked at", std::string(199, 'x') + "é" + std::string(10, 'y'),
         std::string(199, 'x') + cut},
        {"exactly the limit of ASCII after a cut-off start", std::string(197, 'x') + "\xf0\x9f\x98" + "y",
         std::string(197, 'x') + R + cut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = cutText(c.in);
        EXPECT_EQ(got, c.out);
        EXPECT_LE(got.size(), kQuoteLimit + cut.size());
        EXPECT_EQ(oneLine(got), got);  // already line-safe
    }
}

// The debug echo: the blocks as they are read, and what each shows.
TEST(EchoFilter, TerminalControlsReplacedTheRestRaw) {
    const struct {
        const char* what;
        std::vector<std::string> blocks, shown;
        std::string rest;
    } cases[] = {
        {"XML stays as it came, tab, line feed and carriage return too",
         {"<message>\t\r\n<body>é 温度 😀</body>"}, {"<message>\t\r\n<body>é 温度 😀</body>"}, ""},
        {"OSC title, SGR, clear screen",
         {"\x1b]0;owned\x07<a/>\x1b[31mred\x1b[2J\x1b[H"},
         {R + "]0;owned" + R + "<a/>" + R + "[31mred" + R + "[2J" + R + "[H"}, ""},
        {"NUL, DEL, C1 as characters, the separators",
         {std::string("a\0b\x7f\xc2\x9b\xc2\x85\xe2\x80\xa8\xe2\x80\xa9", 14)}, {"a" + R + "b" + R + R + R + R + R},
         ""},
        {"raw C1 bytes outside UTF-8 replaced, other ill-formed bytes raw",
         {"\x9b" "2J \xff\xc0\xaf \xe2\x80Z"}, {R + "2J \xff\xc0\xaf \xe2" + R + "Z"}, ""},
        {"bidirectional controls are no terminal controls", {"\xe2\x80\xae"}, {"\xe2\x80\xae"}, ""},
        {"a character split between two reads shows whole with the second",
         {"caf\xc3", "\xa9 \xf0\x9f", "\x98\x80!"}, {"caf", "\xc3\xa9 ", "\xf0\x9f\x98\x80!"}, ""},
        {"a C1 character split between reads is still replaced", {"x\xc2", "\x9b" "2J"}, {"x", R + "2J"}, ""},
        {"U+2028 split over three reads", {"\xe2", "\x80", "\xa8."}, {"", "", R + "."}, ""},
        {"a start that the next read does not continue", {"a\xe2\x80", "Zb"}, {"a", "\xe2" + R + "Zb"}, ""},
        {"a start cut off by the end of input is ill-formed after all", {"end\xe2\xa0"}, {"end"}, "\xe2\xa0"},
        {"and its raw C1 bytes are replaced", {"end\xf0\x9f\x98"}, {"end"}, "\xf0" + R + R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EchoFilter f;
        std::vector<std::string> shown;
        for (const auto& b : c.blocks) shown.push_back(f.take(b));
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(f.rest(), c.rest);
        EXPECT_EQ(f.rest(), "");  // given once
    }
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
