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

std::uint32_t NameIndex::hashOf(std::string_view name) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(name)) | 1;
}

std::uint32_t NameIndex::checkedPosition(size_t k) {
    if (k >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("too many names in one index");
    return static_cast<std::uint32_t>(k);
}

void NameIndex::grow() {
    const std::vector<std::uint32_t> old = std::move(slots_);
    const size_t oldSize = old.size() / 2;
    const size_t newSize = std::max<size_t>(4, oldSize * 2);
    slots_.assign(2 * newSize, 0);
    for (size_t k = 0; k < oldSize; ++k) {
        if (old[k] == 0) continue;
        size_t i = old[k] & (newSize - 1);
        while (slots_[i] != 0) i = (i + 1) & (newSize - 1);
        slots_[i] = old[k];
        slots_[newSize + i] = old[oldSize + k];
    }
}

IniSection::IniSection(std::string name) : name_(std::move(name)) {}

std::optional<std::string_view> IniSection::find(std::string_view key) const {
    const size_t k = index_.find(key, [this](size_t i) { return nameOf(entries_[i]); });
    if (k == NameIndex::npos) return std::nullopt;
    return valueOf(entries_[k]);
}

// Neither text may be a view into this section: both are copied into text_,
// which may move as it grows.
void IniSection::set(std::string_view key, std::string_view value) {
    constexpr size_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (key.size() > kMost || value.size() > kMost) throw std::length_error("key or value of 4 GiB or more");
    const size_t k = index_.findOrAdd(key, entries_.size(), [this](size_t i) { return nameOf(entries_[i]); });
    if (k == entries_.size()) {
        entries_.push_back({text_.size(), static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(value.size())});
        text_.append(key).append(value);
        return;
    }
    Entry& e = entries_[k];
    // A value no longer than the one it replaces takes its place, so that a key
    // given again and again does not pile up old values.
    if (value.size() <= e.valueSize) {
        std::copy(value.begin(), value.end(), text_.begin() + static_cast<std::ptrdiff_t>(e.at + e.nameSize));
    } else {
        e.at = text_.size();
        text_.append(key).append(value);
    }
    e.valueSize = static_cast<std::uint32_t>(value.size());
}

std::vector<IniSection::Key> IniSection::keys() const {
    std::vector<Key> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.emplace_back(nameOf(e), valueOf(e));
    return out;
}

IniDocument::IniDocument() { sectionFor("DEFAULT"); }

const IniSection* IniDocument::section(std::string_view name) const {
    const size_t k = index_.find(name, [this](size_t i) -> std::string_view { return sections_[i].name(); });
    return k == NameIndex::npos ? nullptr : &sections_[k];
}

IniSection& IniDocument::sectionFor(std::string_view name) {
    const size_t k =
        index_.findOrAdd(name, sections_.size(), [this](size_t i) -> std::string_view { return sections_[i].name(); });
    if (k == sections_.size()) sections_.emplace_back(std::string(name));
    return sections_[k];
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
            if (feed != std::string::npos) {
                ++lineFeeds_;
                return take(feed + 1, line);
            }
            scanned_ = buf_.size();
            if (eof_) return pos_ < buf_.size() && take(buf_.size(), line);
            if (!readMore() && error_) return false;
        }
    }

    // The number of the line last handed out, counting from 1.
    size_t lineNumber() const { return lineNumber_; }
    // Once the input is read to its end: the number of its last line, which
    // is empty when the input ends with a line feed.
    size_t lastLineNumber() const { return lineFeeds_ + 1; }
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
    size_t lineFeeds_ = 0;
    bool eof_ = false;
    std::optional<Error> error_;
};

class Parser {
public:
    explicit Parser(LineReader& lines) : lines_(lines) {}

    Result<IniDocument> run() {
        if (!lines_.start()) return *lines_.error();
        std::string_view line;
        while (lines_.next(line)) {
            const std::string_view rest = trimWhiteSpaceLeft(line);
            if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
            TRY(rest[0] == '[' ? header(rest) : keyLine(rest));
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
        section_ = &doc_.sectionFor(name);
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
        s += std::to_string(lines_.lastLineNumber());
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
            section_->set(numbered, value);
            return {};
        }
        if (name.empty()) return makeError("error creating new key: empty key name");
        section_->set(name, value);
        return {};
    }

    LineReader& lines_;
    IniDocument doc_;
    IniSection* section_ = &doc_.defaultSection();  // sections never move
    unsigned long long autoKey_ = 1;
};

Result<IniDocument> readOpened(int fd, const std::string& path, size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return makeError(openErrorText(path, errno));
    // A directory is left to the first read, which fails with "is a directory".
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return notRegular(path);
    if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > maxBytes) return tooLarge(path, maxBytes);
    // Opened without waiting, so that a FIFO could not hold up the open; the
    // file is read as any other.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    LineReader lines(fd, path, maxBytes);
    return Parser(lines).run();
}

}  // namespace

Result<IniDocument> loadIni(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        // A socket cannot be opened at all: it is refused as what it is.
        struct stat st {};
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return notRegular(path);
        return makeError(openErrorText(path, err));
    }
    Result<IniDocument> doc = readOpened(fd, path, maxBytes);
    ::close(fd);
    return doc;
}

Result<IniDocument> parseIni(std::string_view bytes) {
    LineReader lines(bytes);
    return Parser(lines).run();
}

}  // namespace nw::config
