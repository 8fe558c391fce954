// INI syntax: a table of file contents and the document or the exact error
// each one gives, checked both from memory and through a real file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config/ini.h"
#include "support.h"

using nw::config::IniDocument;
using nw::config::loadIni;
using nw::config::parseIni;

namespace {

// prefix + decimal n. (Written out because g++ 12 warns falsely about
// "literal" + std::to_string(n) at -O3.)
std::string numbered(const char* prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}


// One line for the section ("[name]") and one per key ("key=<value>"), in order.
std::string dump(const nw::config::IniSection& s) {
    std::string out = "[" + s.name() + "]\n";
    for (const auto& [k, v] : s.keys()) out.append(k).append("=<").append(v).append(">\n");
    return out;
}

std::string dump(const IniDocument& doc) {
    std::string out;
    for (const auto& s : doc.sections()) out += dump(s);
    return out;
}

// What a load gives, as one comparable text: the dump or "ERROR: " and the text.
std::string outcome(const nw::Result<IniDocument>& r) { return r ? dump(*r) : "ERROR: " + r.error().text; }

struct Fixture {
    const char* what;
    std::string bytes;
    std::string expected;  // dump() of the document, or "ERROR: " and the error text
};

using namespace std::string_literals;

const std::vector<Fixture> kFixtures = {
    // Lines of no meaning.
    {"empty file", "", "[DEFAULT]\n"},
    {"blank and comment lines", "  ; note\n# note\n\n \t\r\n\xC2\xA0\n   \n", "[DEFAULT]\n"},
    {"last line without line break", "a = 1\nb = 2", "[DEFAULT]\na=<1>\nb=<2>\n"},
    {"CRLF lines", "a = 1\r\nb = 'x'\r\n[s]\r\nc = y ; c\r\n",
     "[DEFAULT]\na=<1>\nb=<x>\n[s]\nc=<y>\n"},

    // Byte-order marks: only at the very start.
    {"UTF-8 mark skipped", "\xEF\xBB\xBF" "a = 1\n", "[DEFAULT]\na=<1>\n"},
    {"UTF-8 mark only once", "\xEF\xBB\xBF\xEF\xBB\xBF" "a = 1\n", "[DEFAULT]\n\xEF\xBB\xBF" "a=<1>\n"},
    {"UTF-8 mark elsewhere is text", "a = \xEF\xBB\xBFx\n", "[DEFAULT]\na=<\xEF\xBB\xBFx>\n"},
    {"UTF-16 BE mark skipped, rest bytewise", "\xFE\xFF" "a = 1\n", "[DEFAULT]\na=<1>\n"},
    {"UTF-16 LE mark skipped, rest bytewise", "\xFF\xFE" "a\0=\0" "1\n"s, "[DEFAULT]\na\0=<\0" "1>\n"s},
    {"partial mark is text", "\xEF\xBB" "a = 1\n", "[DEFAULT]\n\xEF\xBB" "a=<1>\n"},

    // Blanks are the Unicode White_Space set; other bytes are never trimmed.
    {"unicode blanks trimmed",
     "\xC2\xA0\xE3\x80\x80key\xE2\x80\x8A=\xE1\x9A\x80val\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\x0B\x0C\n",
     "[DEFAULT]\nkey=<val>\n"},
    {"non-blanks kept", "a = \xE2\x80\x8B\xEF\xBB\xBF\n", "[DEFAULT]\na=<\xE2\x80\x8B\xEF\xBB\xBF>\n"},
    {"invalid UTF-8 is never blank", "\x85k\xC2 = \xA0v\xE2\x80\n", "[DEFAULT]\n\x85k\xC2=<\xA0v\xE2\x80>\n"},
    {"NUL and control bytes kept", "a\0b = c\x01\x7F\n"s, "[DEFAULT]\na\0b=<c\x01\x7F>\n"s},

    // Sections.
    {"keys under DEFAULT merge with those before it", "a = 1\n[DEFAULT] ; note\nb = 2\n",
     "[DEFAULT]\na=<1>\nb=<2>\n"},
    {"section names are exact", "[ DEFAULT ]\na = 1\n[default]\nb = 2\n[a]b]x\nc = 3\n",
     "[DEFAULT]\n[ DEFAULT ]\na=<1>\n[default]\nb=<2>\n[a]b]\nc=<3>\n"},
    {"repeated sections merge, last value wins in first position",
     "[s]\na = 1\nb = 2\n[t]\n[s]\na = 3\n", "[DEFAULT]\n[s]\na=<3>\nb=<2>\n[t]\n"},
    {"duplicate key keeps its first position", "a = 1\nb = 2\na = 3\n", "[DEFAULT]\na=<3>\nb=<2>\n"},

    // Key names.
    {"unquoted name: first delimiter", "a:b = c\nd=e:f\n", "[DEFAULT]\na=<b = c>\nd=<e:f>\n"},
    {"unquoted name trimmed, inner blanks kept", "  key name \t= v\n", "[DEFAULT]\nkey name=<v>\n"},
    {"quoted names hold delimiters and comment chars",
     "\"a=b\" = 1\n`c:d;#` : 2\n\"\"\" e\"f \"\"\" = 3\n\" g \" junk = 4\n",
     "[DEFAULT]\na=b=<1>\nc:d;#=<2>\ne\"f=<3>\ng=<4>\n"},
    {"short triple-quote start is a double-quoted name", "\"\"\"=x\n", "ERROR: error creating new key: empty key name"},
    {"auto-numbered keys restart at every header",
     "- = one\n- = two\n[s]\n- = x\n[t]\n[s]\n- = y\n",
     "[DEFAULT]\n#1=<one>\n#2=<two>\n[s]\n#1=<y>\n[t]\n"},

    // Plain values.
    {"empty values", "a =\nb = \t \r\nc=", "[DEFAULT]\na=<>\nb=<>\nc=<>\n"},
    {"inline comments", "a = value # note\nb = value#note\nc = v;x#y\nd = ;x\n",
     "[DEFAULT]\na=<value>\nb=<value>\nc=<v>\nd=<>\n"},
    {"surrounding quotes",
     "a = 'quoted'\nb = \"quoted\"\nc = 'it's'\nd = ''\ne = \"'x'\"\nf = '\"x\"'\ng = 'x\"\nh = '\ni = \"a\" # n\n",
     "[DEFAULT]\na=<quoted>\nb=<quoted>\nc=<'it's'>\nd=<>\ne=<'x'>\nf=<\"x\">\ng=<'x\">\nh=<'>\ni=<a>\n"},
    {"plain quotes do not protect comment chars", "a = \"x;y\"\nb = 'x#y'\n",
     "[DEFAULT]\na=<\"x>\nb=<'x>\n"},

    // Back-quoted and triple-quoted values.
    {"back-quoted value: up to the last back quote", "a = `x;y#` rest\nb = `x`y` z\n",
     "[DEFAULT]\na=<x;y#>\nb=<x`y>\n"},
    {"triple-quoted value untouched", "a = \"\"\" x ; y \"\"\"\nb = \"\"\"p\"\"\"q\"\"\" r\nc = \"\"\"\"\"\"\n",
     "[DEFAULT]\na=< x ; y >\nb=<p\"\"\"q>\nc=<>\n"},
    {"three quotes alone at the end are plain", "a = \"\"\"", "[DEFAULT]\na=<\"\"\">\n"},
    {"multi-line triple-quoted value takes up lines as they are",
     "a = \"\"\"one\n[s]\n; c\nk = v\nend\"\"\" ignored\nz = 1\n",
     "[DEFAULT]\na=<one\n[s]\n; c\nk = v\nend>\nz=<1>\n"},
    {"multi-line back-quoted, CRLF kept, last quote closes", "a = `x\r\ny`z` w\r\nb = 2\r\n",
     "[DEFAULT]\na=<x\r\ny`z>\nb=<2>\n"},
    {"multi-line value closed on an unterminated last line", "a = `x\ny`", "[DEFAULT]\na=<x\ny>\n"},

    // Continued values: before the comment cut, no quote removal.
    {"continuation joins trimmed lines", "a = x \\\n  y\\\n z \nb = 2\n", "[DEFAULT]\na=<x yz>\nb=<2>\n"},
    {"continuation takes a key line", "a = x\\\nb = y\nc = z\n", "[DEFAULT]\na=<xb = y>\nc=<z>\n"},
    {"continuation keeps comments and quotes", "a = 'x ; c\\\n y' ; d\n", "[DEFAULT]\na=<'x ; cy' ; d>\n"},
    {"continuation takes headers and comments", "a = x\\\n[s]\\\n# c\nb = 1\n", "[DEFAULT]\na=<x[s]# c>\nb=<1>\n"},
    {"blank line ends a continuation and is used up", "a = x\\\n\r\nb = y\n", "[DEFAULT]\na=<x>\nb=<y>\n"},
    {"continuation at end of file", "a = x\\", "[DEFAULT]\na=<x>\n"},

    // Errors name the line by its number (line feeds before it + 1), never by
    // its content, which may hold the password.
    {"key without delimiter", "a = 1\n   key\n", "ERROR: key-value delimiter not found: line 2"},
    {"key without delimiter, CRLF", "key\r\n", "ERROR: key-value delimiter not found: line 1"},
    {"key without delimiter at end of file", "key", "ERROR: key-value delimiter not found: line 1"},
    {"indented line after an empty value is a key line", "key =\n  indented\n",
     "ERROR: key-value delimiter not found: line 2"},
    {"quoted name without delimiter", "\"abc\" x\n", "ERROR: key-value delimiter not found: line 1"},
    {"password without delimiter", "username u@h\nusername Sup3r-Secret-PW2\n",
     "ERROR: key-value delimiter not found: line 1"},
    {"unclosed section", "  [abc\r\n", "ERROR: unclosed section: line 1"},
    {"unclosed section at end of file", "[a", "ERROR: unclosed section: line 1"},
    {"a carriage return ends no line", "a = 1\nx\r[s\n", "ERROR: key-value delimiter not found: line 2"},
    {"empty section name", "[]\n", "ERROR: error creating new section: empty section name"},
    {"missing closing key quote", "\t\"abc = 1\n", "ERROR: missing closing key quote: line 1"},
    {"triple-quoted name, long enough", "\"\"\"ab\"\n", "ERROR: missing closing key quote: line 1"},
    {"triple-quoted name too short is a double-quoted name", "\"\"\"ab\"",
     "ERROR: key-value delimiter not found: line 1"},
    {"empty key name", "= x\n", "ERROR: error creating new key: empty key name"},
    {"empty quoted key name", "`  ` : x\n", "ERROR: error creating new key: empty key name"},
    // The last line of a file is the one its last line break ends, or the
    // bytes after that.
    {"empty key name reported after the value", "= `abc\nmore\n",
     "ERROR: missing closing key quote from line 1 to line 2"},
    {"unclosed multi-line value, file ends with line break", "a = \"\"\"abc\r\nline2\n",
     "ERROR: missing closing key quote from line 1 to line 2"},
    {"unclosed multi-line value, file ends with CRLF", "a = `abc\r\nline2\r\n",
     "ERROR: missing closing key quote from line 1 to line 2"},
    {"unclosed multi-line value, file ends with a blank line", "a = `abc\nline2\n\n",
     "ERROR: missing closing key quote from line 1 to line 3"},
    {"unclosed multi-line value on the last line, with its line break", "k = v\na = `abc\n",
     "ERROR: missing closing key quote from line 2 to line 2"},
    {"unclosed multi-line value, last line unterminated", "a = `abc\nmid\nlast",
     "ERROR: missing closing key quote from line 1 to line 3"},
    {"unclosed multi-line value on the last line", "a = `abc", "ERROR: missing closing key quote from line 1 to line 1"},
    {"lone back quote at the end", "a = `", "ERROR: missing closing key quote from line 1 to line 1"},
    {"unclosed multi-line value opened on a later line", "a = 1\n\npassword = `Sup3r-Secret-PW2\n; x\n",
     "ERROR: missing closing key quote from line 3 to line 4"},
    {"lines taken up by values are counted", "a = `x\ny`\nb = c\\\nd\n\n  broken\n",
     "ERROR: key-value delimiter not found: line 6"},
    {"the mark is no line", "\xEF\xBB\xBF[s\n", "ERROR: unclosed section: line 1"},
    {"keys are right but a later line is broken",
     "notls = 1\nserver = s\nusername = u\npassword = p\ndest = d\n[other]\nbroken\n",
     "ERROR: key-value delimiter not found: line 7"},
};

TEST(IniSyntax, FixturesFromMemory) {
    for (const auto& f : kFixtures) EXPECT_EQ(outcome(parseIni(f.bytes)), f.expected) << f.what;
}

// Keeping only the default section changes nothing else: the same faults, and
// the same default section.
TEST(IniSyntax, FixturesKeepingTheDefaultSectionOnly) {
    for (const auto& f : kFixtures) {
        const auto all = parseIni(f.bytes);
        const auto defaults = parseIni(f.bytes, nw::config::Keep::DefaultSection);
        if (!all) {
            EXPECT_EQ(outcome(defaults), outcome(all)) << f.what;
            continue;
        }
        ASSERT_TRUE(defaults) << f.what;
        EXPECT_EQ(defaults->sections().size(), 1u) << f.what;
        EXPECT_EQ(dump(*defaults), dump(all->defaultSection())) << f.what;
    }
}

TEST(IniSyntax, FixturesFromFile) {
    const nwtest::TempDir tmp;
    const std::string& dir = tmp.path();
    const std::string path = dir + "/fixture.ini";
    for (const auto& f : kFixtures) {
        nwtest::writeFile(path, f.bytes);
        EXPECT_EQ(outcome(loadIni(path)), f.expected) << f.what;
    }
    ::rmdir(dir.c_str());
}

TEST(IniSyntax, SectionLookupAndAutoCreatedDefault) {
    auto doc = parseIni("a = 1\n[x]\nb = 2\n");
    ASSERT_TRUE(doc);
    ASSERT_NE(doc->section("DEFAULT"), nullptr);
    EXPECT_EQ(doc->section("DEFAULT"), &doc->defaultSection());
    ASSERT_NE(doc->section("x"), nullptr);
    EXPECT_EQ(*doc->section("x")->find("b"), "2");
    EXPECT_EQ(doc->section("x")->find("a"), std::nullopt);
    EXPECT_EQ(doc->section("X"), nullptr);
    EXPECT_EQ(doc->defaultSection().find("A"), std::nullopt);
}

// Many keys in one section: every one must stay findable, and replacing a
// value (by a shorter one or a longer one) must not add a key.
TEST(IniSyntax, ManyKeysStayFindable) {
    nw::config::IniSection s("s");
    for (int i = 0; i < 50000; ++i) s.set(numbered("k", i), std::to_string(i));
    for (int i = 0; i < 50000; i += 2) s.set(numbered("k", i), "x");
    for (int i = 0; i < 50000; i += 3) s.set(numbered("k", i), numbered("a longer value ", i));
    const auto keys = s.keys();
    ASSERT_EQ(keys.size(), 50000u);
    for (int i = 0; i < 50000; ++i) {
        const auto v = s.find(numbered("k", i));
        ASSERT_NE(v, std::nullopt) << i;
        EXPECT_EQ(*v, i % 3 == 0 ? numbered("a longer value ", i) : i % 2 == 0 ? "x" : std::to_string(i));
        EXPECT_EQ(keys[static_cast<size_t>(i)].second, *v);
        EXPECT_EQ(keys[static_cast<size_t>(i)].first, numbered("k", i));
    }
    EXPECT_EQ(s.find("k50000"), std::nullopt);

    // Moved, the keys go along.
    nw::config::IniSection moved = std::move(s);
    EXPECT_EQ(moved.find("k1"), "1");
    EXPECT_EQ(moved.keys().size(), 50000u);
}

// A file of many keys, most given twice: each keeps its first place and its
// last value. So many names share hashes of the index's width, and so many
// keys set after the first look-up (as missing keys are added when the
// settings are read) must be found, added at the end, or replaced in place.
TEST(IniSyntax, ManyKeysGivenAgainKeepFirstPlaceAndLastValue) {
    constexpr int kKeys = 400000;
    std::string file;
    for (int i = 0; i < kKeys; ++i) file += numbered("k", i) + " = " + std::to_string(i) + "\n";
    for (int i = kKeys - 1; i >= 0; i -= 2) file += numbered("k", i) + " = again " + std::to_string(i) + "\n";
    for (const auto keep : {nw::config::Keep::AllSections, nw::config::Keep::DefaultSection}) {
        auto doc = parseIni(file, keep);
        ASSERT_TRUE(doc);
        nw::config::IniSection& s = doc->defaultSection();
        const auto value = [](int i) { return i % 2 == 1 ? "again " + std::to_string(i) : std::to_string(i); };
        for (int i = 0; i < kKeys; ++i) ASSERT_EQ(s.find(numbered("k", i)), value(i)) << i;
        EXPECT_EQ(s.find("k400000"), std::nullopt);

        for (int i = 0; i < kKeys; i += 3) s.set(numbered("k", i), "later");
        s.set("new", "");
        const auto keys = s.keys();
        ASSERT_EQ(keys.size(), size_t{kKeys} + 1);
        for (int i = 0; i < kKeys; ++i) {
            const std::string v = i % 3 == 0 ? "later" : value(i);
            ASSERT_EQ(keys[static_cast<size_t>(i)], (nw::config::IniSection::Key{numbered("k", i), v})) << i;
            ASSERT_EQ(s.find(numbered("k", i)), v) << i;
        }
        EXPECT_EQ(keys.back(), (nw::config::IniSection::Key{"new", ""}));
    }
}

TEST(IniFile, OpenAndReadErrors) {
    const nwtest::TempDir tmp;
    const std::string& dir = tmp.path();
    EXPECT_EQ(outcome(loadIni(dir + "/missing.ini")),
              "ERROR: open " + dir + "/missing.ini: no such file or directory");
    EXPECT_EQ(outcome(loadIni(dir)), "ERROR: BOM: read " + dir + ": is a directory");
    if (::geteuid() != 0) {
        const std::string path = dir + "/locked.ini";
        nwtest::writeFile(path, "a = 1\n");
        ::chmod(path.c_str(), 0);
        EXPECT_EQ(outcome(loadIni(path)), "ERROR: open " + path + ": permission denied");
        }
    ::rmdir(dir.c_str());
}

long peakKiB() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Only a regular file is read, and one over the limit is refused before any
// of it is read: a FIFO must not hold up the open, a device must not be read
// without end, a large sparse file must not be read at all.
TEST(IniFile, OnlyRegularFilesWithinTheLimit) {
    const nwtest::TempDir tmp;
    const std::string& dir = tmp.path();
    const size_t limit = size_t{16} << 20;
    const std::string fifo = dir + "/fifo.ini", zero = dir + "/zero.ini", sock = dir + "/sock.ini";
    const std::string sparse = dir + "/sparse.ini", atLimit = dir + "/at-limit.ini";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    nwtest::writeFile(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), off_t{1} << 30), 0);
    nwtest::writeFile(atLimit, "");
    ASSERT_EQ(::truncate(atLimit.c_str(), static_cast<off_t>(limit)), 0);

    struct Case {
        std::string path;
        size_t limit;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {fifo, nw::config::kNoSizeLimit, "ERROR: open " + fifo + ": not a regular file"},
        {fifo, limit, "ERROR: open " + fifo + ": not a regular file"},
        {zero, limit, "ERROR: open " + zero + " (-> /dev/zero): not a regular file"},
        {sock, nw::config::kNoSizeLimit, "ERROR: open " + sock + ": not a regular file"},
        {dir, limit, "ERROR: BOM: read " + dir + ": is a directory"},
        {sparse, limit, "ERROR: open " + sparse + ": larger than 16 MiB"},
        {sparse, limit + 1, "ERROR: open " + sparse + ": larger than 16777217 bytes"},
        // Exactly at the limit the file is read: one line of NUL bytes.
        {atLimit, limit, "ERROR: key-value delimiter not found: line 1"},
        {atLimit, limit - 1, "ERROR: open " + atLimit + ": larger than 16777215 bytes"},
        // A regular file that tells no size, and holds more than the limit,
        // is cut off once the limit is passed.
        {"/proc/self/status", 10, "ERROR: open /proc/self/status: larger than 10 bytes"},
    };
    for (const auto& c : cases) {
        const long before = peakKiB();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(loadIni(c.path, c.limit)), c.expected) << c.path;
        // Far beyond what refusing takes, far below what a read of the
        // whole file (or of a device without end) would.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.path;
        EXPECT_LT(peakKiB() - before, 64 * 1024) << c.path;
    }
    ::close(s);
    ::rmdir(dir.c_str());
}

