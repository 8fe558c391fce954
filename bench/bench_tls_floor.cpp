// The floor under an alert's latency: a bare TCP connect plus TLS handshake
// (with certificate verification) to a server, timed N times.
//   bench_tls_floor PORT [NAME] [N]   (trust from SSL_CERT_FILE)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

// Prints the median, the fastest and the slowest round in milliseconds. The first failed connect
// or handshake ends the run with status 1 and no figures.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT [NAME] [N]\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    const char* name = argc > 2 ? argv[2] : "localhost";
    int n = argc > 3 ? std::atoi(argv[3]) : 20;
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
        auto t0 = std::chrono::steady_clock::now();
        // A new context each round leaves no earlier session to resume, so every handshake is a
        // full one; loading the trust store falls inside the timed part too.
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Keeps small handshake writes from being held back until earlier data is acknowledged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        // The connection goes to loopback whatever NAME says; NAME serves for SNI and the
        // certificate check.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            return 1;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, name);
        // Must be set before SSL_connect: with SSL_VERIFY_PEER, a certificate for another name
        // then fails the handshake.
        SSL_set1_host(ssl, name);
        if (SSL_connect(ssl) != 1) {
            std::fprintf(stderr, "handshake failed\n");
            return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        SSL_free(ssl);
        close(fd);
        SSL_CTX_free(ctx);
    }
    std::sort(ms.begin(), ms.end());
    // With 20 rounds this takes index 10, the upper of the two middle values.
    std::printf("%.2f %.2f %.2f\n", ms[ms.size() / 2], ms.front(), ms.back());
    return 0;
}
