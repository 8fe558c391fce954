#include "config/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace nw::config {

// ---------------------------------------------------------------------------
// Sections and documents

namespace {
// 32 bits of the key's hash: they place the key in the index and are kept in
// its slot, so that probing and growing seldom touch the keys themselves.
std::uint32_t hashKey(std::string_view key) {
    return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}
constexpr std::uint64_t slotOf(std::uint32_t hash, size_t index) {
    return (std::uint64_t{hash} << 32) | static_cast<std::uint32_t>(index + 1);
}
constexpr std::uint32_t slotHash(std::uint64_t slot) { return static_cast<std::uint32_t>(slot >> 32); }
constexpr size_t slotIndex(std::uint64_t slot) { return static_cast<std::uint32_t>(slot) - size_t{1}; }
}  // namespace

size_t IniSection::probe(std::string_view key, std::uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0 && (slotHash(slots_[i]) != hash || keys_[slotIndex(slots_[i])].first != key))
        i = (i + 1) & mask;
    return i;
}

void IniSection::grow() {
    // Up to 2^32 slots, the 32 hash bits kept are all it takes to place a key.
    const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    if (size > (size_t{1} << 32)) throw std::length_error("too many keys in one section");
    std::vector<std::uint64_t> fresh(size, 0);
    const size_t mask = size - 1;
    for (const std::uint64_t slot : slots_) {
        if (slot == 0) continue;
        size_t i = slotHash(slot) & mask;
        while (fresh[i] != 0) i = (i + 1) & mask;
        fresh[i] = slot;
    }
    slots_ = std::move(fresh);
}

void IniSection::append(std::string key, std::string value, size_t slot, std::uint32_t hash) {
    slots_[slot] = slotOf(hash, keys_.size());
    keys_.emplace_back(std::move(key), std::move(value));
}

const std::string* IniSection::find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const size_t i = probe(key, hashKey(key));
    return slots_[i] == 0 ? nullptr : &keys_[slotIndex(slots_[i])].second;
}

void IniSection::set(std::string key, std::string value) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint32_t hash = hashKey(key);
    const size_t i = probe(key, hash);
    if (slots_[i] != 0) {
        keys_[slotIndex(slots_[i])].second = std::move(value);
        return;
    }
    append(std::move(key), std::move(value), i, hash);
}

void IniSection::assign(std::string_view key, std::string_view value) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::uint32_t hash = hashKey(key);
    const size_t i = probe(key, hash);
    if (slots_[i] != 0) {
        keys_[slotIndex(slots_[i])].second.assign(value);
        return;
    }
    append(std::string(key), std::string(value), i, hash);
}

IniDocument::IniDocument() { sectionFor("DEFAULT"); }

