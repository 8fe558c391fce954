#include "config/ini.h"

#include "util/unicode.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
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

constexpr size_t kMinArenaChunk = 256;
constexpr size_t kMaxArenaChunk = size_t{1} << 20;

std::uint64_t hashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Texts in the arena are stored behind their length, 7 bits to a byte, low
// bits first, the high bit set on every byte but the last.
size_t lengthSize(size_t n) {
    size_t bytes = 1;
    while (n >= 0x80) {
        n >>= 7;
        ++bytes;
    }
    return bytes;
}

char* putLength(char* p, size_t n) {
    while (n >= 0x80) {
        *p++ = static_cast<char>((n & 0x7F) | 0x80);
        n >>= 7;
    }
    *p++ = static_cast<char>(n);
    return p;
}

// The text stored at `p`, and in `header` the size of its length.
std::string_view textAt(const char* p, size_t& header) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    size_t n = b[0] & 0x7Fu;
    size_t i = 1;
    for (unsigned shift = 7; b[i - 1] & 0x80u; shift += 7, ++i) n |= size_t{b[i] & 0x7Fu} << shift;
    header = i;
    return {p + i, n};
}

std::string_view textAt(const char* p) {
    size_t header;
    return textAt(p, header);
}

// A hint to start loading what is read soon; batches of keys look at their
// slots together, so that the cache misses overlap instead of adding up.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p);
#else
    (void)p;
#endif
}

constexpr size_t kBatch = 32;

}  // namespace

