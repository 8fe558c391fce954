// The trust store: a trust file or directory entry read within its limit and
// its deadline, the refusals that name it, and the directory lookup, which
// stops at the handshake's deadline and keeps only the certificate it found.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support.h"
#include "transport/trust_store.h"

namespace nw::transport {

namespace {

using namespace std::chrono_literals;
using nwtest::TempDir;
using nwtest::TestPki;
using nwtest::writeFile;
using Kind = TrustPath::Kind;
namespace fs = std::filesystem;

constexpr auto kNoDeadline = Clock::time_point::max();

std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// As many copies of `pem` as make at least `size` bytes.
std::string copies(const std::string& pem, std::size_t size) {
    std::string all;
    while (all.size() < size) all += pem;
    return all;
}

TEST(TrustFile, ReadWithinItsLimitOrRefused) {
    TempDir dir;
    const std::string d = dir.path();
    writeFile(d + "/ca.pem", "-----BEGIN CERTIFICATE-----\n");
    writeFile(d + "/file-at-limit", std::string(kTrustFileLimit, 'x'));
    writeFile(d + "/file-over-limit", std::string(kTrustFileLimit + 1, 'x'));
    writeFile(d + "/entry-at-limit", std::string(kTrustEntryLimit, 'x'));
    writeFile(d + "/entry-over-limit", std::string(kTrustEntryLimit + 1, 'x'));
    ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
    fs::create_directory(d + "/dir");
    fs::create_symlink(d + "/loop", d + "/loop");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sockPath = d + "/sock";
    ASSERT_LT(sockPath.size(), sizeof sa.sun_path);
    sockPath.copy(sa.sun_path, sockPath.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    const auto q = [&](const std::string& name) { return "\"" + d + "/" + name + "\""; };
    const struct {
        std::string name;
        Kind kind;
        const char* variable;
        std::string result;  // the bytes read, "(none)" for no file, or the error line
        Clock::time_point deadline = kNoDeadline;
    } cases[] = {
        {"ca.pem", Kind::File, "SSL_CERT_FILE", "-----BEGIN CERTIFICATE-----\n"},
        {"file-at-limit", Kind::File, "SSL_CERT_FILE", std::string(kTrustFileLimit, 'x')},
        {"file-over-limit", Kind::File, "SSL_CERT_FILE",
         "tls: the trust file " + q("file-over-limit") + " that SSL_CERT_FILE names is larger than 4 MiB"},
        {"file-over-limit", Kind::File, nullptr,
         "tls: the default trust file " + q("file-over-limit") + " is larger than 4 MiB"},
        {"file-at-limit", Kind::DirEntry, "SSL_CERT_DIR",
         "tls: " + q("file-at-limit") + " in the trust directory that SSL_CERT_DIR names is larger than 1 MiB"},
        {"entry-at-limit", Kind::DirEntry, "SSL_CERT_DIR", std::string(kTrustEntryLimit, 'x')},
        {"entry-over-limit", Kind::DirEntry, nullptr,
         "tls: " + q("entry-over-limit") + " in the default trust directory is larger than 1 MiB"},
        {"none", Kind::File, "SSL_CERT_FILE", "(none)"},
        {"ca.pem/none", Kind::DirEntry, "SSL_CERT_DIR", "(none)"},
        {"fifo", Kind::File, "SSL_CERT_FILE",
         "tls: the trust file " + q("fifo") + " that SSL_CERT_FILE names is not a regular file"},
        {"dir", Kind::DirEntry, nullptr, "tls: " + q("dir") + " in the default trust directory is not a regular file"},
        {"sock", Kind::DirEntry, "SSL_CERT_DIR",
         "tls: " + q("sock") + " in the trust directory that SSL_CERT_DIR names is not a regular file"},
        {"loop", Kind::File, nullptr,
         "tls: the default trust file " + q("loop") + " cannot be opened: Too many levels of symbolic links"},
        {"ca.pem", Kind::File, "SSL_CERT_FILE", "(timed out)", Clock::now() - 1ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = readTrustFile({d + "/" + c.name, c.kind, c.variable}, c.deadline);
        std::string got = !r ? (r.error().timedOut() && r.error().text.empty() ? "(timed out)" : r.error().text)
                             : *r ? **r : "(none)";
        EXPECT_EQ(got, c.result);
    }
    ::close(sock);
}

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};

std::unique_ptr<X509, X509Free> certOf(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return cert;
}

// "1a2b3c4d": the name of the directory entries for the certificate's subject.
std::string subjectHash(X509* cert) {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(cert));
    return hash;
}

// What a lookup in the trust directory kept and told, for a chain it verifies.
struct Lookups {
    bool verified;
    bool timedOut;
    std::string refusal;
    int kept;  // objects in the store afterwards
};

Lookups verifyWithDirectory(const std::string& dir, X509* leaf, Clock::time_point deadline, int times = 1) {
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    auto loaded = loadTrustStore(store.get(), TrustSource{"", {dir}, nullptr, "SSL_CERT_DIR"});
    EXPECT_TRUE(loaded.has_value()) << loaded.error().text;
    TrustLookups lookups(deadline);
    bool verified = true;
    for (int i = 0; i < times; i++) {
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        X509_STORE_CTX_init(ctx, store.get(), leaf, nullptr);
        verified = X509_verify_cert(ctx) == 1 && verified;
        X509_STORE_CTX_free(ctx);
    }
    return {verified, lookups.timedOut, lookups.refusal, sk_X509_OBJECT_num(X509_STORE_get0_objects(store.get()))};
}

TEST(TrustDirectory, LookupReadsEntriesInTurnKeepsTheMatchAndStopsAtTheDeadline) {
    const auto& pki = TestPki::get();
    const std::string caPem = readAll(pki.caFile);
    const auto leaf = certOf(readAll(pki.certFile));
    const auto ca = certOf(caPem);
    ASSERT_TRUE(leaf && ca);
    const std::string hash = subjectHash(ca.get());

    TempDir files;
    const std::string f = files.path();
    writeFile(f + "/ca.pem", caPem);
    // Nearly 1 MB of another certificate, and more than 1 MiB of the CA.
    writeFile(f + "/other.pem", copies(readAll(pki.untrustedCert), 1000 * 1000 - 4096));
    writeFile(f + "/large.pem", copies(caPem, kTrustEntryLimit + 1));
    ASSERT_EQ(mkfifo((f + "/fifo").c_str(), 0600), 0);

    const std::vector<std::string> endless(2000, "other.pem");
    const struct {
        const char* what;
        std::vector<std::string> entries;  // .0, .1, ...: the file each links to
        std::chrono::milliseconds deadlineIn;
        int times;
        Lookups expected;
    } cases[] = {
        {"the CA", {"ca.pem"}, 10s, 1, {true, false, "", 1}},
        {"another CA first; verified twice", {"other.pem", "other.pem", "ca.pem"}, 10s, 2, {true, false, "", 1}},
        {"an entry over its limit first", {"large.pem", "ca.pem"}, 10s, 1,
         {true, false, "is larger than 1 MiB", 1}},
        {"a FIFO", {"fifo"}, 10s, 1, {false, false, "is not a regular file", 0}},
        {"the deadline passed", {"ca.pem"}, -1ms, 1, {false, true, "", 0}},
        {"entries without end", endless, 100ms, 1, {false, true, "", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (size_t i = 0; i < c.entries.size(); i++)
            fs::create_symlink(f + "/" + c.entries[i], dir.path() + "/" + hash + "." + std::to_string(i));
        const auto start = Clock::now();
        Lookups got = verifyWithDirectory(dir.path(), leaf.get(), start + c.deadlineIn, c.times);
        EXPECT_LT(Clock::now() - start, c.deadlineIn + 5s);
        EXPECT_EQ(got.verified, c.expected.verified);
        EXPECT_EQ(got.timedOut, c.expected.timedOut);
        // The refusal names the entry refused, the first of the hash.
        const std::string refusal = c.expected.refusal.empty() ? ""
                                    : "tls: \"" + dir.path() + "/" + hash + ".0\" in the trust directory that "
                                                                            "SSL_CERT_DIR names " + c.expected.refusal;
        EXPECT_EQ(got.refusal, refusal);
        EXPECT_EQ(got.kept, c.expected.kept);
    }
}

}  // namespace
}  // namespace nw::transport
