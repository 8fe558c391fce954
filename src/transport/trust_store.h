// The trust store of the TLS client context: the trust file and the trust
// directories that SSL_CERT_FILE and SSL_CERT_DIR name, or OpenSSL's built-in
// ones. Each file is read whole into memory, within a size limit, and parsed
// from there; the directories are looked up by subject hash as a chain needs
// them, within the handshake's deadline.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/result.h"

typedef struct x509_store_st X509_STORE;

namespace nw::transport {

// The largest trust file and the largest directory entry that are read.
// Parsed, a PEM file takes up to about eight times its size while it is read
// (35 MB for 4 MiB of small EC certificates, 18 MB for 4 MiB of RSA ones),
// besides its bytes and the run's own 8 to 10 MB. The system bundle is about
// 220 KB, and a directory entry holds one certificate of a few KB. At these
// limits a run stays under 64 MB (46 MB with a trust file of nearly 4 MiB),
// and under 32 MB with no file over 1 MiB (21 MB with an entry of nearly 1 MB).
inline constexpr std::size_t kTrustFileLimit = std::size_t{4} << 20;
inline constexpr std::size_t kTrustEntryLimit = std::size_t{1} << 20;

// Where the trust store comes from: the file and the directories (a list,
// separated by colons) that SSL_CERT_FILE and SSL_CERT_DIR name, or else the
// built-in ones.
struct TrustSource {
    std::string file;
    std::vector<std::string> dirs;
    const char* fileVariable = nullptr;  // null: the built-in file
    const char* dirVariable = nullptr;   // null: the built-in directory
};

// As OpenSSL reads the environment: not at all in a set-user-ID or
// set-group-ID run.
TrustSource trustSource();

// A file of the trust store as its refusals name it.
struct TrustPath {
    enum class Kind { File, DirEntry };
    std::string path;
    Kind kind = Kind::File;
    const char* variable = nullptr;  // null: the built-in file or directory
};

// "tls: the trust file "P" that SSL_CERT_FILE names <why>" and the like.
std::string trustRefusal(const TrustPath& at, std::string_view why);

// The bytes of a trust file or entry, read in large blocks. Like OpenSSL's
// own loading, a file that is not there gives nothing (nullopt). A file that
// is not a regular file (a FIFO, a device, a socket, a directory: it could
// hold up the run or never end), one over its limit (kTrustFileLimit,
// kTrustEntryLimit), or one that cannot be opened or read, is refused with a
// line that names it and says why. The reading stops with a TimedOut error
// once `deadline` passes.
Result<std::optional<std::string>> readTrustFile(const TrustPath& at, Clock::time_point deadline);

// Fills `store` from `source`: the certificates and revocation lists of the
// trust file, and a lookup in the trust directories. Without SSL_CERT_FILE
// and SSL_CERT_DIR the built-in directory alone is used when it is hashed: it
// then holds the same certificates as the built-in file, which is not parsed
// at every run. A trust file that is refused is the error.
Result<void> loadTrustStore(X509_STORE* store, TrustSource source);

// While one lives, the directory lookups made on this thread (inside
// SSL_do_handshake) stop at `deadline`, and what they refuse is kept here to
// explain a chain that could not be verified. Without one, a lookup has no
// deadline and its refusals are dropped. One may live inside another: the
// inner one counts until it ends.
struct TrustLookups {
    explicit TrustLookups(Clock::time_point deadline);
    ~TrustLookups();
    TrustLookups(const TrustLookups&) = delete;
    TrustLookups& operator=(const TrustLookups&) = delete;

    const Clock::time_point deadline;
    std::string refusal;    // the last entry a lookup refused
    bool timedOut = false;  // whether a lookup stopped at the deadline

private:
    TrustLookups* outer_;
};

}  // namespace nw::transport
