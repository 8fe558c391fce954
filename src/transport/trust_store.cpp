#include "transport/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "transport/openssl_error.h"
#include "util/text.h"

namespace nw::transport {

namespace {

// A trust file is read in blocks of this size; the deadline is looked at
// before each.
constexpr std::size_t kReadBlock = std::size_t{64} << 10;

constexpr std::string_view kNotRegular = "is not a regular file";

std::string quotedPath(const std::string& path) {
    // Built by appending: g++ 12 warns of an overlap in "\"" + text in a Release build.
    std::string q = "\"";
    q += cutText(path);
    q += '"';
    return q;
}

std::string tooLarge(const TrustPath& at, std::size_t limit) {
    return trustRefusal(at, "is larger than " + std::to_string(limit >> 20) + " MiB");
}

bool passed(Clock::time_point deadline) { return deadline != Clock::time_point::max() && Clock::now() >= deadline; }

// Closes a descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor() { ::close(fd); }
};

// The PEM objects of a trust file, read as OpenSSL's file loading reads
// them: all of them, or none when one is broken.
struct InfosFree {
    void operator()(STACK_OF(X509_INFO)* infos) const { sk_X509_INFO_pop_free(infos, X509_INFO_free); }
};
using Infos = std::unique_ptr<STACK_OF(X509_INFO), InfosFree>;

Infos readPem(const std::string& bytes) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    if (!bio) return nullptr;
    // An empty password: a key in the file never prompts on the terminal.
    Infos infos(PEM_X509_INFO_read_bio(bio, nullptr, nullptr, const_cast<char*>("")));
    BIO_free(bio);
    return infos;
}

// Adds every certificate and revocation list of a trust file to `store`.
void addAll(X509_STORE* store, const std::string& bytes) {
    Infos infos = readPem(bytes);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); i++) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509) X509_STORE_add_cert(store, info->x509);
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
}

// The store's certificate whose subject is `subject`, put in `found` as
// OpenSSL's own lookups put it: standing on the store's reference, since the
// caller takes one of its own. Whether there was one.
bool foundInStore(X509_STORE* store, const X509_NAME* subject, X509_OBJECT* found) {
    X509* kept = nullptr;
    if (X509_STORE_lock(store) == 1) {
        X509_OBJECT* match = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, subject);
        kept = match ? X509_OBJECT_get0_X509(match) : nullptr;
        X509_STORE_unlock(store);
    }
    if (!kept || X509_OBJECT_set1_X509(found, kept) != 1) return false;
    X509_free(kept);
    return true;
}

// The first certificate of a directory entry whose subject is `subject`,
// added to `store` and put in `found`; whether there was one. Nothing else
// of the entry is kept.
bool addMatch(X509_STORE* store, const std::string& bytes, const X509_NAME* subject, X509_OBJECT* found) {
    Infos infos = readPem(bytes);
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); i++) {
        X509* cert = sk_X509_INFO_value(infos.get(), i)->x509;
        if (cert && X509_NAME_cmp(X509_get_subject_name(cert), subject) == 0)
            return X509_STORE_add_cert(store, cert) == 1 && foundInStore(store, subject, found);
    }
    return false;
}

thread_local TrustLookups* tLookups = nullptr;

struct TrustDirs {
    std::vector<std::string> dirs;
    const char* variable = nullptr;
};

// A certificate from the trust directories by subject hash ("1a2b3c4d.0",
// ".1", ...: the names that update-ca-certificates and c_rehash make), looked
// up as a chain needs it. The entries of a hash are read in turn up to the
// first that is not there; one that is refused is told through the
// TrustLookups of the handshake and skipped.
int lookUpInTrustDirs(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509 || !name) return 0;
    const auto* source = static_cast<const TrustDirs*>(X509_LOOKUP_get_method_data(lookup));
    int ok = 0;
    unsigned long hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
    if (!source || !ok) return 0;
    TrustLookups* told = tLookups;
    const Clock::time_point deadline = told ? told->deadline : Clock::time_point::max();
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    char suffix[24];
    for (const std::string& dir : source->dirs) {
        for (int i = 0;; i++) {
            std::snprintf(suffix, sizeof suffix, "/%08lx.%d", hash, i);
            const TrustPath at{dir + suffix, TrustPath::Kind::DirEntry, source->variable};
            auto bytes = readTrustFile(at, deadline);
            if (!bytes) {
                if (bytes.error().timedOut()) {
                    if (told) told->timedOut = true;
                    return 0;
                }
                // An entry that could not be opened for want of descriptors
                // may not be there at all; such a one ends the hash's entries.
                struct stat st {};
                if (::stat(at.path.c_str(), &st) != 0) break;
                if (told) told->refusal = std::move(bytes).error().text;
                continue;
            }
            if (!*bytes) break;
            // What the entry's reading leaves in the error queue is no
            // failure of the handshake.
            ERR_set_mark();
            bool found = addMatch(store, **bytes, name, ret);
            ERR_pop_to_mark();
            if (found) return 1;
        }
    }
    return 0;
}

