#include "config/ini.h"

namespace nw::config {

const std::string* IniSection::find(std::string_view key) const {
    auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &keys_[it->second].second;
}

void IniSection::set(std::string key, std::string value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        keys_[it->second].second = std::move(value);
        return;
    }
    index_.emplace(key, keys_.size());
    keys_.emplace_back(std::move(key), std::move(value));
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

Result<IniDocument> loadIni(const std::string& path) { return makeError("loadIni: not built yet: " + path); }

}  // namespace nw::config
