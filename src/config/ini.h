// INI documents: sections found by exact name, keys in order of first appearance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nw::config {

class IniSection {
public:
    explicit IniSection(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    // nullptr when the key is absent.
    const std::string* find(std::string_view key) const;
    // Replaces the value of an existing key (which keeps its position) or appends it.
    void set(std::string key, std::string value);
    // The same as set(), without building a key text when the key exists already.
    void assign(std::string_view key, std::string_view value);
    const std::vector<std::pair<std::string, std::string>>& keys() const { return keys_; }

private:
    // Slot in slots_ for `key`: either the slot holding it or the empty slot where it belongs.
    size_t probe(std::string_view key, std::uint32_t hash) const;
    void grow();
    void append(std::string key, std::string value, size_t slot, std::uint32_t hash);

    std::string name_;
    std::vector<std::pair<std::string, std::string>> keys_;
    // Open-addressing index over keys_ (linear probing, power-of-two size, at most
    // half full): 0 marks an empty slot, otherwise 32 bits of the key's hash above
    // the key's position + 1. It costs 16 to 32 bytes per key, where a node-based
    // map would allocate a node and copy every key name once more.
    std::vector<std::uint64_t> slots_;
};

class IniDocument {
public:
    IniDocument();
    IniSection& defaultSection() { return sections_.front(); }
    const IniSection& defaultSection() const { return sections_.front(); }
    // nullptr when absent.
    const IniSection* section(std::string_view name) const;
    // The section of that name, made if new ("DEFAULT" is the default section).
    // A reference returned earlier may not survive the making of a new section.
    IniSection& sectionFor(const std::string& name);
    const std::vector<IniSection>& sections() const { return sections_; }

private:
    std::vector<IniSection> sections_;
    std::unordered_map<std::string, size_t> index_;
};

// Opens, reads and parses the file in one pass.
Result<IniDocument> loadIni(const std::string& path);

// Parses file bytes held in memory, exactly as loadIni parses the file's content.
Result<IniDocument> parseIni(std::string_view bytes);

// Whether the UTF-8 sequence at the start of `text` is a Unicode White_Space
// character; gives its length in bytes, or 0 when it is not a blank.
size_t blankAt(std::string_view text);
// Length of the blank that ends `text`, or 0.
size_t blankBefore(std::string_view text);
std::string_view trimLeft(std::string_view text);
std::string_view trim(std::string_view text);

}  // namespace nw::config