// The directories go with the lookup, and with it when a store is freed.
void freeTrustDirs(X509_LOOKUP* lookup) { delete static_cast<TrustDirs*>(X509_LOOKUP_get_method_data(lookup)); }

X509_LOOKUP_METHOD* trustDirMethod() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("nudgewire trust directories");
        if (m) {
            X509_LOOKUP_meth_set_get_by_subject(m, &lookUpInTrustDirs);
            X509_LOOKUP_meth_set_free(m, &freeTrustDirs);
        }
        return m;
    }();
    return method;
}

// Whether `dir` holds certificates under subject-hash names.
bool hasHashedNames(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        size_t i = 0;
        while (i < 8 && std::isxdigit(static_cast<unsigned char>(n[i]))) i++;
        if (i == 8 && n[8] == '.' && std::isdigit(static_cast<unsigned char>(n[9]))) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

TrustSource trustSource() {
    TrustSource s;
    const char* fileEnv = X509_get_default_cert_file_env();
    const char* dirEnv = X509_get_default_cert_dir_env();
    const char* file = secure_getenv(fileEnv);
    const char* dirs = secure_getenv(dirEnv);
    s.file = file ? file : X509_get_default_cert_file();
    s.fileVariable = file ? fileEnv : nullptr;
    s.dirVariable = dirs ? dirEnv : nullptr;
    std::string_view list = dirs ? dirs : X509_get_default_cert_dir();
    while (!list.empty()) {
        size_t colon = std::min(list.find(':'), list.size());
        if (colon > 0) s.dirs.emplace_back(list.substr(0, colon));
        list.remove_prefix(std::min(colon + 1, list.size()));
    }
    return s;
}

std::string trustRefusal(const TrustPath& at, std::string_view why) {
    const bool file = at.kind == TrustPath::Kind::File;
    std::string line = "tls: ";
    if (file) line += at.variable ? "the trust file " : "the default trust file ";
    line += quotedPath(at.path);
    if (!file) line += at.variable ? " in the trust directory" : " in the default trust directory";
    if (at.variable) {
        line += " that ";
        line += at.variable;
        line += " names";
    }
    line += ' ';
    line += why;
    return line;
}

Result<std::optional<std::string>> readTrustFile(const TrustPath& at, Clock::time_point deadline) {
    const std::size_t limit = at.kind == TrustPath::Kind::File ? kTrustFileLimit : kTrustEntryLimit;
    if (passed(deadline)) return timedOut();
    struct stat st {};
    // Opened without waiting, so that a FIFO cannot hold up the open itself.
    const int fd = ::open(at.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::optional<std::string>();
        // A socket cannot be opened at all.
        if (err == ENXIO && ::stat(at.path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return makeError(trustRefusal(at, kNotRegular));
        return makeError(trustRefusal(at, "cannot be opened: " + errnoText(err)));
    }
    const Descriptor held{fd};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return makeError(trustRefusal(at, kNotRegular));
    if (static_cast<std::uintmax_t>(st.st_size) > limit) return makeError(tooLarge(at, limit));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(st.st_size) + 1);
    for (;;) {
        if (passed(deadline)) return timedOut();
        const std::size_t have = bytes.size();
        const std::size_t want = std::min(kReadBlock, limit + 1 - have);
        bytes.resize(have + want);
        const ssize_t n = ::read(fd, bytes.data() + have, want);
        const int err = errno;
        bytes.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && err == EINTR) continue;
        if (n < 0) return makeError(trustRefusal(at, "cannot be read: " + errnoText(err)));
        if (n == 0) return std::optional<std::string>(std::move(bytes));
        // A file that grows while it is read.
        if (bytes.size() > limit) return makeError(tooLarge(at, limit));
    }
}

Result<void> loadTrustStore(X509_STORE* store, TrustSource source) {
    bool dirOnly = !source.fileVariable && !source.dirVariable && source.dirs.size() == 1 &&
                   hasHashedNames(source.dirs.front());
    if (!dirOnly) {
        // Read on the set-up thread, which nothing waits for past its
        // deadline; the limit bounds its work.
        NW_TRY_ASSIGN(const auto bytes, readTrustFile({source.file, TrustPath::Kind::File, source.fileVariable},
                                                      Clock::time_point::max()));
        if (bytes) addAll(store, *bytes);
    }
    X509_LOOKUP_METHOD* method = trustDirMethod();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    if (!lookup) return makeError("tls: loading the trust store: " + opensslQueueText());
    X509_LOOKUP_set_method_data(lookup, new TrustDirs{std::move(source.dirs), source.dirVariable});
    return {};
}


TrustLookups::TrustLookups(Clock::time_point until) : deadline(until), outer_(tLookups) { tLookups = this; }
TrustLookups::~TrustLookups() { tLookups = outer_; }

}  // namespace nw::transport
