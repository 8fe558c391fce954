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
    struct Record {
        std::string_view name, value;
        size_t next;  // where the next record starts
    };
    Record recordAt(size_t at) const;
    void index() const;
    std::vector<std::uint64_t>::const_iterator lookUp(std::string_view key, std::uint32_t hash) const;

    std::string name_;
    // Every key as it was set, one record after the other: the name's size
    // and the value's size (seven bits a byte), the name, the value. A key
    // set again gets a record of its own; the last one counts.
    std::string records_;
    size_t recordCount_ = 0;
    // One entry a key: the hash of its name (high half) and where its last
    // record starts (low half), ordered by hash. Made at the first look-up
    // (loading only sets), and kept up to date from then on; so even a look-up
    // changes the section, and none may run alongside another.
    mutable std::vector<std::uint64_t> index_;
    mutable bool indexed_ = false;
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
    std::unordered_map<std::string, size_t> positions_;  // in sections_, by name
};

// What a load keeps: every section, or only the default section (the keys of
// other sections are read, and their faults reported, but not kept).
enum class Keep { AllSections, DefaultSection };

inline constexpr size_t kNoSizeLimit = std::numeric_limits<size_t>::max();

// Opens, reads and parses the file in one pass. Only a regular file is read
// (a directory fails at its first read); one of more than `maxBytes` bytes is
// refused before it is read.
Result<IniDocument> loadIni(const std::string& path, size_t maxBytes = kNoSizeLimit, Keep keep = Keep::AllSections);

// Parses file bytes held in memory, exactly as loadIni parses the file's content.
Result<IniDocument> parseIni(std::string_view bytes, Keep keep = Keep::AllSections);

}  // namespace nw::config
