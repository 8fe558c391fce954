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
        size_t nameSize;
        size_t valueSize;
    };
    std::string_view nameOf(const Entry& e) const { return {text_.data() + e.at, e.nameSize}; }
    std::string_view valueOf(const Entry& e) const { return {text_.data() + e.at + e.nameSize, e.valueSize}; }
    // The slot that holds `key`, or the free slot where it belongs.
    size_t slotOf(std::string_view key) const;
    void reindex(size_t slotCount);

    std::string name_;
    std::string text_;
    std::vector<Entry> entries_;  // in order of first appearance
    // Which entry has which name: a table of entry positions + 1 (0: free),
    // placed by the name's std::hash, the next free slot on a collision, and
    // at most half full. Four bytes a key and no allocation of its own, where
    // a node-based map would take more memory than a typical key line holds.
    std::vector<std::uint32_t> slots_;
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
