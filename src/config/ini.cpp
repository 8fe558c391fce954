#include "config/ini.h"

#include "util/unicode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nw::config {

// ---------------------------------------------------------------------------
// Sections and documents

namespace {

constexpr size_t kMinArenaChunk = 256;
constexpr size_t kMaxArenaChunk = size_t{1} << 20;

// A fast hash for short names: sixteen bytes at a time, each pair of words
// folded in by a 64x64->128-bit multiply. The index takes a key's slot from
// the low bits and its tag from the high half, so both must be well mixed.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline std::uint64_t load64(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

std::uint64_t hashKey(std::string_view key) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = key.data();
    const size_t size = key.size();
    std::uint64_t h = k0 ^ size;
    std::uint64_t a = 0, b = 0;
    if (size > 16) {
        size_t n = size;
        for (; n > 16; p += 16, n -= 16) h = mix(load64(p) ^ k1, load64(p + 8) ^ h);
        // The last 16 bytes, which may overlap those already taken.
        a = load64(p + n - 16);
        b = load64(p + n - 8);
    } else if (size >= 8) {
        a = load64(p);
        b = load64(p + size - 8);
    } else if (size >= 4) {
        std::uint32_t x, y;
        std::memcpy(&x, p, 4);
        std::memcpy(&y, p + size - 4, 4);
        a = x;
        b = y;
    } else if (size > 0) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        a = std::uint64_t{u[0]} << 16 | std::uint64_t{u[size >> 1]} << 8 | u[size - 1];
    }
    return mix(k1 ^ size, mix(a ^ k1, b ^ h) ^ k2);
}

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

IniSection::IniSection(IniSection&& other) noexcept
    : name_(std::move(other.name_)),
      arena_(std::move(other.arena_)),
      chunks_(std::move(other.chunks_)),
      count_(std::exchange(other.count_, 0)),
      chunkUsed_(std::exchange(other.chunkUsed_, 0)),
      slots_(std::move(other.slots_)),
      slotCount_(std::exchange(other.slotCount_, 0)) {
    other.chunks_.clear();
}

IniSection& IniSection::operator=(IniSection&& other) noexcept {
    if (this != &other) {
        name_ = std::move(other.name_);
        arena_ = std::move(other.arena_);
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        count_ = std::exchange(other.count_, 0);
        chunkUsed_ = std::exchange(other.chunkUsed_, 0);
        slots_ = std::move(other.slots_);
        slotCount_ = std::exchange(other.slotCount_, 0);
    }
    return *this;
}

char*& IniSection::record(size_t i) const {
    // Chunk j holds the entries from kFirstChunk * (2^j - 1) on.
    const size_t j = static_cast<size_t>(std::bit_width(i / kFirstChunk + 1)) - 1;
    return chunks_[j].records[i - kFirstChunk * ((size_t{1} << j) - 1)];
}

void IniSection::append(char* rec, std::uint32_t hash) {
    if (chunks_.empty() || chunkUsed_ == (kFirstChunk << (chunks_.size() - 1))) {
        const size_t size = kFirstChunk << chunks_.size();
        chunks_.push_back({std::make_unique_for_overwrite<char*[]>(size),
                           std::make_unique_for_overwrite<std::uint32_t[]>(size)});
        chunkUsed_ = 0;
    }
    EntryChunk& c = chunks_.back();
    c.records[chunkUsed_] = rec;
    c.hashes[chunkUsed_] = hash;
    ++chunkUsed_;
    ++count_;
}

IniSection::Key IniSection::operator[](size_t i) const {
    const std::string_view name = textAt(record(i));
    return {name, textAt(name.data() + name.size())};
}

char* IniSection::store(std::string_view key, std::string_view value) {
    const size_t nameHeader = lengthSize(key.size());
    const size_t valueHeader = lengthSize(value.size());
    char* const rec = arena_.allocate(nameHeader + key.size() + valueHeader + value.size());
    char* p = putLength(rec, key.size());
    std::memcpy(p, key.data(), key.size());
    p = putLength(p + key.size(), value.size());
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    return rec;
}

