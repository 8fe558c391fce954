// How a file that cannot be opened is named in its error: the path asked for,
// the file it leads to when it is a symbolic link, and for a refused access
// what would let the account read it.
#pragma once

#include <string>

namespace nw::config {

// "<path>", or "<path> (-> <file>)" when `path` is a symbolic link: <file> is
// the file at the end of its links, or the link's own target when that cannot
// be had (a dangling link).
std::string shownPath(const std::string& path);

// For a refused access to `path`: " (add the account to group <group>)" when
// the file's group is not root and may read it, " (run as root, or give the
// file a group)" when its group is root; otherwise "".
std::string accessHint(const std::string& path);

// "open <shown path>: <description>", with the access hint when `err` is a
// refused access.
std::string openErrorText(const std::string& path, int err);

}  // namespace nw::config
