// The quoted form and the printable-character table behind it.

#include <gtest/gtest.h>

#include <string>

#include "cli/quote.h"
#include "cli/unicode_table.h"

namespace {

using nw::cli::quoteText;

struct QuoteCase {
    const char* what;
    std::string in;
    std::string want;  // without the surrounding quotes
};

TEST(CliQuote, Table) {
    const QuoteCase cases[] = {
        {"empty", "", ""},
        {"ascii with blanks", "plain text ~!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}", "plain text ~!#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}"},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
        {"\\a to \\r", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"other C0 controls", std::string("\0\x01\x06\x0e\x1b\x1f", 6), "\\x00\\x01\\x06\\x0e\\x1b\\x1f"},
        {"DEL", "\x7f", "\\u007f"},
        {"C1 control", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
        {"no-break space", "\xc2\xa0", "\\u00a0"},
        {"soft hyphen (Cf)", "\xc2\xad", "\\u00ad"},
        {"latin letter", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"combining mark", "e\xcc\x81", "e\xcc\x81"},
        {"unassigned in BMP", "\xcd\xb8", "\\u0378"},
        {"zero width space", "\xe2\x80\x8b", "\\u200b"},
        {"line separator", "\xe2\x80\xa8", "\\u2028"},
        {"ideographic space", "\xe3\x80\x80", "\\u3000"},
        {"byte order mark", "\xef\xbb\xbf", "\\ufeff"},
        {"private use", "\xee\x80\x80", "\\ue000"},
        {"CJK inside a First/Last range", "\xe4\xb8\xad\xe5\x80\x80", "\xe4\xb8\xad\xe5\x80\x80"},
        {"Hangul syllable range", "\xea\xb0\x80\xed\x9e\xa3", "\xea\xb0\x80\xed\x9e\xa3"},
        {"last code point before surrogates", "\xed\x9f\xbf", "\\ud7ff"},
        {"replacement character", "\xef\xbf\xbd", "\xef\xbf\xbd"},
        {"noncharacter U+FFFF", "\xef\xbf\xbf", "\\uffff"},
        {"first four-byte code point", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"CJK extension B", "\xf0\xa0\x80\x81", "\xf0\xa0\x80\x81"},
        {"tag character (Cf)", "\xf3\xa0\x80\x81", "\\U000e0001"},
        {"plane 15 private use", "\xf3\xb0\x80\x80", "\\U000f0000"},
        {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\\U0010ffff"},
        // Bytes that are not part of valid UTF-8: each one alone, then the scan goes on.
        {"lone continuation byte", "a\x80z", "a\\x80z"},
        {"two-byte overlong", "\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"three-byte overlong", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"four-byte overlong", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        {"surrogate", "\xed\xa0\x80\xed\xbf\xbf", "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"F5 and FF", "\xf5\xff", "\\xf5\\xff"},
        {"truncated sequence before ASCII", "\xe4\xb8x\xf0\x9f\x98", "\\xe4\\xb8x\\xf0\\x9f\\x98"},
        {"bad lead then a valid character", "\xc3\xc3\xa9", "\\xc3\xc3\xa9"},
        {"invalid byte before a quote", "\xff\"", "\\xff\\\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteText(c.in), "\"" + c.want + "\"") << c.what;
    }
}

// The character in UTF-8.
std::string utf8(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

// A printable character stands as it is in the quoted form; any other is an escape.
TEST(CliPrintable, CategoriesAndRanges) {
    const struct {
        char32_t cp;
        bool printable;
    } cases[] = {
        {0x20, true},    {0x7E, true},     {0x1F, false},    {0x7F, false},    {0xA0, false},
        {0xA1, true},    {0x0300, true},   {0x0378, false},  {0x0660, true},   {0x1680, false},
        {0x200B, false}, {0x2028, false},  {0x2029, false},  {0x20AC, true},   {0x3400, true},
        {0x4DBF, true},  {0x9FA5, true},   {0xAC00, true},   {0xD7A3, true},   {0xD800, false},
        {0xDFFF, false}, {0xE000, false},  {0xF8FF, false},  {0xFEFF, false},  {0xFFFD, true},
        {0x17001, true}, {0x1F600, true},  {0x20000, true},  {0x2A6DF, true},  {0xE0001, false},
        {0xF0000, false}, {0x10FFFD, false}, {0x10FFFF, false},
    };
    for (const auto& c : cases) {
        if (c.cp >= 0xD800 && c.cp <= 0xDFFF) continue;  // surrogates have no UTF-8 form
        const std::string q = quoteText(utf8(c.cp));
        EXPECT_EQ(q == "\"" + utf8(c.cp) + "\"", c.printable) << std::hex << "U+" << static_cast<unsigned>(c.cp) << " " << q;
    }
}

TEST(CliPrintable, TableIsSortedDisjointAndMerged) {
    const auto ranges = nw::cli::unicode::printableRanges();
    ASSERT_FALSE(ranges.empty());
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_LE(ranges[i].first, ranges[i].last) << i;
        EXPECT_LE(ranges[i].last, 0x10FFFFu) << i;
        if (i > 0) {
            EXPECT_GT(ranges[i].first, ranges[i - 1].last + 1) << "ranges " << i - 1 << " and " << i;
        }
    }
}

}  // namespace