size_t IniSection::probe(std::string_view key, std::uint32_t hash) const {
    const auto mask = static_cast<std::uint32_t>(slotCount_ - 1);
    size_t i = hash & mask;
    for (;; i = (i + 1) & mask) {
        const std::uint32_t slot = slots_[i];
        if (slot == 0) return i;
        if (((slot ^ hash) & ~mask) == 0 && textAt(record((slot & mask) - 1)) == key) return i;
    }
}

void IniSection::Free::operator()(std::uint32_t* p) const noexcept { std::free(p); }

void IniSection::grow() {
    // The index is made anew from the stored hashes, read in order: at most
    // half full, the slots hold no more than the entry positions need. The
    // old slots' memory is taken over (realloc moves a large block's pages
    // without copying them), so that only the added part is new memory.
    // Beyond what the caches hold every slot filled is a trip to memory, so
    // from there the index grows four times at once, and is made anew half
    // as often.
    constexpr size_t kCached = size_t{4} << 20;  // slots, 16 MiB
    constexpr size_t kMost = size_t{1} << 31;  // what 32-bit slots can tell apart
    size_t size = slotCount_ == 0 ? 16 : slotCount_ * (slotCount_ >= kCached ? 4 : 2);
    if (size > kMost && slotCount_ < kMost) size = kMost;
    if (size > kMost) throw std::length_error("too many keys in one section");
    void* const more = std::realloc(slots_.get(), size * sizeof(std::uint32_t));
    if (more == nullptr) throw std::bad_alloc();
    (void)slots_.release();
    slots_.reset(static_cast<std::uint32_t*>(more));
    slotCount_ = size;
    std::uint32_t* const fresh = slots_.get();
    std::memset(fresh, 0, size * sizeof(std::uint32_t));
    const auto mask = static_cast<std::uint32_t>(size - 1);
    size_t position = 0;
    for (size_t j = 0; j < chunks_.size() && position < count_; ++j) {
        const std::uint32_t* hashes = chunks_[j].hashes.get();
        const size_t n = std::min(kFirstChunk << j, count_ - position);
        // A slot a little way ahead is asked for while this one is filled.
        constexpr size_t kAhead = 16;
        for (size_t k = 0; k < std::min(kAhead, n); ++k) prefetch(&fresh[hashes[k] & mask]);
        for (size_t k = 0; k < n; ++k) {
            if (k + kAhead < n) prefetch(&fresh[hashes[k + kAhead] & mask]);
            size_t i = hashes[k] & mask;
            while (fresh[i] != 0) i = (i + 1) & mask;
            fresh[i] = (hashes[k] & ~mask) | static_cast<std::uint32_t>(position + k + 1);
        }
        position += n;
    }
}

std::optional<std::string_view> IniSection::find(std::string_view key) const {
    if (slotCount_ == 0) return std::nullopt;
    const size_t i = probe(key, hashOf(key));
    if (slots_[i] == 0) return std::nullopt;
    return (*this)[(slots_[i] & (slotCount_ - 1)) - 1].second;
}

void IniSection::set(std::string_view key, std::string_view value) {
    const Key one(key, value);
    setMany(std::span(&one, 1));
}

std::uint32_t IniSection::hashOf(std::string_view key) { return static_cast<std::uint32_t>(hashKey(key) >> 32); }

void IniSection::setMany(std::span<const Key> keys) {
    std::uint32_t hashes[kBatch];
    for (size_t from = 0; from < keys.size(); from += kBatch) {
        const size_t n = std::min(kBatch, keys.size() - from);
        for (size_t j = 0; j < n; ++j) hashes[j] = hashOf(keys[from + j].first);
        setMany(keys.subspan(from, n), std::span(hashes, n));
    }
}

