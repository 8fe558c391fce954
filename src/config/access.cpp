#include "config/access.h"

#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "util/text.h"
#include "util/thread.h"

namespace nw::config {

namespace {

// The target of the link at `path` made absolute against the link's
// directory, or "" when it cannot be read.
std::string linkTarget(const std::string& path) {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
    std::string target(buf.data(), static_cast<size_t>(n));
    if (target.front() == '/') return cleanPath(target);
    const size_t slash = path.rfind('/');
    return cleanPath((slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/" + target);
}

// How long the hint waits for the group database. It comes before the
// session's time limit starts, and a directory service that does not answer
// could hold up the run without end.
constexpr auto kGroupLookupBound = std::chrono::milliseconds(500);

// The name of group `gid`, or its number when it has none or the database
// does not answer in time. The lookup runs on a thread of its own, left
// behind to finish by itself when it takes too long.
std::string groupName(gid_t gid) {
    struct Lookup {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::string name;
    };
    auto lookup = std::make_shared<Lookup>();
    const auto started = startDetached(
        [lookup, gid] {
            group entry{};
            group* found = nullptr;
            std::vector<char> buf(16384);
            std::string name;
            if (::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr)
                name = found->gr_name;
            std::lock_guard lock(lookup->m);
            lookup->name = std::move(name);
            lookup->done = true;
            lookup->cv.notify_all();
        },
        "the group lookup");
    std::unique_lock lock(lookup->m);
    if (started && lookup->cv.wait_for(lock, kGroupLookupBound, [&] { return lookup->done; }) &&
        !lookup->name.empty())
        return lookup->name;
    return std::to_string(gid);
}

}  // namespace

std::string shownPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string real;
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        real = resolved;
        std::free(resolved);
    } else {
        real = linkTarget(path);
    }
    if (real.empty()) return path;
    return path + " (-> " + real + ")";
}

std::string accessHint(const std::string& path) {
    struct stat st {};
    // Unknown when the file cannot even be looked at (a directory on the way
    // that the account may not enter).
    if (::stat(path.c_str(), &st) != 0) return "";
    if (st.st_gid == 0) return " (run as root, or give the file a group)";
    // Joining a group that may not read the file would not help.
    if ((st.st_mode & S_IRGRP) == 0) return "";
    return " (add the account to group " + cutText(groupName(st.st_gid)) + ")";
}

std::string openErrorText(const std::string& path, int err) {
    std::string text = "open " + shownPath(path) + ": " + osText(err);
    if (err == EACCES || err == EPERM) text += accessHint(path);
    return text;
}

}  // namespace nw::config