// Lines that cross the boundaries of the read blocks, lines far longer than a
// block, and random bytes: a file must give what the same bytes give from memory.
TEST(IniFile, LongLinesAndBlockBoundaries) {
    const nwtest::TempDir tmp;
    const std::string& dir = tmp.path();
    const std::string path = dir + "/big.ini";

    std::string big = "\xEF\xBB\xBF[s]\n";
    for (int i = 0; big.size() < (size_t{3} << 20); ++i)
        big += numbered("key", i) + " = value " + std::to_string(i * 7) + " ; c\n";
    const std::string longValue(size_t{5} << 20, 'v');
    big += "long = " + longValue + "\n";
    big += "multi = `" + longValue + "\n" + longValue + "` tail\n";
    big += "last = end";
    nwtest::writeFile(path, big);
    auto doc = loadIni(path);
    ASSERT_TRUE(doc) << doc.error().text;
    const auto* s = doc->section("s");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s->find("key0"), "value 0");
    EXPECT_EQ(*s->find("long"), longValue);
    EXPECT_EQ(*s->find("multi"), longValue + "\n" + longValue);
    EXPECT_EQ(*s->find("last"), "end");
    EXPECT_EQ(dump(*doc), dump(*parseIni(big)));

    // Mostly valid key lines with random values, so that the parse runs on
    // across block boundaries (quotes and backslashes in the values make some
    // of them span lines, or fail near the end).
    std::mt19937 rng(7);
    const std::string alphabet = "ab =:;#[]`\"'\\-\r\t\xC2\xA0\x85";
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> length(0, 40);
    for (int round = 0; round < 4; ++round) {
        std::string bytes;
        const size_t size = (size_t{1} << 20) + 1000 * static_cast<size_t>(round) - 500;
        for (int i = 0; bytes.size() < size; ++i) {
            bytes += numbered("k", i) + " = ";
            for (int n = length(rng); n > 0; --n) bytes += alphabet[pick(rng)];
            bytes += '\n';
        }
        nwtest::writeFile(path, bytes);
        EXPECT_EQ(outcome(loadIni(path)), outcome(parseIni(bytes))) << "round " << round;
    }
    ::rmdir(dir.c_str());
}

}  // namespace
