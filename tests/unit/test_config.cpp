// Locating the configuration file, reading its five keys and value
// references. (The flag words are read beside the command line's, in
// test_cli_options.cpp.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ostream>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/access.h"
#include "config/config.h"
#include "support.h"

using namespace nw::config;

namespace {

std::string cwd() {
    char buf[PATH_MAX];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

std::string show(const cfgStruct& c) {
    return c.srv + "|" + c.usr + "|" + c.pwd + "|" + c.dest + "|" + (c.notls ? "1" : "0");
}

// What cfgRead gave: the settings as show() writes them, or the error's text.
struct Outcome {
    std::string settings = {};  // empty when the file could not be loaded
    std::string error = {};     // empty when it was
    std::string warning = {};

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    return os << "settings [" << o.settings << "] error [" << o.error << "] warning [" << o.warning << "]";
}

Outcome outcome(const ConfigOutcome& r) {
    if (!r.cfg) return {"", r.cfg.error().text, r.warning};
    return {show(*r.cfg), "", r.warning};
}

// cfgRead from `dir` as the working directory.
Outcome cfgReadFrom(const std::string& dir, const char* argv0) {
    nwtest::InDirectory in(dir);
    return outcome(cfgRead("nudgewire.ini", argv0));
}

TEST(ConfigPath, LexicalCleaning) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "."},           {"/", "/"},          {"//a//b/", "/a/b"},     {"a/./b/.", "a/b"},
        {"/../a", "/a"},     {"../a", "../a"},    {"a/../..", ".."},       {"a/b/../../../c", "../c"},
        {"./", "."},         {"/a/b/..", "/a"},   {"..//../x", "../../x"}, {"a/..", "."},
        {"/a/./../b", "/b"}, {"a//b", "a/b"},     {"...", "..."},          {"/..", "/"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << "\"" << in << "\"";
}

TEST(ConfigPath, DirectoryOfTheInvocationName) {
    const std::string here = cwd();
    const std::string parent = cleanPath(here + "/..");
    const std::string f = "nudgewire.ini";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"/usr/bin/nudgewire", "/usr/bin/nudgewire.ini"},
        {"/nudgewire", "/nudgewire.ini"},
        {"//nudgewire", "/nudgewire.ini"},
        {"/a/../b/./c//nudgewire", "/b/c/nudgewire.ini"},
        {"nudgewire", here + "/nudgewire.ini"},
        {"./nudgewire", here + "/nudgewire.ini"},
        {"bin/nudgewire", here + "/bin/nudgewire.ini"},
        {"../nudgewire", parent + "/nudgewire.ini"},
        {"dir/", here + "/dir/nudgewire.ini"},
        {"", here + "/nudgewire.ini"},
        {nullptr, here + "/nudgewire.ini"},
    };
    for (const auto& [argv0, path] : cases) {
        const ConfigLocation where = configPath(argv0, f);
        EXPECT_EQ(where.path, path) << (argv0 ? argv0 : "(null)");
        EXPECT_EQ(where.warning, "") << (argv0 ? argv0 : "(null)");
    }
}

class ConfigRead : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tmp_.path();
        for (const char* d : {"/bin", "/cwd", "/link", "/empty", "/dirini", "/dirini/nudgewire.ini", "/bad", "/big",
                              "/fifo", "/limit"})
            ::mkdir((root_ + d).c_str(), 0755);
        nwtest::writeFile(root_ + "/bin/nudgewire.ini", "server = binsrv\nusername = binusr\n");
        nwtest::writeFile(root_ + "/cwd/nudgewire.ini", "server = cwdsrv\n");
        nwtest::writeFile(root_ + "/bad/nudgewire.ini", "server = s\nusername = u\npassword = p\ndest = d\nbroken\n");
        ::symlink((root_ + "/bin/nudgewire").c_str(), (root_ + "/link/nw").c_str());
        ::mkfifo((root_ + "/fifo/nudgewire.ini").c_str(), 0600);
        // Sparse: one byte more than the limit, and exactly the limit.
        nwtest::writeFile(root_ + "/big/nudgewire.ini", "");
        ::truncate((root_ + "/big/nudgewire.ini").c_str(), static_cast<off_t>(kMaxConfigSize) + 1);
        nwtest::writeFile(root_ + "/limit/nudgewire.ini", "server = s\n");
        ::truncate((root_ + "/limit/nudgewire.ini").c_str(), static_cast<off_t>(kMaxConfigSize));
    }
    nwtest::TempDir tmp_;
    std::string root_;
};