TextArena::TextArena(TextArena&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      pos_(std::exchange(other.pos_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      held_(std::exchange(other.held_, 0)) {}

TextArena& TextArena::operator=(TextArena&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    pos_ = std::exchange(other.pos_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    held_ = std::exchange(other.held_, 0);
    return *this;
}

void TextArena::refill(size_t size) {
    // What is left of the current chunk is given up: less than one text.
    const size_t chunk = std::max(size, std::clamp(held_, kMinArenaChunk, kMaxArenaChunk));
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    pos_ = chunks_.back().get();
    end_ = pos_ + chunk;
    held_ += chunk;
}

IniSection::IniSection(std::string name) : name_(std::move(name)) {}

IniSection::Entry& IniSection::entry(size_t i) const {
    // Chunk j holds the entries from kFirstChunk * (2^j - 1) on.
    const size_t j = static_cast<size_t>(std::bit_width(i / kFirstChunk + 1)) - 1;
    return chunks_[j][i - kFirstChunk * ((size_t{1} << j) - 1)];
}

IniSection::Entry& IniSection::appendEntry() {
    if (next_ == chunkEnd_) {
        const size_t size = kFirstChunk << chunks_.size();
        chunks_.push_back(std::make_unique_for_overwrite<Entry[]>(size));
        next_ = chunks_.back().get();
        chunkEnd_ = next_ + size;
    }
    ++count_;
    return *next_++;
}

IniSection::Key IniSection::operator[](size_t i) const {
    const Entry& e = entry(i);
    return {textAt(e.name), textAt(e.value)};
}

char* IniSection::store(std::string_view text) {
    char* p = arena_.allocate(lengthSize(text.size()) + text.size());
    char* bytes = putLength(p, text.size());
    if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
    return p;
}

size_t IniSection::probe(std::string_view key, std::uint64_t hash) const {
    const auto mask = static_cast<std::uint32_t>(slots_.size() - 1);
    const std::uint32_t tag = static_cast<std::uint32_t>(hash >> 32) & ~mask;
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return i;
        if ((slot & ~mask) == tag && textAt(entry((slot & mask) - 1).name) == key) return i;
    }
}

void IniSection::grow() {
    // The index is made anew from the entries, which are read in order: at
    // most half full, the slots hold no more than the entry positions need.
    const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
    if (size > (size_t{1} << 31)) throw std::length_error("too many keys in one section");
    std::vector<std::uint32_t> fresh(size, 0);
    const auto mask = static_cast<std::uint32_t>(size - 1);
    std::uint64_t hashes[kBatch];
    for (size_t from = 0; from < count_; from += kBatch) {
        const size_t n = std::min(kBatch, count_ - from);
        for (size_t j = 0; j < n; ++j) {
            hashes[j] = hashKey(textAt(entry(from + j).name));
            prefetch(&fresh[hashes[j] & mask]);
        }
        for (size_t j = 0; j < n; ++j) {
            size_t i = hashes[j] & mask;
            while (fresh[i] != 0) i = (i + 1) & mask;
            fresh[i] = (static_cast<std::uint32_t>(hashes[j] >> 32) & ~mask) | static_cast<std::uint32_t>(from + j + 1);
        }
    }
    slots_ = std::move(fresh);
}

std::optional<std::string_view> IniSection::find(std::string_view key) const {
    if (slots_.empty()) return std::nullopt;
    const size_t i = probe(key, hashKey(key));
    if (slots_[i] == 0) return std::nullopt;
    return textAt(entry((slots_[i] & (slots_.size() - 1)) - 1).value);
}

void IniSection::set(std::string_view key, std::string_view value) {
    const Key one(key, value);
    setMany(std::span(&one, 1));
}

void IniSection::setMany(std::span<const Key> keys) {
    while ((count_ + keys.size()) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    std::uint64_t hashes[kBatch];
    for (size_t from = 0; from < keys.size(); from += kBatch) {
        const size_t n = std::min(kBatch, keys.size() - from);
        for (size_t j = 0; j < n; ++j) {
            hashes[j] = hashKey(keys[from + j].first);
            prefetch(&slots_[hashes[j] & mask]);
        }
        for (size_t j = 0; j < n; ++j) setHashed(keys[from + j].first, keys[from + j].second, hashes[j]);
    }
}

void IniSection::setHashed(std::string_view key, std::string_view value, std::uint64_t hash) {
    const size_t i = probe(key, hash);
    const auto mask = static_cast<std::uint32_t>(slots_.size() - 1);
    if (slots_[i] != 0) {
        Entry& e = entry((slots_[i] & mask) - 1);
        // A value no longer than the one it replaces takes its place, so that
        // keys set again and again do not pile up old values.
        size_t header;
        const std::string_view old = textAt(e.value, header);
        if (value.size() <= old.size() && lengthSize(value.size()) == header) {
            if (!value.empty()) std::memmove(e.value + header, value.data(), value.size());
            putLength(e.value, value.size());
        } else {
            e.value = store(value);
        }
        return;
    }
    Entry& e = appendEntry();
    // Name and value side by side: one allocation, and the name is read right
    // before the value when the key is set again.
    const size_t nameHeader = lengthSize(key.size());
    const size_t valueHeader = lengthSize(value.size());
    char* p = arena_.allocate(nameHeader + key.size() + valueHeader + value.size());
    e.name = p;
    p = putLength(p, key.size());
    std::memcpy(p, key.data(), key.size());
    e.value = p + key.size();
    p = putLength(e.value, value.size());
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    slots_[i] = (static_cast<std::uint32_t>(hash >> 32) & ~mask) | static_cast<std::uint32_t>(count_);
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
// Reading

namespace {

constexpr size_t kBlockSize = size_t{1} << 20;

std::string osText(int err) {
    std::string s = std::strerror(err);
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The first `a` or `b` at or after `from`, or npos. Eight bytes at a time: a
// byte equal to `a` becomes 0 in w ^ (a in every byte), and (x - 0x01..) & ~x
// sets the high bit of the lowest zero byte of x (above it there may be false
// marks, never below).
size_t firstOf(std::string_view t, char a, char b, size_t from = 0) {
    size_t i = from;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t highs = 0x8080808080808080u;
        const std::uint64_t wa = ones * static_cast<unsigned char>(a);
        const std::uint64_t wb = ones * static_cast<unsigned char>(b);
        for (; i + 8 <= t.size(); i += 8) {
            std::uint64_t w;
            std::memcpy(&w, t.data() + i, 8);
            const std::uint64_t xa = w ^ wa;
            const std::uint64_t xb = w ^ wb;
            const std::uint64_t marks = (((xa - ones) & ~xa) | ((xb - ones) & ~xb)) & highs;
            if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks)) / 8;
        }
    }
    for (; i < t.size(); ++i)
        if (t[i] == a || t[i] == b) return i;
    return std::string_view::npos;
}

// For the short prefixes of the syntax: a loop beats a call of memcmp.
bool startsWith(std::string_view t, std::string_view p) {
    if (t.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i)
        if (t[i] != p[i]) return false;
    return true;
}

// Cuts lines from the file's bytes. A file is read with read(2) in blocks of a
// fixed size; a line that lies whole inside the block is handed out as a view
// into it, and only a line that crosses the end of a block is gathered in
// `carry_`. So at most one line plus one block is held besides the document.
// A view handed out stays valid until next() says it is about to reuse its bytes.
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
    // `beforeReuse` is called before the bytes of lines handed out earlier are
    // overwritten: until then their views stay valid.
    template <class F>
    bool next(std::string_view& line, F&& beforeReuse) {
        if (!carry_.empty()) {
            beforeReuse();
            carry_.clear();
        }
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
            if (!eof_) beforeReuse();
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
        while (nextLine(line)) {
            const std::string_view rest = trimWhiteSpaceLeft(line);
            if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
            std::optional<Error> failure = rest[0] == '[' ? header(rest) : keyLine(rest);
            if (failure) return std::move(*failure);
        }
        if (src_.error()) return *src_.error();
        flush();
        return std::move(doc_);
    }

private:
    std::optional<Error> header(std::string_view rest) {
        const size_t close = rest.rfind(']');
        if (close == std::string_view::npos) return makeError("unclosed section: " + std::string(rest));
        const std::string_view name = rest.substr(1, close - 1);
        if (name.empty()) return makeError("error creating new section: empty section name");
        // Whatever follows the last "]" is ignored.
        flush();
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
            name = trimWhiteSpace(rest.substr(quote.size(), close - quote.size()));
            delim = firstOf(rest, '=', ':', close + quote.size());
        } else {
            delim = firstOf(rest, '=', ':');
            if (delim != std::string_view::npos) name = trimWhiteSpace(rest.substr(0, delim));
        }
        if (delim == std::string_view::npos)
            return makeError("key-value delimiter not found: " + std::string(rest));

        const std::string_view text = trimWhiteSpaceLeft(rest.substr(delim + 1));
        if (text.empty()) return store(name, std::string_view());
        if (startsWith(text, R"(""")") && text.size() > 3) return quoted(name, text, R"(""")");
        if (text[0] == '`') return quoted(name, text, "`");

        std::string_view plain = trimWhiteSpace(text);
        if (plain.back() == '\\') return continued(name, plain);
        const size_t comment = firstOf(plain, '#', ';');
        if (comment != std::string_view::npos) plain = trimWhiteSpace(plain.substr(0, comment));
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
        std::string& key = builtKey_;
        std::string& value = builtValue_;
        key.assign(name);
        value.assign(first);
        const size_t firstLength = first.size();
        std::string_view line;
        for (;;) {
            if (!nextLine(line)) {
                if (src_.error()) return *src_.error();
                line = std::string_view();
                break;
            }
            const size_t end = line.rfind(quote);
            if (end != std::string_view::npos) {
                value.append(line.substr(0, end));
                return storeBuilt();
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
        std::string& key = builtKey_;
        std::string& value = builtValue_;
        key.assign(name);
        value.assign(plain.substr(0, plain.size() - 1));
        std::string_view line;
        while (nextLine(line)) {
            const std::string_view more = trimWhiteSpace(line);
            if (more.empty()) break;
            value.append(more);
            if (value.back() != '\\') break;
            value.pop_back();
        }
        if (src_.error()) return *src_.error();
        return storeBuilt();
    }

    // Key lines are handed to the section in batches (see IniSection::setMany);
    // their views into the lines stay valid until the line source reuses them.
    std::optional<Error> store(std::string_view name, std::string_view value) {
        if (name == "-") {
            flush();
            section_->set(autoName(), value);
            return std::nullopt;
        }
        if (name.empty()) return emptyKey();
        pending_[pendingCount_++] = {name, value};
        if (pendingCount_ == pending_.size()) flush();
        return std::nullopt;
    }

    // The same for the key and value gathered over several lines, which are
    // not kept past the call.
    std::optional<Error> storeBuilt() {
        flush();
        if (builtKey_ == "-") builtKey_ = autoName();
        if (builtKey_.empty()) return emptyKey();
        section_->set(builtKey_, builtValue_);
        return std::nullopt;
    }

    void flush() {
        section_->setMany(std::span(pending_.data(), pendingCount_));
        pendingCount_ = 0;
    }

    bool nextLine(std::string_view& line) {
        return src_.next(line, [this] { flush(); });
    }

    std::string autoName() {
        std::string name(1, '#');
        name += std::to_string(counter_++);
        return name;
    }
    static Error emptyKey() { return makeError("error creating new key: empty key name"); }

    LineSource& src_;
    IniDocument doc_;
    IniSection* section_;
    unsigned long long counter_ = 1;
    std::array<IniSection::Key, 32> pending_;
    size_t pendingCount_ = 0;
    // Kept from one value spread over lines to the next, with their room.
    std::string builtKey_;
    std::string builtValue_;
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
