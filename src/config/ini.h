// INI documents: sections found by exact name, keys in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nw::config {

// Bytes that stay where they are until the owner goes: names and values are
// copied in once and handed out as views. Chunks grow with what is held, up to
// a fixed size, so that a small section costs little and a large one few
// allocations. Never copied; moving keeps every view valid.
class TextArena {
public:
    TextArena() = default;
    TextArena(TextArena&& other) noexcept;
    TextArena& operator=(TextArena&& other) noexcept;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // `size` contiguous bytes, uninitialised.
    char* allocate(size_t size) {
        if (static_cast<size_t>(end_ - pos_) < size) refill(size);
        char* p = pos_;
        pos_ += size;
        return p;
    }

private:
    void refill(size_t size);

    std::vector<std::unique_ptr<char[]>> chunks_;
    char* pos_ = nullptr;
    char* end_ = nullptr;
    size_t held_ = 0;
};

class IniSection {
public:
    explicit IniSection(std::string name);
    // A section moved from is left empty.
    IniSection(IniSection&& other) noexcept;
    IniSection& operator=(IniSection&& other) noexcept;

    const std::string& name() const { return name_; }
    // The value of `key`, or nullopt when the key is absent. The view stays valid
    // until the section goes or the key's value is set again.
    std::optional<std::string_view> find(std::string_view key) const;
    // Replaces the value of an existing key (which keeps its position) or appends
    // the key. Both texts are copied.
    void set(std::string_view key, std::string_view value);

    using Key = std::pair<std::string_view, std::string_view>;  // name, value

    // The same as set() for each of `keys` in turn, and faster for many: the
    // index is looked up for a batch of keys at once.
    void setMany(std::span<const Key> keys);
    // The same with each key's hashOf() given.
    void setMany(std::span<const Key> keys, std::span<const std::uint32_t> hashes);
    static std::uint32_t hashOf(std::string_view key);

    // The keys in order of first appearance, as (name, value) views.
    class KeyList {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Key;
            using difference_type = std::ptrdiff_t;
            using pointer = void;
            using reference = Key;

            iterator() = default;
            Key operator*() const { return (*section_)[index_]; }
            iterator& operator++() {
                ++index_;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++index_;
                return old;
            }
            bool operator==(const iterator& other) const { return index_ == other.index_; }

        private:
            friend class KeyList;
            iterator(const IniSection* s, size_t i) : section_(s), index_(i) {}
            const IniSection* section_ = nullptr;
            size_t index_ = 0;
        };

        size_t size() const { return section_->count_; }
        bool empty() const { return size() == 0; }
        Key operator[](size_t i) const { return (*section_)[i]; }
        iterator begin() const { return {section_, 0}; }
        iterator end() const { return {section_, size()}; }

    private:
        friend class IniSection;
        explicit KeyList(const IniSection* s) : section_(s) {}
        const IniSection* section_;
    };
    KeyList keys() const { return KeyList(this); }

private:
    // An entry is a record in arena_, the name's length and bytes followed by
    // the value's, and the hash of its name. Entries live in chunks of 16, 32,
    // 64, ... that never move, so growing never copies the ones already made;
    // the hashes are kept apart from the records, so that the index is made
    // anew from them alone.
    struct EntryChunk {
        std::unique_ptr<char*[]> records;
        std::unique_ptr<std::uint32_t[]> hashes;
    };
    static constexpr size_t kFirstChunk = 16;

    Key operator[](size_t i) const;
    char*& record(size_t i) const;
    void append(char* record, std::uint32_t hash);
    // Slot in slots_ for `key`: either the slot holding it or the empty slot where it belongs.
    size_t probe(std::string_view key, std::uint32_t hash) const;
    void grow();
    void setHashed(std::string_view key, std::string_view value, std::uint32_t hash);
    char* store(std::string_view key, std::string_view value);

    std::string name_;
    TextArena arena_;
    std::vector<EntryChunk> chunks_;
    size_t count_ = 0;
    size_t chunkUsed_ = 0;  // entries in the last chunk
    // Open-addressing index over the entries (linear probing, power-of-two size
    // 2^k, at most half full). 0 marks an empty slot; otherwise the low k bits
    // hold the entry's position + 1 and the others the same bits of the key's
    // hash, whose low k bits chose the slot, so that probing seldom has to look
    // at an entry.
    struct Free {
        void operator()(std::uint32_t* p) const noexcept;
    };
    std::unique_ptr<std::uint32_t[], Free> slots_;
    size_t slotCount_ = 0;
};

class IniDocument {
public:
    IniDocument();
    IniSection& defaultSection() { return sections_.front(); }
    const IniSection& defaultSection() const { return sections_.front(); }
    // nullptr when absent.
    const IniSection* section(std::string_view name) const;
    // The section of that name, made if new ("DEFAULT" is the default section).
    // A reference returned earlier may not survive the making of a new section;
    // the views a section hands out do.
    IniSection& sectionFor(const std::string& name);
    const std::vector<IniSection>& sections() const { return sections_; }

private:
    std::vector<IniSection> sections_;
    std::unordered_map<std::string, size_t> index_;
};

// Opens, reads and parses the file in one pass. A file of kThreadFrom bytes or
// more is parsed on the calling thread while a second thread fills the
// document; `threadFrom` sets that size (tests use 0).
inline constexpr size_t kThreadFrom = size_t{2} << 20;
Result<IniDocument> loadIni(const std::string& path);
Result<IniDocument> loadIni(const std::string& path, size_t threadFrom);

// Parses file bytes held in memory, exactly as loadIni parses the file's content.
Result<IniDocument> parseIni(std::string_view bytes);

}  // namespace nw::config
