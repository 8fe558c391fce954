#include "config/config.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace nw::config {

namespace {

std::string osText(int err) {
    std::string s = std::strerror(err);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void writeOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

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

// Position of `text` in `v` at or after `from`, or npos. memmem stays fast
// when the first character of `text` ("%") is frequent in `v`.
size_t findText(const std::string& v, const std::string& text, size_t from) {
    if (from > v.size()) return std::string::npos;
    const void* at = ::memmem(v.data() + from, v.size() - from, text.data(), text.size());
    return at == nullptr ? std::string::npos : static_cast<size_t>(static_cast<const char*>(at) - v.data());
}

struct Reference {
    size_t pos = 0;
    size_t length = 0;
    std::optional<std::string_view> target;  // the value of the key referred to
};

// The leftmost reference "%(name)s" at or after `from` whose name is a key of
// `keys`. The name is the text from "%(" up to the first ")" after it; it must
// not be empty and the ")" must be followed by "s". A reference to an absent
// key is passed over as a whole and the search goes on behind it; when such a
// name holds a "%(" of its own, the end of that reference goes to `nestedEnds`.
Reference findReference(const std::string& v, size_t from, const IniSection& keys,
                        std::vector<size_t>& nestedEnds) {
    size_t i = from;
    while ((i = v.find("%(", i)) != std::string::npos) {
        const size_t close = v.find(')', i + 2);
        if (close == std::string::npos) break;
        if (close == i + 2 || close + 1 >= v.size() || v[close + 1] != 's') {
            // No "%(" between here and `close` can start a reference either:
            // each would end at the same ")".
            i = close + 1;
            continue;
        }
        const std::string_view name(v.data() + i + 2, close - i - 2);
        if (const auto target = keys.find(name)) return {i, close + 2 - i, target};
        if (name.find("%(") != std::string_view::npos) nestedEnds.push_back(close + 2);
        i = close + 2;
    }
    return {};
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

std::string configPath(const char* argv0, const std::string& cfgFile) {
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
    if (dir.front() != '/') {
        auto cwd = currentDirectory();
        if (cwd) {
            dir = cleanPath(*cwd + "/" + dir);
        } else {
            writeOut("fail to open dir: " + cwd.errorText());
            dir.clear();
        }
    }
    return dir.empty() ? cleanPath(cfgFile) : cleanPath(dir + "/" + cfgFile);
}

// Each pass replaces one reference: the leftmost one that names a key of the
// default section. Every occurrence of that reference's whole text is replaced
// by the key's raw value, unexpanded; references it brings along are met in
// later passes. References to absent keys do not use up passes: they stay in
// the value as they are, and the search goes on behind them, so they never
// keep a later reference from being resolved.
//
// The text before a pass's reference holds only references to absent keys, and
// it holds an occurrence of that reference's text only as the end of one of
// them whose name holds a "%(" (as in "%(x%(a)s"): those ends are all that is
// looked at there. Unless such an occurrence is replaced, a pass leaves that
// text as it was and the next pass searches on from where this one found its
// reference, so that many unresolved references are not searched again and
// again.
//
// A pass that would change nothing (a value that is just a reference to its own
// key) ends the expansion, since every further pass would be the same; and so
// does one that would take the value past kMaxExpandedSize: the value reached
// is returned.
std::string expandReferences(const std::string& value, const IniSection& defaults) {
    if (value.find('%') == std::string::npos) return value;
    std::string v = value;
    size_t from = 0;
    std::vector<size_t> nestedEnds;  // of references before `from` whose names hold "%("
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const Reference ref = findReference(v, from, defaults, nestedEnds);
        if (!ref.target) break;
        const std::string text = v.substr(ref.pos, ref.length);
        const std::string_view raw = *ref.target;
        if (raw == text) break;

        std::vector<size_t> at;
        for (const size_t end : nestedEnds)
            if (end > text.size() && v.compare(end - text.size(), text.size(), text) == 0)
                at.push_back(end - text.size());
        for (size_t pos = findText(v, text, ref.pos); pos != std::string::npos;
             pos = findText(v, text, pos + text.size()))
            at.push_back(pos);
        // Both sizes are bounded by what is held in memory: no overflow.
        const size_t size = v.size() - at.size() * text.size() + at.size() * raw.size();
        if (size > kMaxExpandedSize) break;

        const size_t first = at.front();
        std::string tail;
        tail.reserve(size - first);
        size_t done = first;
        for (const size_t pos : at) {
            tail.append(v, done, pos - done);
            tail.append(raw);
            done = pos + text.size();
        }
        tail.append(v, done, std::string::npos);
        v.resize(first);
        v.append(tail);
        if (first < ref.pos) {
            from = 0;
            nestedEnds.clear();
        } else {
            from = ref.pos;
        }
    }
    return v;
}

Result<bool> parseFlagWord(std::string_view text) {
    static constexpr std::array<std::string_view, 13> on = {
        "1", "t", "T", "y", "ON", "On", "on", "YES", "Yes", "yes", "TRUE", "True", "true"};
    static constexpr std::array<std::string_view, 13> off = {
        "0", "f", "F", "n", "NO", "No", "no", "OFF", "Off", "off", "FALSE", "False", "false"};
    for (const auto w : on)
        if (text == w) return true;
    for (const auto w : off)
        if (text == w) return false;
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
    cfg.notls = notls.ok() && *notls;  // anything but a flag word is off, silently
    cfg.srv = read("server");
    cfg.usr = read("username");
    cfg.pwd = read("password");
    cfg.dest = read("dest");
    return cfg;
}

cfgStruct cfgRead(const std::string& cfgFile, const char* argv0) {
    auto doc = loadIni(configPath(argv0, cfgFile));
    if (!doc) {
        writeOut("Fail to read file: " + doc.errorText());
        std::exit(1);
    }
    return readKeys(*doc);
}

}  // namespace nw::config
