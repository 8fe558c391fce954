// exit_while_loading [MICROSECONDS]: starts the TLS set-up, which reads the
// trust store that SSL_CERT_FILE names on its helper thread, waits the time
// given, and returns from main, as the unit tests, benchmarks and fuzzers end:
// the helper may still be reading then. The process must end with status 0
// and say nothing. An OpenSSL cleaned up under the helper can crash it; the
// check registered first (and so run last) tells of a clean-up that did not.
//
// exit_while_loading --set-up-time: prints how many microseconds the whole
// set-up takes in this build, from the start of the program's part.
#include <openssl/crypto.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "transport/tls_context.h"

namespace {

void checkLibraryKept() {
    // A library that was cleaned up cannot be initialised again.
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
        std::fputs("OpenSSL was cleaned up at exit\n", stderr);
        _exit(3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::atexit(checkLibraryKept);
    const auto start = std::chrono::steady_clock::now();
    nw::transport::prepareTls(true);
    if (argc > 1 && std::strcmp(argv[1], "--set-up-time") == 0) {
        if (!nw::transport::awaitTls(std::chrono::steady_clock::time_point::max())) return 1;
        const auto took = std::chrono::steady_clock::now() - start;
        std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        return 0;
    }
    if (argc > 1) std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[1])));
    return 0;
}