const IniSection* IniDocument::section(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

IniSection& IniDocument::sectionFor(const std::string& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return sections_[it->second];
    index_.emplace(name, sections_.size());
    sections_.emplace_back(name);
    return sections_.back();
}

// ---------------------------------------------------------------------------
// Blanks: the Unicode White_Space characters, recognised in their UTF-8 form.
// Every one of them is a complete, valid sequence on its own, so matching the
// exact bytes never takes a stray byte of broken UTF-8 for a blank.

size_t blankAt(std::string_view t) {
    if (t.empty()) return 0;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c == 0x20 || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0xC2) return 0;
    if (t.size() < 2) return 0;
    const auto c1 = static_cast<unsigned char>(t[1]);
    if (c == 0xC2) return (c1 == 0x85 || c1 == 0xA0) ? 2 : 0;  // U+0085, U+00A0
    if (t.size() < 3) return 0;
    const auto c2 = static_cast<unsigned char>(t[2]);
    switch (c) {
        case 0xE1:  // U+1680
            return (c1 == 0x9A && c2 == 0x80) ? 3 : 0;
        case 0xE2:
            if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
                return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
            return (c1 == 0x81 && c2 == 0x9F) ? 3 : 0;  // U+205F
        case 0xE3:  // U+3000
            return (c1 == 0x80 && c2 == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

size_t blankBefore(std::string_view t) {
    const size_t n = t.size();
    if (n == 0) return 0;
    const auto last = static_cast<unsigned char>(t[n - 1]);
    if (last == 0x20 || (last >= 0x09 && last <= 0x0D)) return 1;
    if (last < 0x80) return 0;
    // The lead bytes C2, E1, E2, E3 are never continuation bytes, so a match
    // here cannot be the tail of a longer sequence.
    if (n >= 2 && blankAt(t.substr(n - 2)) == 2) return 2;
    if (n >= 3 && blankAt(t.substr(n - 3)) == 3) return 3;
    return 0;
}

std::string_view trimLeft(std::string_view t) {
    while (size_t n = blankAt(t)) t.remove_prefix(n);
    return t;
}

std::string_view trim(std::string_view t) {
    t = trimLeft(t);
    while (size_t n = blankBefore(t)) t.remove_suffix(n);
    return t;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

constexpr size_t kBlockSize = size_t{1} << 20;

std::string osText(int err) {
    std::string s = std::strerror(err);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

size_t firstOf(std::string_view t, char a, char b, size_t from = 0) {
    for (size_t i = from; i < t.size(); ++i)
        if (t[i] == a || t[i] == b) return i;
    return std::string_view::npos;
}

bool startsWith(std::string_view t, std::string_view p) { return t.substr(0, p.size()) == p; }

// Cuts lines from the file's bytes. A file is read with read(2) in blocks of a
// fixed size; a line that lies whole inside the block is handed out as a view
// into it, and only a line that crosses the end of a block is gathered in
// `carry_`. So at most one line plus one block is held besides the document.
// A view handed out stays valid until the next call of next().
class LineSource {
public:
    explicit LineSource(std::string_view bytes)
        : data_(bytes.data()), end_(bytes.size()), eof_(true) {}
    LineSource(int fd, const std::string& path)
        : fd_(fd), path_(&path), block_(new char[kBlockSize]), data_(block_.get()) {}

    // Reads the first bytes and steps over a byte-order mark. False on a read error.
    bool start() {
        while (!eof_ && end_ - pos_ < 3)
            if (!fill()) break;
        if (error_) return false;
        const std::string_view head(data_ + pos_, end_ - pos_);
        if (startsWith(head, "\xEF\xBB\xBF"))
            pos_ += 3;
        else if (startsWith(head, "\xFE\xFF") || startsWith(head, "\xFF\xFE"))
            pos_ += 2;
        return true;
    }

    // The next line with its line feed (the last line of the file may lack it).
    // False at the end of the input, or on a read error (see error()).
    bool next(std::string_view& line) {
        carry_.clear();
        for (;;) {
            if (pos_ < end_) {
                const char* p = data_ + pos_;
                const size_t avail = end_ - pos_;
                if (const void* nl = std::memchr(p, '\n', avail)) {
                    const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
                    pos_ += len;
                    if (carry_.empty()) {
                        line = std::string_view(p, len);
                    } else {
                        carry_.append(p, len);
                        line = carry_;
                    }
                    return true;
                }
                carry_.append(p, avail);
                pos_ = end_;
            }
            if (eof_ || !fill()) {
                if (error_ || carry_.empty()) return false;
                line = carry_;
                return true;
            }
        }
    }

    const std::optional<Error>& error() const { return error_; }

private:
    // Reads the next block behind the bytes not yet used. False at the end of
    // the file or on an error.
    bool fill() {
        if (fd_ < 0) {
            eof_ = true;
            return false;
        }
        const size_t kept = end_ - pos_;
        if (kept != 0 && pos_ != 0) std::memmove(block_.get(), data_ + pos_, kept);
        pos_ = 0;
        end_ = kept;
        const bool first = firstRead_;
        firstRead_ = false;
        for (;;) {
            const ssize_t n = ::read(fd_, block_.get() + end_, kBlockSize - end_);
            if (n > 0) {
                end_ += static_cast<size_t>(n);
                return true;
            }
            if (n == 0) {
                eof_ = true;
                return false;
            }
            const int err = errno;
            if (err == EINTR) continue;
            std::string text = "read " + *path_ + ": " + osText(err);
            error_ = makeError(first ? "BOM: " + text : std::move(text));
            return false;
        }
    }

    int fd_ = -1;
    const std::string* path_ = nullptr;
    std::unique_ptr<char[]> block_;
    const char* data_ = nullptr;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool firstRead_ = true;
    std::string carry_;
    std::optional<Error> error_;
};

class Parser {
public:
    explicit Parser(LineSource& src) : src_(src), section_(&doc_.defaultSection()) {}

    Result<IniDocument> run() {
        if (!src_.start()) return *src_.error();
        std::string_view line;
        while (src_.next(line)) {
            const std::string_view rest = trimLeft(line);
            if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
            std::optional<Error> failure = rest[0] == '[' ? header(rest) : keyLine(rest);
            if (failure) return std::move(*failure);
        }
        if (src_.error()) return *src_.error();
        return std::move(doc_);
    }

private:
    std::optional<Error> header(std::string_view rest) {
        const size_t close = rest.rfind(']');
        if (close == std::string_view::npos) return makeError("unclosed section: " + std::string(rest));
        const std::string_view name = rest.substr(1, close - 1);
        if (name.empty()) return makeError("error creating new section: empty section name");
        // Whatever follows the last "]" is ignored.
        section_ = &doc_.sectionFor(std::string(name));
        counter_ = 1;
        return std::nullopt;
    }

    std::optional<Error> keyLine(std::string_view rest) {
        std::string_view quote;
        if (startsWith(rest, R"(""")") && rest.size() > 6)
            quote = R"(""")";
        else if (rest[0] == '"')
            quote = "\"";
        else if (rest[0] == '`')
            quote = "`";

        std::string_view name;
        size_t delim;
        if (!quote.empty()) {
            const size_t close = rest.find(quote, quote.size());
            if (close == std::string_view::npos)
                return makeError("missing closing key quote: " + std::string(rest));
            name = trim(rest.substr(quote.size(), close - quote.size()));
            delim = firstOf(rest, '=', ':', close + quote.size());
        } else {
            delim = firstOf(rest, '=', ':');
            if (delim != std::string_view::npos) name = trim(rest.substr(0, delim));
        }
        if (delim == std::string_view::npos)
            return makeError("key-value delimiter not found: " + std::string(rest));

        const std::string_view text = trimLeft(rest.substr(delim + 1));
        if (text.empty()) return store(name, std::string_view());
        if (startsWith(text, R"(""")") && text.size() > 3) return quoted(name, text, R"(""")");
        if (text[0] == '`') return quoted(name, text, "`");

        std::string_view plain = trim(text);
        if (plain.back() == '\\') return continued(name, plain);
        const size_t comment = firstOf(plain, '#', ';');
        if (comment != std::string_view::npos) plain = trim(plain.substr(0, comment));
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
    std::optional<Error> quoted(std::string_view name, std::string_view text, std::string_view quote) {
        const std::string_view first = text.substr(quote.size());
        const size_t close = first.rfind(quote);
        if (close != std::string_view::npos) return store(name, first.substr(0, close));

        // The line is about to be replaced by the next one: keep what is needed.
        std::string key(name);
        std::string value(first);
        const size_t firstLength = first.size();
        std::string_view line;
        for (;;) {
            if (!src_.next(line)) {
                if (src_.error()) return *src_.error();
                line = std::string_view();
                break;
            }
            const size_t end = line.rfind(quote);
            if (end != std::string_view::npos) {
                value.append(line.substr(0, end));
                return store(std::move(key), std::move(value));
            }
            if (line.back() != '\n') break;  // the file's last line, without a line break
            value.append(line);
        }
        std::string text1;
        text1.reserve(quote.size() + firstLength);
        text1.append(quote).append(value, 0, firstLength);
        return makeError("missing closing key quote from '" + text1 + "' to '" + std::string(line) + "'");
    }

    // A plain value ending with a backslash: the following trimmed lines are
    // joined on until one does not end with a backslash, or a blank line (or the
    // end of the file) is met, which is used up.
    std::optional<Error> continued(std::string_view name, std::string_view plain) {
        std::string key(name);
        std::string value(plain.substr(0, plain.size() - 1));
        std::string_view line;
        while (src_.next(line)) {
            const std::string_view more = trim(line);
            if (more.empty()) break;
            value.append(more);
            if (value.back() != '\\') break;
            value.pop_back();
        }
        if (src_.error()) return *src_.error();
        return store(std::move(key), std::move(value));
    }

    std::optional<Error> store(std::string_view name, std::string_view value) {
        if (name == "-") {
            section_->assign(autoName(), value);
            return std::nullopt;
        }
        if (name.empty()) return emptyKey();
        section_->assign(name, value);
        return std::nullopt;
    }

    std::optional<Error> store(std::string name, std::string value) {
        if (name == "-") name = autoName();
        if (name.empty()) return emptyKey();
        section_->set(std::move(name), std::move(value));
        return std::nullopt;
    }

    std::string autoName() { return "#" + std::to_string(counter_++); }
    static Error emptyKey() { return makeError("error creating new key: empty key name"); }

    LineSource& src_;
    IniDocument doc_;
    IniSection* section_;
    unsigned long long counter_ = 1;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

Result<IniDocument> loadIni(const std::string& path) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        return makeError("open " + path + ": " + osText(err));
    }
    LineSource src(fd.get(), path);
    return Parser(src).run();
}

Result<IniDocument> parseIni(std::string_view bytes) {
    LineSource src(bytes);
    return Parser(src).run();
}

}  // namespace nw::config
