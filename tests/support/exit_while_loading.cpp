// exit_while_loading [MICROSECONDS]: starts the TLS set-up, which reads the
// trust store that SSL_CERT_FILE names on its helper thread, waits the time
// given, and returns from main, as the unit tests, benchmarks and fuzzers end:
// the helper may still be reading then. The process must end with status 0
// and say nothing. An OpenSSL cleaned up under the helper can crash it; the
// check registered first (and so run last) tells of a clean-up that did not.
#include <openssl/crypto.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    nw::transport::prepareTls(true);
    if (argc > 1) std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[1])));
    return 0;
}
