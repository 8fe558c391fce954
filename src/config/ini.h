// INI documents: sections found by exact name, keys in order of first appearance.
#pragma once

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
    const std::vector<std::pair<std::string, std::string>>& keys() const { return keys_; }

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> keys_;
    std::unordered_map<std::string, size_t> index_;
};

class IniDocument {
public:
    IniDocument();
    IniSection& defaultSection() { return sections_.front(); }
    const IniSection& defaultSection() const { return sections_.front(); }
    // nullptr when absent.
    const IniSection* section(std::string_view name) const;
    // The section of that name, made if new ("DEFAULT" is the default section).
    IniSection& sectionFor(const std::string& name);
    const std::vector<IniSection>& sections() const { return sections_; }

private:
    std::vector<IniSection> sections_;
    std::unordered_map<std::string, size_t> index_;
};

// Opens, reads and parses the file in one pass.
Result<IniDocument> loadIni(const std::string& path);

}  // namespace nw::config
