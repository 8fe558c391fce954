#include "config/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "config/access.h"
#include "util/text.h"
#include "util/space.h"

namespace nw::config {

// ---------------------------------------------------------------------------
// Sections and documents

namespace {

void putSize(std::string& out, size_t n) {
    for (; n >= 0x80; n >>= 7) out += static_cast<char>(0x80 | (n & 0x7F));
    out += static_cast<char>(n);
}

size_t getSize(const std::string& in, size_t& at) {
    size_t n = 0;
    for (int shift = 0;; shift += 7) {
        const auto b = static_cast<unsigned char>(in[at++]);
        n |= static_cast<size_t>(b & 0x7F) << shift;
        if (b < 0x80) return n;
    }
}

std::uint32_t hashOf(std::string_view name) {
    const size_t h = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

constexpr std::uint64_t entryOf(std::uint32_t hash, size_t at) { return std::uint64_t{hash} << 32 | at; }
constexpr std::uint32_t hashIn(std::uint64_t e) { return static_cast<std::uint32_t>(e >> 32); }
constexpr size_t placeIn(std::uint64_t e) { return static_cast<size_t>(e & 0xFFFFFFFF); }

}  // namespace

IniSection::IniSection(std::string name) : name_(std::move(name)) {}

IniSection::Record IniSection::recordAt(size_t at) const {
    const size_t nameSize = getSize(records_, at);
    const size_t valueSize = getSize(records_, at);
    const std::string_view all(records_);
    return {all.substr(at, nameSize), all.substr(at + nameSize, valueSize), at + nameSize + valueSize};
}

// Sorted by hash, then by place: of the records of one name, the last stays.
void IniSection::index() const {
    index_.clear();
    index_.reserve(recordCount_);
    for (size_t at = 0; at < records_.size();) {
        const Record r = recordAt(at);
        index_.push_back(entryOf(hashOf(r.name), at));
        at = r.next;
    }
    std::sort(index_.begin(), index_.end());
    auto out = index_.begin();
    for (auto run = index_.begin(); run != index_.end();) {
        const auto end = std::find_if(run, index_.end(), [&](std::uint64_t e) { return hashIn(e) != hashIn(*run); });
        const std::string_view first = recordAt(placeIn(*run)).name;
        if (std::all_of(run, end, [&](std::uint64_t e) { return recordAt(placeIn(e)).name == first; })) {
            *out++ = *(end - 1);
        } else {  // names of one hash: grouped by name, each group still by place
            const auto byName = [this](std::uint64_t a, std::uint64_t b) {
                return recordAt(placeIn(a)).name < recordAt(placeIn(b)).name;
            };
            std::stable_sort(run, end, byName);
            for (auto group = run; group != end;) {
                const auto next = std::upper_bound(group, end, *group, byName);
                *out++ = *(next - 1);
                group = next;
            }
        }
        run = end;
    }
    index_.erase(out, index_.end());
    indexed_ = true;
}

std::vector<std::uint64_t>::const_iterator IniSection::lookUp(std::string_view key, std::uint32_t hash) const {
    if (!indexed_) index();
    auto it = std::lower_bound(index_.cbegin(), index_.cend(), entryOf(hash, 0));
    for (; it != index_.cend() && hashIn(*it) == hash; ++it)
        if (recordAt(placeIn(*it)).name == key) return it;
    return index_.cend();
}

std::optional<std::string_view> IniSection::find(std::string_view key) const {
    const auto it = lookUp(key, hashOf(key));
    if (it == index_.cend()) return std::nullopt;
    return recordAt(placeIn(*it)).value;
}

// Neither text may be a view into this section: both are copied into
// records_, which may move as it grows.
void IniSection::set(std::string_view key, std::string_view value) {
    const size_t at = records_.size();
    if (at + key.size() + value.size() + 20 > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("keys and values of 4 GiB or more in one section");
    putSize(records_, key.size());
    putSize(records_, value.size());
    records_.append(key).append(value);
    ++recordCount_;
    if (!indexed_) return;
    const std::uint32_t hash = hashOf(key);
    const auto it = lookUp(key, hash);
    if (it != index_.cend()) {
        index_[static_cast<size_t>(it - index_.cbegin())] = entryOf(hash, at);
    } else {
        index_.insert(std::upper_bound(index_.cbegin(), index_.cend(), entryOf(hash, 0xFFFFFFFF)), entryOf(hash, at));
    }
}

std::vector<IniSection::Key> IniSection::keys() const {
    if (!indexed_) index();
    std::vector<Key> out;
    out.reserve(index_.size());
    std::vector<bool> listed(index_.size());
    for (size_t at = 0; at < records_.size();) {
        const Record r = recordAt(at);
        const auto it = lookUp(r.name, hashOf(r.name));
        const auto k = static_cast<size_t>(it - index_.cbegin());
        if (!listed[k]) {
            listed[k] = true;
            out.emplace_back(r.name, recordAt(placeIn(*it)).value);
        }
        at = r.next;
    }
    return out;
}

IniDocument::IniDocument() { sectionFor("DEFAULT"); }

const IniSection* IniDocument::section(std::string_view name) const {
    const auto it = positions_.find(std::string(name));
    return it == positions_.end() ? nullptr : &sections_[it->second];
}

IniSection& IniDocument::sectionFor(std::string_view name) {
    const auto [it, added] = positions_.try_emplace(std::string(name), sections_.size());
    if (added) sections_.emplace_back(std::string(name));
    return sections_[it->second];
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// "16 MiB", or the count of bytes where it is no whole number of MiB.
std::string sizeText(size_t bytes) {
    constexpr size_t kMiB = size_t{1} << 20;
    std::string s = std::to_string(bytes % kMiB == 0 ? bytes / kMiB : bytes);
    s += bytes % kMiB == 0 ? " MiB" : " bytes";
    return s;
}

Error tooLarge(const std::string& path, size_t maxBytes) {
    return makeError("open " + shownPath(path) + ": larger than " + sizeText(maxBytes));
}

Error notRegular(const std::string& path) { return makeError("open " + shownPath(path) + ": not a regular file"); }

// The texts of the syntax errors name the line by its number, never by its
// content, which may hold the password.
Error lineError(const char* what, size_t line) {
    std::string s(what);
    s += ": line ";
    s += std::to_string(line);
    return makeError(std::move(s));
}

// The first `a` or `b` of `t` at or after `from`, or npos.
size_t firstOf(std::string_view t, char a, char b, size_t from = 0) {
    for (size_t i = from; i < t.size(); ++i)
        if (t[i] == a || t[i] == b) return i;
    return std::string_view::npos;
}

constexpr std::string_view kTripleQuote = R"(""")";

// Cuts the input into lines, each with its line feed (the last line may lack
// one). A file is read a block at a time; what is held is the line being cut
// and the rest of its block, so a line may be of any length.
class LineReader {
public:
    explicit LineReader(std::string_view bytes) : buf_(bytes), eof_(true) {}
    LineReader(int fd, const std::string& path, size_t maxBytes) : fd_(fd), path_(&path), maxBytes_(maxBytes) {}

    // Reads the first bytes and steps over a byte-order mark. False on a read error.
    bool start() {
        while (!eof_ && buf_.size() < 3 && readMore()) {
        }
        if (error_) return false;
        const std::string_view head(buf_);
        if (head.starts_with("\xEF\xBB\xBF"))
            pos_ = 3;
        else if (head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE"))
            pos_ = 2;
        scanned_ = pos_;
        return true;
    }

    // The next line, valid until the next call. False at the end of the
    // input, or on a read error (see error()).
    bool next(std::string_view& line) {
        for (;;) {
            const size_t feed = buf_.find('\n', scanned_);
            if (feed != std::string::npos) return take(feed + 1, line);
            scanned_ = buf_.size();
            if (eof_) return pos_ < buf_.size() && take(buf_.size(), line);
            if (!readMore() && error_) return false;
        }
    }

    // The number of the line last handed out, counting from 1; once the
    // input is read to its end, that of its last line (a final line feed
    // ends the last line and starts none).
    size_t lineNumber() const { return lineNumber_; }
    const std::optional<Error>& error() const { return error_; }

private:
    static constexpr size_t kBlock = size_t{64} << 10;

    bool take(size_t end, std::string_view& line) {
        line = std::string_view(buf_).substr(pos_, end - pos_);
        pos_ = scanned_ = end;
        ++lineNumber_;
        return true;
    }

    // Appends the next block of the file behind the unfinished line. False
    // at the end of the file or on an error.
    bool readMore() {
        buf_.erase(0, pos_);  // lines handed out are done with
        scanned_ -= pos_;
        pos_ = 0;
        const size_t had = buf_.size();
        buf_.resize(had + kBlock);
        ssize_t n;
        do n = ::read(fd_, buf_.data() + had, kBlock);
        while (n < 0 && errno == EINTR);
        const int err = errno;
        buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        const bool first = read_ == 0 && n < 0;
        if (n <= 0) {
            eof_ = true;
            if (n < 0) {
                std::string text = "read " + *path_ + ": " + osText(err);
                error_ = makeError(first ? "BOM: " + text : std::move(text));
            }
            return false;
        }
        read_ += static_cast<size_t>(n);
        // A regular file that has grown since it was looked at.
        if (read_ > maxBytes_) {
            error_ = tooLarge(*path_, maxBytes_);
            eof_ = true;
            return false;
        }
        return true;
    }

    int fd_ = -1;
    const std::string* path_ = nullptr;
    size_t maxBytes_ = kNoSizeLimit;
    std::string buf_;
    size_t pos_ = 0;      // where the next line starts
    size_t scanned_ = 0;  // buf_ holds no line feed from pos_ up to here
    size_t read_ = 0;     // bytes read from the file
    size_t lineNumber_ = 0;
    bool eof_ = false;
    std::optional<Error> error_;
};

class Parser {
public:
    Parser(LineReader& lines, Keep keep) : lines_(lines), keep_(keep) {}

    Result<IniDocument> run() {
        if (!lines_.start()) return *lines_.error();
        std::string_view line;
        while (lines_.next(line)) {
            const std::string_view rest = trimWhiteSpaceLeft(line);
            if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
            NW_TRY(rest[0] == '[' ? header(rest) : keyLine(rest));
        }
        if (lines_.error()) return *lines_.error();
        return std::move(doc_);
    }

private:
    Result<void> header(std::string_view rest) {
        const size_t close = rest.rfind(']');
        if (close == std::string_view::npos) return lineError("unclosed section", lines_.lineNumber());
        const std::string_view name = rest.substr(1, close - 1);
        if (name.empty()) return makeError("error creating new section: empty section name");
        // Whatever follows the last "]" is ignored.
        if (keep_ == Keep::AllSections)
            section_ = &doc_.sectionFor(name);
        else
            section_ = name == "DEFAULT" ? &doc_.defaultSection() : nullptr;
        autoKey_ = 1;
        return {};
    }

    Result<void> keyLine(std::string_view rest) {
        std::string_view quote;
        if (rest.starts_with(kTripleQuote) && rest.size() > 6)
            quote = kTripleQuote;
        else if (rest[0] == '"')
            quote = "\"";
        else if (rest[0] == '`')
            quote = "`";

        std::string_view name;
        size_t delim;
        if (!quote.empty()) {
            const size_t close = rest.find(quote, quote.size());
            if (close == std::string_view::npos) return lineError("missing closing key quote", lines_.lineNumber());
            name = trimWhiteSpace(rest.substr(quote.size(), close - quote.size()));
            delim = firstOf(rest, '=', ':', close + quote.size());
        } else {
            delim = firstOf(rest, '=', ':');
            // rest starts with no blank.
            if (delim != std::string_view::npos) name = trimWhiteSpaceRight(rest.substr(0, delim));
        }
        if (delim == std::string_view::npos) return lineError("key-value delimiter not found", lines_.lineNumber());

        const std::string_view text = trimWhiteSpaceLeft(rest.substr(delim + 1));
        if (text.empty()) return store(name, std::string_view());
        if (text.starts_with(kTripleQuote) && text.size() > 3) return quoted(name, text, kTripleQuote);
        if (text[0] == '`') return quoted(name, text, "`");

        // text starts with no blank, and neither does what comes before a comment.
        std::string_view plain = trimWhiteSpaceRight(text);
        if (plain.back() == '\\') return continued(name, plain);
        const size_t comment = firstOf(plain, '#', ';');
        if (comment != std::string_view::npos) plain = trimWhiteSpaceRight(plain.substr(0, comment));
        return store(name, unquote(plain));
    }

    // Removes one pair of surrounding single quotes, or else of double quotes,
    // when that quote character occurs nowhere else in the value.
    static std::string_view unquote(std::string_view v) {
        if (v.size() < 2) return v;
        for (const char q : {'\'', '"'}) {
            if (v.front() == q && v.back() == q && v.substr(1, v.size() - 2).find(q) == std::string_view::npos)
                return v.substr(1, v.size() - 2);
        }
        return v;
    }

    // A value that begins with a quote sequence: up to the last such sequence
    // on the line, or over the following lines until one holds it.
    Result<void> quoted(std::string_view name, std::string_view text, std::string_view quote) {
        const std::string_view first = text.substr(quote.size());
        const size_t close = first.rfind(quote);
        if (close != std::string_view::npos) return store(name, first.substr(0, close));

        // The line is about to be replaced by the next one: keep what is needed.
        const size_t opened = lines_.lineNumber();
        const std::string key(name);
        std::string value(first);
        std::string_view line;
        while (lines_.next(line)) {
            const size_t end = line.rfind(quote);
            if (end != std::string_view::npos) {
                value.append(line.substr(0, end));
                return store(key, value);
            }
            if (line.back() != '\n') break;  // the file's last line, without a line break
            value.append(line);
        }
        if (lines_.error()) return *lines_.error();
        std::string s = "missing closing key quote from line ";
        s += std::to_string(opened);
        s += " to line ";
        s += std::to_string(lines_.lineNumber());
        return makeError(std::move(s));
    }

    // A plain value ending with a backslash: the following trimmed lines are
    // joined on until one does not end with a backslash, or a blank line (or
    // the end of the file) is met, which is used up.
    Result<void> continued(std::string_view name, std::string_view plain) {
        const std::string key(name);
        std::string value(plain.substr(0, plain.size() - 1));
        std::string_view line;
        while (lines_.next(line)) {
            const std::string_view more = trimWhiteSpace(line);
            if (more.empty()) break;
            value.append(more);
            if (value.back() != '\\') break;
            value.pop_back();
        }
        if (lines_.error()) return *lines_.error();
        return store(key, value);
    }

    Result<void> store(std::string_view name, std::string_view value) {
        if (name == "-") {
            std::string numbered = "#";
            numbered += std::to_string(autoKey_++);
            if (section_ != nullptr) section_->set(numbered, value);
            return {};
        }
        if (name.empty()) return makeError("error creating new key: empty key name");
        if (section_ != nullptr) section_->set(name, value);
        return {};
    }

    LineReader& lines_;
    const Keep keep_;
    IniDocument doc_;
    IniSection* section_ = &doc_.defaultSection();  // sections never move; nullptr: one not kept
    unsigned long long autoKey_ = 1;
};

Result<IniDocument> readOpened(int fd, const std::string& path, size_t maxBytes, Keep keep) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return makeError(openErrorText(path, errno));
    // A directory is left to the first read, which fails with "is a directory".
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return notRegular(path);
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge(path, maxBytes);
    // Opened without waiting, so that a FIFO could not hold up the open; the
    // file is read as any other.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    LineReader lines(fd, path, maxBytes);
    return Parser(lines, keep).run();
}

}  // namespace

Result<IniDocument> loadIni(const std::string& path, size_t maxBytes, Keep keep) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A socket cannot be opened at all: it is refused as what it is.
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return notRegular(path);
        return makeError(openErrorText(path, err));
    }
    Result<IniDocument> doc = readOpened(fd, path, maxBytes, keep);
    ::close(fd);
    return doc;
}

Result<IniDocument> parseIni(std::string_view bytes, Keep keep) {
    LineReader lines(bytes);
    return Parser(lines, keep).run();
}

}  // namespace nw::config