TEST_F(ConfigRead, LocatesTheFileAndFailsWithExactText) {
    const std::string bin = root_ + "/bin/nudgewire";
    const std::string link = root_ + "/link/nw";
    struct Case {
        const char* what;
        std::string dir;
        const char* argv0;
        Outcome want;
    };
    const std::vector<Case> cases = {
        {"absolute name", root_ + "/cwd", bin.c_str(), {"binsrv|binusr|||0"}},
        {"relative name", root_, "bin/nudgewire", {"binsrv|binusr|||0"}},
        {"dotted relative name", root_ + "/cwd", "../bin/./nudgewire", {"binsrv|binusr|||0"}},
        {"./name", root_ + "/bin", "./nudgewire", {"binsrv|binusr|||0"}},
        {"bare name reads the working directory", root_ + "/cwd", "nudgewire", {"cwdsrv||||0"}},
        {"no argument list reads the working directory", root_ + "/cwd", nullptr, {"cwdsrv||||0"}},
        {"symbolic link: the link's directory", root_ + "/cwd", link.c_str(),
         {"", "open " + root_ + "/link/nudgewire.ini: no such file or directory"}},
        {"bare name, no file in the working directory", root_ + "/empty", "nudgewire",
         {"", "open " + root_ + "/empty/nudgewire.ini: no such file or directory"}},
        {"directory in place of the file", root_ + "/dirini", "nudgewire",
         {"", "BOM: read " + root_ + "/dirini/nudgewire.ini: is a directory"}},
        {"syntax error after the keys", root_ + "/bad", "./nudgewire", {"", "key-value delimiter not found: line 5"}},
        {"FIFO in place of the file", root_ + "/fifo", "nudgewire",
         {"", "open " + root_ + "/fifo/nudgewire.ini: not a regular file"}},
        {"file over 16 MiB", root_ + "/big", "nudgewire",
         {"", "open " + root_ + "/big/nudgewire.ini: larger than 16 MiB"}},
        {"file of 16 MiB is read", root_ + "/limit", "nudgewire", {"", "key-value delimiter not found: line 2"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cfgReadFrom(c.dir, c.argv0), c.want) << c.what;
}

TEST_F(ConfigRead, UnreadableFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
    ::chmod((root_ + "/cwd/nudgewire.ini").c_str(), 0);
    EXPECT_EQ(cfgReadFrom(root_ + "/cwd", "nudgewire"),
              (Outcome{"", "open " + root_ + "/cwd/nudgewire.ini: permission denied"}));
}

// A path that is a link is shown with the file it leads to: through a chain
// of links, a relative target, or, dangling, its own target.
TEST(ShownPath, TheFileBehindALink) {
    nwtest::TempDir tmp;
    const std::string d = tmp.path();
    nwtest::writeFile(d + "/real.ini", "");
    ::mkdir((d + "/sub").c_str(), 0755);
    ASSERT_EQ(::symlink((d + "/real.ini").c_str(), (d + "/absolute.ini").c_str()), 0);
    ASSERT_EQ(::symlink("../real.ini", (d + "/sub/relative.ini").c_str()), 0);
    ASSERT_EQ(::symlink("absolute.ini", (d + "/chain.ini").c_str()), 0);
    ASSERT_EQ(::symlink("gone/x.ini", (d + "/dangling.ini").c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {d + "/real.ini", d + "/real.ini"},
        {d + "/absolute.ini", d + "/absolute.ini (-> " + d + "/real.ini)"},
        {d + "/sub/relative.ini", d + "/sub/relative.ini (-> " + d + "/real.ini)"},
        {d + "/chain.ini", d + "/chain.ini (-> " + d + "/real.ini)"},
        {d + "/dangling.ini", d + "/dangling.ini (-> " + d + "/gone/x.ini)"},
        {d + "/missing.ini", d + "/missing.ini"},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(shownPath(path), want);
    EXPECT_EQ(openErrorText(d + "/dangling.ini", ENOENT),
              "open " + d + "/dangling.ini (-> " + d + "/gone/x.ini): no such file or directory");
}

// Without a working directory the file is looked for by its bare name, and
// the reason comes back as a warning beside the failure.
TEST_F(ConfigRead, RemovedWorkingDirectory) {
    const std::string gone = root_ + "/gone";
    ::mkdir(gone.c_str(), 0755);
    nwtest::InDirectory in(gone);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    const std::string reason = "fail to open dir: getcwd: no such file or directory";
    const ConfigLocation where = configPath("nudgewire", "nudgewire.ini");
    EXPECT_EQ(where.path, "nudgewire.ini");
    EXPECT_EQ(where.warning, reason);
    EXPECT_EQ(outcome(cfgRead("nudgewire.ini", "nudgewire")),
              (Outcome{"", "open nudgewire.ini: no such file or directory", reason}));
}

struct KeysCase {
    const char* what;
    std::string file;
    std::string expected;  // show() of the result
};

TEST(ConfigKeys, FromTheDefaultSection) {
    const std::string five = "notls = yes\nserver = h:5222\nusername = u@h\npassword = p\ndest = d@h\n";
    const std::vector<KeysCase> cases = {
        {"five keys without header", five, "h:5222|u@h|p|d@h|1"},
        {"under [DEFAULT]", "[DEFAULT]\n" + five, "h:5222|u@h|p|d@h|1"},
        {"under [default]", "[default]\n" + five, "||||0"},
        {"under another section", "[s]\n" + five, "||||0"},
        {"names are case-sensitive", "Server = x\nNOTLS = 1\n", "||||0"},
        {"the later duplicate counts", "server = a\nserver = b\n", "b||||0"},
        {"password with comment chars, plain", "password = pa;ss#word\n", "||pa||0"},
        {"password between back quotes", "password = `pa;ss#word`\n", "||pa;ss#word||0"},
        {"password between triple quotes", "password = \"\"\"pa;ss#word\"\"\"\n", "||pa;ss#word||0"},
        {"password between double quotes", "password = \"pa;ss\"\n", "||\"pa||0"},
        {"password between single quotes", "password = 'pa#ss'\n", "||'pa||0"},
        {"two references with text between",
         "server = h\nusername = u\ndest = %(username)s at %(server)s\n", "h|u||u at h|0"},
        {"reference to a key added empty before", "password = %(server)s\n", "||||0"},
        {"reference to a key not yet read stays", "server = %(dest)s\n", "%(dest)s||||0"},
        {"unresolved reference does not block a later one",
         "server = h\npassword = %(nokey)s and %(server)s and %(nokey)s\n", "h||%(nokey)s and h and %(nokey)s||0"},
        {"reference inside an unresolved one's name", "server = h\ndest = %(x%(server)s\n", "h|||%(x%(server)s|0"},
        {"occurrence inside an unresolved one's name is replaced too",
         "server = h\ndest = %(x%(server)s %(server)s\n", "h|||%(xh h|0"},
        {"references into other sections stay", "server = %(k)s\n[s]\nk = v\n", "%(k)s||||0"},
        {"chains are followed; raw values are not expanded first",
         "a = %(b)s!\nb = %(c)s\nc = end\nserver = %(a)s %(a)s\n", "end! end!||||0"},
        {"not references", "server = 100%\nusername = %()s %(a)x %(a\ndest = %(%(\n", "100%|%()s %(a)x %(a||%(%(|0"},
        {"self-reference alone stays", "server = %(server)s\n", "%(server)s||||0"},
        {"self-reference grows for 99 passes", "server = %(server)sx\n",
         "%(server)s" + std::string(100, 'x') + "||||0"},
        {"notls from a reference", "on = TRUE\nnotls = %(on)s\n", "||||1"},
        {"notls misspelt is off", "notls = Y\n", "||||0"},
        {"notls empty is off", "notls =\n", "||||0"},
    };
    for (const auto& c : cases) {
        auto doc = parseIni(c.file);
        ASSERT_TRUE(doc) << c.what << ": " << doc.error().text;
        EXPECT_EQ(show(readKeys(*doc)), c.expected) << c.what;
    }
}

TEST(ConfigKeys, MissingKeysAreAddedInReadingOrder) {
    auto doc = parseIni("username = u\n");
    ASSERT_TRUE(doc);
    (void)readKeys(*doc);
    std::vector<std::string> names;
    for (const auto& kv : doc->defaultSection().keys()) names.emplace_back(kv.first);
    EXPECT_EQ(names, (std::vector<std::string>{"username", "notls", "server", "password", "dest"}));
}

// Self-references that multiply stop at the size cap: the value reached is
// the last one within it.
TEST(ConfigReferences, GrowthIsCapped) {
    auto doc = parseIni("server = %(server)s%(server)s\nbig = " + std::string(600000, 'x') +
                        "\ndest = %(big)s%(big)s\nusername = %(username)s%(username)s%(username)s\n");
    ASSERT_TRUE(doc);
    const cfgStruct c = readKeys(*doc);
    std::string expected;
    for (int i = 0; i < 65536; ++i) expected += "%(server)s";  // 20 bytes doubled 15 times
    EXPECT_EQ(c.srv, expected);
    EXPECT_EQ(c.dest, "%(big)s%(big)s");  // one replacement would make 1.2 MB
    EXPECT_LE(c.usr.size(), size_t{1} << 20);
    EXPECT_GT(c.usr.size(), size_t{1} << 18);
}

// Many unresolved references before a reference that keeps growing: every
// pass must still get to it.
TEST(ConfigReferences, ManyUnresolvedBeforeAGrowingOne) {
    std::string prefix;
    for (int i = 0; i < 100000; ++i) prefix += "%(none)s";
    IniSection s("DEFAULT");
    s.set("a", "%(a)sx");
    EXPECT_EQ(expandReferences(prefix + "%(a)s", s), prefix + "%(a)s" + std::string(99, 'x'));
}

}  // namespace
