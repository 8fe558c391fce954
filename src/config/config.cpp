#include "config/config.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "util/flag_words.h"
#include "util/text.h"

namespace nw::config {

namespace {

// The current working directory, or the reason why it cannot be had.
Result<std::string> currentDirectory() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
        const int err = errno;
        if (err != ERANGE) return makeError("getcwd: " + osText(err));
        buf.resize(buf.size() * 2);
    }
}

// Expanded values are not let grow past this size: a value that refers to its
// own key twice doubles in every pass and would otherwise reach 2^99 times its
// size within the passes allowed.
constexpr size_t kMaxExpandedSize = size_t{1} << 20;
constexpr int kMaxPasses = 99;

// The leftmost reference "%(name)s" at or after `from` whose name is a key of
// `keys`, as (position, length), or npos. The name is the text from "%(" up
// to the first ")" after it; it must not be empty and the ")" must be
// followed by "s". A reference to an absent key is passed over as a whole.
std::pair<size_t, size_t> findReference(const std::string& v, size_t from, const IniSection& keys) {
    size_t i = from;
    while ((i = v.find("%(", i)) != std::string::npos) {
        const size_t close = v.find(')', i + 2);
        if (close == std::string::npos) break;
        if (close == i + 2 || close + 1 >= v.size() || v[close + 1] != 's') {
            // No "%(" up to `close` can start a reference either: each would
            // end at the same ")".
            i = close + 1;
            continue;
        }
        if (keys.find(std::string_view(v).substr(i + 2, close - i - 2))) return {i, close + 2 - i};
        i = close + 2;
    }
    return {std::string::npos, 0};
}

}  // namespace

std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(part);  // kept at the start of a relative path
            continue;                   // dropped right after the root
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k != 0) out += '/';
        out.append(parts[k]);
    }
    return out.empty() ? "." : out;
}

ConfigLocation configPath(const char* argv0, const std::string& cfgFile) {
    // Without an argument list there is no invocation name; the file is then
    // looked for in the current directory, as for a program started by its
    // bare name.
    std::string dir = ".";
    if (argv0 != nullptr) {
        const std::string_view name(argv0);
        const size_t slash = name.rfind('/');
        // Up to and including the last "/", so that "/x" gives "/".
        if (slash != std::string_view::npos) dir = cleanPath(name.substr(0, slash + 1));
    }
    std::string warning;
    if (dir.front() != '/') {
        auto cwd = currentDirectory();
        if (cwd) {
            dir = cleanPath(*cwd + "/" + dir);
        } else {
            warning = "fail to open dir: " + cwd.error().text;
            dir.clear();
        }
    }
    return {dir.empty() ? cleanPath(cfgFile) : cleanPath(dir + "/" + cfgFile), std::move(warning)};
}

// Each pass replaces one reference: the leftmost one that names a key of the
// default section. Every occurrence of that reference's whole text is replaced
// by the key's raw value, unexpanded; references it brings along are met in
// later passes. References to absent keys stay in the value as they are and
// the search goes on behind them.
//
// A pass that would take the value past kMaxExpandedSize is not made, and the
// value reached is returned; so is a value that is a reference to its own key
// alone, which every further pass would leave as it is.
//
// The search of a pass starts where the last pass found its reference: before
// that stand only references to absent keys, unless the last pass replaced an
// occurrence there (inside the name of one of them, as in "%(x%(a)s").
std::string expandReferences(const std::string& value, const IniSection& defaults) {
    std::string v = value;
    size_t from = 0;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const auto [at, length] = findReference(v, from, defaults);
        if (at == std::string::npos) break;
        const std::string text = v.substr(at, length);
        const std::string_view raw = *defaults.find(std::string_view(text).substr(2, length - 4));
        if (raw == text) break;

        std::string next;
        size_t done = 0;
        from = at;
        for (size_t pos = v.find(text); pos != std::string::npos; pos = v.find(text, pos + length)) {
            next.append(v, done, pos - done).append(raw);
            done = pos + length;
            if (pos < at) from = 0;
            if (next.size() > kMaxExpandedSize) return v;  // built no further than that
        }
        next.append(v, done);
        if (next.size() > kMaxExpandedSize) return v;
        v = std::move(next);
    }
    return v;
}

Result<bool> parseFlagWord(std::string_view text) {
    static constexpr std::array<std::string_view, 13> on = {
        "1", "t", "T", "y", "ON", "On", "on", "YES", "Yes", "yes", "TRUE", "True", "true"};
    static constexpr std::array<std::string_view, 13> off = {
        "0", "f", "F", "n", "NO", "No", "no", "OFF", "Off", "off", "FALSE", "False", "false"};
    if (const auto flag = readFlagWord(text, {on, off})) return *flag;
    return makeError("not a flag word: \"" + std::string(text) + "\"");
}

cfgStruct readKeys(IniDocument& doc) {
    IniSection& defaults = doc.defaultSection();
    // A key that is missing is added, empty, so that a reference to it in a
    // key read later resolves to the empty text.
    auto read = [&defaults](const char* key) {
        const auto value = defaults.find(key);
        if (!value) {
            defaults.set(key, "");
            return std::string();  // nothing to expand
        }
        return expandReferences(std::string(*value), defaults);
    };
    cfgStruct cfg;
    const auto notls = parseFlagWord(read("notls"));
    cfg.notls = notls.has_value() && *notls;  // anything but a flag word is off, silently
    cfg.srv = read("server");
    cfg.usr = read("username");
    cfg.pwd = read("password");
    cfg.dest = read("dest");
    return cfg;
}

ConfigOutcome cfgRead(const std::string& cfgFile, const char* argv0) {
    ConfigLocation where = configPath(argv0, cfgFile);
    // Only the default section is ever read.
    auto doc = loadIni(where.path, kMaxConfigSize, Keep::DefaultSection);
    if (!doc) return {doc.error(), std::move(where.warning), std::move(where.path)};
    return {readKeys(*doc), std::move(where.warning), std::move(where.path)};
}

}  // namespace nw::config