// What this calls for each key is inlined into its loop, which runs once for
// every key of a large file.
[[gnu::flatten]] void IniSection::setMany(std::span<const Key> keys, std::span<const std::uint32_t> hashes) {
    while ((count_ + keys.size()) * 2 > slotCount_) grow();
    const size_t mask = slotCount_ - 1;
    // The slot of a key a little way ahead is asked for while this one is
    // set, so that the cache misses overlap instead of adding up.
    constexpr size_t kAhead = 16;
    const size_t n = keys.size();
    for (size_t j = 0; j < std::min(kAhead, n); ++j) prefetch(&slots_[hashes[j] & mask]);
    for (size_t j = 0; j < n; ++j) {
        if (j + kAhead < n) prefetch(&slots_[hashes[j + kAhead] & mask]);
        setHashed(keys[j].first, keys[j].second, hashes[j]);
    }
}

void IniSection::setHashed(std::string_view key, std::string_view value, std::uint32_t hash) {
    const size_t i = probe(key, hash);
    const auto mask = static_cast<std::uint32_t>(slotCount_ - 1);
    if (slots_[i] != 0) {
        char*& rec = record((slots_[i] & mask) - 1);
        // A value no longer than the one it replaces takes its place, so that
        // keys set again and again do not pile up old values; a longer one
        // gets a new record.
        size_t nameHeader;
        const size_t nameSize = textAt(rec, nameHeader).size();
        char* const at = rec + nameHeader + nameSize;  // the value's length
        size_t header;
        const std::string_view old = textAt(at, header);
        if (value.size() <= old.size() && lengthSize(value.size()) == header) {
            if (!value.empty()) std::memmove(at + header, value.data(), value.size());
            putLength(at, value.size());
        } else {
            rec = store(key, value);
        }
        return;
    }
    append(store(key, value), hash);
    slots_[i] = (hash & ~mask) | static_cast<std::uint32_t>(count_);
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
// Short lines are looked at 64 bytes at a time (see Parser::shortLine), which
// may read past a line's end: every block has that many bytes more, and the
// bytes behind those read into a block are kept zero.
constexpr size_t kLookAhead = 64;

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

// What the line source needs from its consumer: the lines it hands out are
// views into its read blocks, and a block may only be read into again once
// nobody looks at those views any more.
class LineUser {
public:
    // A token for everything handed out so far.
    virtual size_t mark() = 0;
    // Returns once nothing handed out before `mark()` gave `token` is in use.
    virtual void waitFor(size_t token) = 0;
    // Returns once nothing handed out so far is in use.
    virtual void releaseAll() = 0;

protected:
    ~LineUser() = default;
};

// Cuts lines from the file's bytes. A file is read with read(2) into two
// blocks of a fixed size, in turn: a line is handed out as a view into a block,
// and the unfinished line at the end of one block is moved to the front of the
// other before that one is filled. So lines from one block can still be in use
// while the next block is read and cut. Only a line longer than a block is
// gathered in `carry_`. Besides the document, at most two blocks and one line
// are held.
class LineSource {
public:
    explicit LineSource(std::string_view bytes)
        : data_(bytes.data()), readable_(bytes.size()), end_(bytes.size()), eof_(true) {}
    LineSource(int fd, const std::string& path) : fd_(fd), path_(&path) {
        blocks_[0].reset(new char[kBlockSize + kLookAhead]);
        data_ = blocks_[0].get();
        readable_ = kBlockSize + kLookAhead;
    }

    // Whether kLookAhead bytes from the start of `line`, the last one next()
    // handed out, may be read.
    bool canLookAhead(std::string_view line) const {
        return inBlock_ && static_cast<size_t>(line.data() - data_) + kLookAhead <= readable_;
    }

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
    bool next(std::string_view& line, LineUser& user) {
        if (!carry_.empty()) {
            user.releaseAll();
            carry_.clear();
        }
        for (;;) {
            const char* p = data_ + pos_;
            const size_t avail = end_ - pos_;
            if (const void* nl = avail != 0 ? std::memchr(p, '\n', avail) : nullptr) {
                const size_t len = static_cast<size_t>(static_cast<const char*>(nl) - p) + 1;
                pos_ += len;
                inBlock_ = carry_.empty();
                if (inBlock_) {
                    line = std::string_view(p, len);
                } else {
                    carry_.append(p, len);
                    line = carry_;
                }
                return true;
            }
            if (eof_) {
                pos_ = end_;
                inBlock_ = carry_.empty();
                if (!inBlock_) {
                    carry_.append(p, avail);
                    line = carry_;
                    return true;
                }
                if (avail == 0) return false;
                line = std::string_view(p, avail);
                return true;
            }
            if (!carry_.empty() || (pos_ == 0 && end_ == kBlockSize)) {
                // A line longer than a block: gathered, and the block reused.
                carry_.append(p, avail);
                user.releaseAll();
                pos_ = end_ = 0;
            } else if (pos_ != 0) {
                switchBlocks(user);
            }
            if (!fill() && error_) return false;
        }
    }

    const std::optional<Error>& error() const { return error_; }

private:
    // Moves the unfinished line to the front of the other block, once the
    // lines of that block are no longer in use.
    void switchBlocks(LineUser& user) {
        const int other = 1 - current_;
        if (!blocks_[other]) blocks_[other].reset(new char[kBlockSize + kLookAhead]);
        user.waitFor(tokens_[other]);
        tokens_[current_] = user.mark();
        const size_t rest = end_ - pos_;
        if (rest != 0) std::memcpy(blocks_[other].get(), data_ + pos_, rest);
        current_ = other;
        data_ = blocks_[other].get();
        pos_ = 0;
        end_ = rest;
        clearAhead();
    }

    // Zeroes the kLookAhead bytes behind those read into the current block
    // (only they may be looked at beyond a line's end; the block's other
    // bytes are never touched, so a small file costs one page of it).
    void clearAhead() { std::memset(blocks_[current_].get() + end_, 0, kLookAhead); }

    // Reads more bytes behind those of the current block. False at the end of
    // the file or on an error.
    bool fill() {
        if (fd_ < 0) {
            eof_ = true;
            return false;
        }
        const bool more = readMore();
        clearAhead();
        return more;
    }

    bool readMore() {
        const bool first = firstRead_;
        firstRead_ = false;
        for (;;) {
            const ssize_t n = ::read(fd_, blocks_[current_].get() + end_, kBlockSize - end_);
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
            eof_ = true;
            return false;
        }
    }

    int fd_ = -1;
    const std::string* path_ = nullptr;
    std::unique_ptr<char[]> blocks_[2];
    size_t tokens_[2] = {0, 0};
    int current_ = 0;
    const char* data_ = nullptr;
    size_t readable_ = 0;  // bytes at data_ that may be read
    size_t pos_ = 0;
    size_t end_ = 0;
    bool inBlock_ = false;  // the last line is a view into data_, not carry_
    bool eof_ = false;
    bool firstRead_ = true;
    std::string carry_;
    std::optional<Error> error_;
};

// What the parser tells the document, in order: keys to set (in runs, for
// IniSection::setMany), auto-numbered keys, and section headers. The views
// point into the lines, or into `owned` for a key or value gathered over
// several lines.
struct Batch {
    enum Kind : unsigned char { Set, AutoNamed, Section };

    explicit Batch(size_t capacity)
        : items(std::make_unique_for_overwrite<IniSection::Key[]>(capacity)),
          kinds(std::make_unique_for_overwrite<Kind[]>(capacity)),
          hashes(std::make_unique_for_overwrite<std::uint32_t[]>(capacity)),
          capacity_(capacity) {}
    std::unique_ptr<IniSection::Key[]> items;
    std::unique_ptr<Kind[]> kinds;
    std::unique_ptr<std::uint32_t[]> hashes;  // of the names of Set items
    size_t size = 0;
    std::list<std::string> owned;

    void add(Kind kind, std::string_view name, std::string_view value, std::uint32_t hash) {
        items[size] = {name, value};
        kinds[size] = kind;
        hashes[size] = hash;
        ++size;
    }
    bool empty() const { return size == 0; }
    bool full() const { return size == capacity_; }
    void clear() {
        size = 0;
        owned.clear();
    }

private:
    size_t capacity_;
};

// Applies batches to the document.
class Builder {
public:
    IniDocument doc;

    void apply(const Batch& b) {
        const size_t size = b.size;
        size_t i = 0;
        while (i < size) {
            size_t j = i;
            while (j < size && b.kinds[j] == Batch::Set) ++j;
            if (j > i) section_->setMany(std::span(b.items.get() + i, j - i), std::span(b.hashes.get() + i, j - i));
            if (j == size) break;
            if (b.kinds[j] == Batch::Section) {
                section_ = &doc.sectionFor(std::string(b.items[j].first));
                counter_ = 1;
            } else {
                std::string name(1, '#');
                name += std::to_string(counter_++);
                section_->set(name, b.items[j].second);
            }
            i = j + 1;
        }
    }

private:
    IniSection* section_ = &doc.defaultSection();
    unsigned long long counter_ = 1;
};

// Hands batches from the parser to the builder: on the parser's thread for a
// small input, or to a builder thread for a large one, so that cutting and
// parsing lines overlaps with filling the document. The parser fills one
// batch of a ring while the builder works through those before it.
class BatchQueue final : public LineUser {
public:
    BatchQueue(Builder& builder, bool threaded) : builder_(builder) {
        // On one thread a batch is applied as soon as it is full; its size is
        // what setMany looks up at once. Across threads a batch is larger, so
        // that handing it over costs little beside its work.
        if (!threaded) {
            ring_.emplace_back(kBatch);
            return;
        }
        for (size_t i = 0; i < kRing; ++i) ring_.emplace_back(4096);
        try {
            worker_ = std::thread([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): the batches are applied
            // here instead, as for a small file.
        }
    }
    ~BatchQueue() {
        if (worker_.joinable()) {
            {
                std::lock_guard lock(mu_);
                closed_ = true;
            }
            wake_.notify_all();
            worker_.join();
        }
    }
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    Batch& current() { return ring_[produced_ % ring_.size()]; }

    // Passes the current batch on (if it holds anything) and starts a new one.
    void submit() {
        if (current().empty()) return;
        if (!worker_.joinable()) {
            builder_.apply(current());
            current().clear();
            return;
        }
        std::unique_lock lock(mu_);
        ++produced_;
        wake_.notify_all();
        // The next batch of the ring must be through the builder.
        done_.wait(lock, [this] { return produced_ - consumed_ < kRing; });
        lock.unlock();
        current().clear();
    }

    size_t mark() override {
        submit();
        return produced_;
    }
    void waitFor(size_t token) override {
        if (!worker_.joinable()) return;
        std::unique_lock lock(mu_);
        done_.wait(lock, [&] { return consumed_ >= token; });
    }
    void releaseAll() override { waitFor(mark()); }

    // Everything applied; rethrows what the builder thread threw.
    void finish() {
        releaseAll();
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    static constexpr size_t kRing = 4;

    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [this] { return consumed_ < produced_ || closed_; });
            if (consumed_ == produced_) return;
            Batch& b = ring_[consumed_ % kRing];
            lock.unlock();
            if (!failure_) {
                try {
                    builder_.apply(b);
                } catch (...) {
                    failure_ = std::current_exception();
                }
            }
            lock.lock();
            ++consumed_;
            done_.notify_all();
        }
    }

    Builder& builder_;
    std::vector<Batch> ring_;
    // Counts of batches; guarded by mu_ while the builder thread runs.
    size_t produced_ = 0;
    size_t consumed_ = 0;
    bool closed_ = false;
    std::exception_ptr failure_;  // written by the builder thread, read after its last batch
    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::thread worker_;
};

