// INI documents: sections found by exact name, keys in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nw::config {

// Positions found by name, for names that their owner holds: a table placed by
// the name's hash, the next free slot taken on a collision, at most three
// quarters full. The slots' hashes (never 0; 0: a free slot) stand apart from
// their positions, so that a lookup reads only hashes until one matches: four
// bytes a slot, a part of the table that stays in the caches. `nameAt(k)`
// gives the name at position k.
class NameIndex {
public:
    static constexpr size_t npos = std::numeric_limits<size_t>::max();

    // The position of `name`, or npos.
    template <class NameAt>
    size_t find(std::string_view name, const NameAt& nameAt) const {
        if (slots_.empty()) return npos;
        const size_t i = slotOf(name, hashOf(name), nameAt);
        return slots_[i] == 0 ? npos : slots_[size() + i];
    }

    // The position of `name`; an absent name is entered at position `next`.
    template <class NameAt>
    size_t findOrAdd(std::string_view name, size_t next, const NameAt& nameAt) {
        if ((count_ + 1) * 4 > size() * 3) grow();
        const std::uint32_t hash = hashOf(name);
        const size_t i = slotOf(name, hash, nameAt);
        if (slots_[i] != 0) return slots_[size() + i];
        slots_[i] = hash;
        slots_[size() + i] = checkedPosition(next);
        ++count_;
        return next;
    }

private:
    template <class NameAt>
    size_t slotOf(std::string_view name, std::uint32_t hash, const NameAt& nameAt) const {
        const size_t mask = size() - 1;
        size_t i = hash & mask;
        while (slots_[i] != 0 && (slots_[i] != hash || nameAt(slots_[size() + i]) != name)) i = (i + 1) & mask;
        return i;
    }
    size_t size() const { return slots_.size() / 2; }  // of the table: a power of two, or 0
    static std::uint32_t hashOf(std::string_view name);
    static std::uint32_t checkedPosition(size_t k);
    void grow();

    std::vector<std::uint32_t> slots_;  // the hashes, then the positions
    size_t count_ = 0;
};

class IniSection {
public:
    explicit IniSection(std::string name);

    const std::string& name() const { return name_; }
    // The value of `key`, or nullopt when the key is absent. The view stays
    // valid until the section is changed.
    std::optional<std::string_view> find(std::string_view key) const;
    // Replaces the value of an existing key (which keeps its position) or
    // appends the key.
    void set(std::string_view key, std::string_view value);

    using Key = std::pair<std::string_view, std::string_view>;  // name, value
    // The keys in order of first appearance, valid until the section is changed.
    std::vector<Key> keys() const;

private:
    // A key's name and value stand back to back in text_.
    struct Entry {
        size_t at;
        std::uint32_t nameSize;
        std::uint32_t valueSize;
    };
    std::string_view nameOf(const Entry& e) const { return {text_.data() + e.at, e.nameSize}; }
    std::string_view valueOf(const Entry& e) const { return {text_.data() + e.at + e.nameSize, e.valueSize}; }

    std::string name_;
    std::string text_;
    std::vector<Entry> entries_;  // in order of first appearance
    NameIndex index_;             // of entries_
};

class IniDocument {
public:
    IniDocument();
    IniSection& defaultSection() { return sections_.front(); }
    const IniSection& defaultSection() const { return sections_.front(); }
    // nullptr when absent.
    const IniSection* section(std::string_view name) const;
    // The section of that name, made if new ("DEFAULT" is the default section).
    IniSection& sectionFor(std::string_view name);
    // In order of first appearance; they never move.
    const std::deque<IniSection>& sections() const { return sections_; }

private:
    std::deque<IniSection> sections_;
    NameIndex index_;  // of sections_
};

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Opens, reads and parses the file in one pass. Only a regular file is read
// (a directory fails at its first read); one of more than `maxBytes` bytes is
// refused before it is read.
Result<IniDocument> loadIni(const std::string& path, size_t maxBytes = kNoSizeLimit);

// Parses file bytes held in memory, exactly as loadIni parses the file's content.
Result<IniDocument> parseIni(std::string_view bytes);

}  // namespace nw::config
