// INI documents: sections found by exact name, keys in order of first appearance.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nw::config {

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
    // Which entry has which name: a table placed by the name's hash, the next
    // free slot taken on a collision, at most three quarters full. A slot's
    // hash (never 0; 0: a free slot) and its entry are kept apart, so that a
    // lookup reads only hashes until one matches: four bytes a slot, a table
    // that stays in the caches.
    std::string_view nameOf(const Entry& e) const { return {text_.data() + e.at, e.nameSize}; }
    std::string_view valueOf(const Entry& e) const { return {text_.data() + e.at + e.nameSize, e.valueSize}; }
    // The slot that holds `key`, or the free slot where it belongs.
    size_t slotOf(std::string_view key, std::uint32_t hash) const;
    void grow();

    std::string name_;
    std::string text_;
    std::vector<Entry> entries_;  // in order of first appearance
    std::vector<std::uint32_t> slotHashes_;   // a power of two of them, or none
    std::vector<std::uint32_t> slotEntries_;  // positions in entries_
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
    std::unordered_map<std::string, size_t> index_;
};

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Opens, reads and parses the file in one pass. Only a regular file is read
// (a directory fails at its first read); one of more than `maxBytes` bytes is
// refused before it is read.
Result<IniDocument> loadIni(const std::string& path, size_t maxBytes = kNoSizeLimit);

// Parses file bytes held in memory, exactly as loadIni parses the file's content.
Result<IniDocument> parseIni(std::string_view bytes);

}  // namespace nw::config