class Parser {
public:
    Parser(LineSource& src, bool threaded) : src_(src), queue_(builder_, threaded) {}

    Result<IniDocument> run() {
        if (!src_.start()) return *src_.error();
        std::string_view line;
        while (nextLine(line)) {
            if (line.size() <= kLookAhead && src_.canLookAhead(line) && shortLine(line)) continue;
            const std::string_view rest = trimWhiteSpaceLeft(line);
            if (rest.empty() || rest[0] == '#' || rest[0] == ';') continue;
            std::optional<Error> failure = rest[0] == '[' ? header(rest) : keyLine(rest);
            if (failure) return std::move(*failure);
        }
        if (src_.error()) return *src_.error();
        queue_.finish();
        return std::move(builder_.doc);
    }

private:
    // Most lines of a large file are short plain key lines ("name = value",
    // perhaps with a comment) in ASCII. Such a line is taken apart here from
    // bit masks of its bytes, with the same result as keyLine(); true when it
    // was. Anything else (a header, a quote, a continued value, a byte that may
    // belong to a longer white-space character, an error) is left to the
    // general path. `line` is at most kLookAhead bytes, and that many may be
    // read from its start.
    bool shortLine(std::string_view line) {
#if defined(__SSE2__)
        const char* p = line.data();
        const size_t n = line.size();
        const __m128i delim1 = _mm_set1_epi8('='), delim2 = _mm_set1_epi8(':');
        const __m128i comment1 = _mm_set1_epi8('#'), comment2 = _mm_set1_epi8(';');
        const __m128i space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'), four = _mm_set1_epi8(4);
        const __m128i zero = _mm_setzero_si128();
        std::uint64_t delims = 0, comments = 0, blanks = 0, high = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const auto bits = [](__m128i m) {
                return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(m)));
            };
            const unsigned shift = 16 * static_cast<unsigned>(k);
            delims |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, delim1), _mm_cmpeq_epi8(v, delim2))) << shift;
            comments |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, comment1), _mm_cmpeq_epi8(v, comment2))) << shift;
            // U+0009..U+000D: v - 9 is at most 4.
            const __m128i control = _mm_cmpeq_epi8(_mm_subs_epu8(_mm_sub_epi8(v, tab), four), zero);
            blanks |= bits(_mm_or_si128(_mm_cmpeq_epi8(v, space), control)) << shift;
            high |= bits(v) << shift;
        }
        const std::uint64_t inLine = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        if ((high & inLine) != 0) return false;
        const std::uint64_t solid = ~blanks & inLine;  // bytes that are not blanks
        if (solid == 0) return true;                   // a blank line
        const auto first = static_cast<unsigned>(std::countr_zero(solid));
        const char c = p[first];
        if (c == '#' || c == ';') return true;  // a comment line
        if (c == '[' || c == '"' || c == '`') return false;
        const std::uint64_t atDelim = delims & inLine;
        if (atDelim == 0) return false;
        const auto d = static_cast<unsigned>(std::countr_zero(atDelim));
        const std::uint64_t before = solid & ((std::uint64_t{1} << d) - 1);
        if (before == 0) return false;  // an empty name
        const std::string_view name(p + first, 64 - std::countl_zero(before) - first);
        const std::uint64_t after = d == 63 ? 0 : solid & (~std::uint64_t{0} << (d + 1));
        if (after == 0) {
            store(name, std::string_view());
            return true;
        }
        const auto from = static_cast<unsigned>(std::countr_zero(after));
        const char v0 = p[from];
        if (v0 == '"' || v0 == '\'' || v0 == '`') return false;
        const auto last = static_cast<unsigned>(63 - std::countl_zero(solid));
        if (p[last] == '\\') return false;
        size_t to = last + 1;
        const std::uint64_t cut = comments & after;
        if (cut != 0) {
            const auto at = static_cast<unsigned>(std::countr_zero(cut));
            const std::uint64_t kept = after & ((std::uint64_t{1} << at) - 1);
            to = kept == 0 ? from : 64 - static_cast<size_t>(std::countl_zero(kept));
        }
        store(name, std::string_view(p + from, to - from));
        return true;
#else
        (void)line;
        return false;
#endif
    }

    std::optional<Error> header(std::string_view rest) {
        const size_t close = rest.rfind(']');
        if (close == std::string_view::npos) return makeError("unclosed section: " + std::string(rest));
        const std::string_view name = rest.substr(1, close - 1);
        if (name.empty()) return makeError("error creating new section: empty section name");
        // Whatever follows the last "]" is ignored.
        add(Batch::Section, name, {});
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
            // rest starts with no blank.
            if (delim != std::string_view::npos) name = trimWhiteSpaceRight(rest.substr(0, delim));
        }
        if (delim == std::string_view::npos)
            return makeError("key-value delimiter not found: " + std::string(rest));

        const std::string_view text = trimWhiteSpaceLeft(rest.substr(delim + 1));
        if (text.empty()) return store(name, std::string_view());
        if (startsWith(text, R"(""")") && text.size() > 3) return quoted(name, text, R"(""")");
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
            if (!nextLine(line)) {
                if (src_.error()) return *src_.error();
                line = std::string_view();
                break;
            }
            const size_t end = line.rfind(quote);
            if (end != std::string_view::npos) {
                value.append(line.substr(0, end));
                return storeBuilt(std::move(key), std::move(value));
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
        while (nextLine(line)) {
            const std::string_view more = trimWhiteSpace(line);
            if (more.empty()) break;
            value.append(more);
            if (value.back() != '\\') break;
            value.pop_back();
        }
        if (src_.error()) return *src_.error();
        return storeBuilt(std::move(key), std::move(value));
    }

    // Views into the lines: valid until the line source reuses their bytes,
    // which it does only once the builder is through with them.
    std::optional<Error> store(std::string_view name, std::string_view value) {
        if (name == "-") {
            add(Batch::AutoNamed, {}, value);
            return std::nullopt;
        }
        if (name.empty()) return emptyKey();
        add(Batch::Set, name, value);
        return std::nullopt;
    }

    // The same for a key and value gathered over several lines: the batch
    // keeps them.
    std::optional<Error> storeBuilt(std::string key, std::string value) {
        if (key.empty()) return emptyKey();
        Batch& b = queue_.current();
        const std::string_view v = b.owned.emplace_back(std::move(value));
        if (key == "-") {
            add(Batch::AutoNamed, {}, v);
        } else {
            const std::string_view k = b.owned.emplace_back(std::move(key));
            add(Batch::Set, k, v);
        }
        return std::nullopt;
    }

    void add(Batch::Kind kind, std::string_view name, std::string_view value) {
        Batch& b = queue_.current();
        // Hashed here, so that a builder thread has less to do.
        b.add(kind, name, value, kind == Batch::Set ? IniSection::hashOf(name) : 0);
        if (b.full()) queue_.submit();
    }

    bool nextLine(std::string_view& line) { return src_.next(line, queue_); }

    static Error emptyKey() { return makeError("error creating new key: empty key name"); }

    LineSource& src_;
    Builder builder_;
    BatchQueue queue_;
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

Result<IniDocument> loadIni(const std::string& path, size_t threadFrom) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        return makeError("open " + path + ": " + osText(err));
    }
    struct stat st {};
    const bool large = ::fstat(fd.get(), &st) == 0 && static_cast<unsigned long long>(st.st_size) >= threadFrom;
    LineSource src(fd.get(), path);
    return Parser(src, large).run();
}

Result<IniDocument> loadIni(const std::string& path) { return loadIni(path, kThreadFrom); }

Result<IniDocument> parseIni(std::string_view bytes) {
    LineSource src(bytes);
    return Parser(src, false).run();
}

}  // namespace nw::config
