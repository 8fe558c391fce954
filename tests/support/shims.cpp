// Preloaded into the program by tests, to provoke what a machine rarely does.
//
// getrandom(2) for 8 bytes, the size of every id the program draws, succeeds
// NW_GETRANDOM_SUCCEEDS times (0 when unset) and then fails with ENOSYS.
// Other sizes go to the real call. Without NW_GETRANDOM_SUCCEEDS it is not
// touched.
//
// getaddrinfo(3), when NW_ADDRESSES holds "ip:port,ip:port,...", resolves any
// name to those IPv4 addresses in that order, so that a test can list a silent
// address before a working one.
//
// socket(2), when NW_SNDBUF holds a number of bytes, gives every TCP socket
// that send buffer (which turns the kernel's growing of it off), so that a
// peer that stops reading holds up a write of a size a command line can take.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int flags) {
    static const char* setting = std::getenv("NW_GETRANDOM_SUCCEEDS");
    static std::atomic<long> left{setting ? std::atol(setting) : 0L};
    if (setting && len == 8 && left.fetch_sub(1) <= 0) {
        errno = ENOSYS;
        return -1;
    }
    return syscall(SYS_getrandom, buf, len, flags);
}

namespace {

// One block per entry, the address behind the addrinfo, as freeaddrinfo below frees it.
struct Entry {
    addrinfo ai;
    sockaddr_in sin;
};

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    const char* list = std::getenv("NW_ADDRESSES");
    if (list == nullptr) {
        using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
        static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
        return real(node, service, hints, res);
    }
    addrinfo* first = nullptr;
    addrinfo** tail = &first;
    std::string all = list;
    size_t start = 0;
    while (start < all.size()) {
        size_t comma = all.find(',', start);
        if (comma == std::string::npos) comma = all.size();
        const std::string item = all.substr(start, comma - start);
        start = comma + 1;
        const size_t colon = item.rfind(':');
        auto* e = static_cast<Entry*>(std::calloc(1, sizeof(Entry)));
        e->sin.sin_family = AF_INET;
        e->sin.sin_port = htons(static_cast<uint16_t>(std::atoi(item.c_str() + colon + 1)));
        inet_pton(AF_INET, item.substr(0, colon).c_str(), &e->sin.sin_addr);
        e->ai.ai_family = AF_INET;
        e->ai.ai_socktype = SOCK_STREAM;
        e->ai.ai_protocol = IPPROTO_TCP;
        e->ai.ai_addrlen = sizeof(sockaddr_in);
        e->ai.ai_addr = reinterpret_cast<sockaddr*>(&e->sin);
        *tail = &e->ai;
        tail = &e->ai.ai_next;
    }
    *res = first;
    return first ? 0 : EAI_NONAME;
}

extern "C" void freeaddrinfo(addrinfo* ai) {
    if (std::getenv("NW_ADDRESSES") == nullptr) {
        using Real = void (*)(addrinfo*);
        static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "freeaddrinfo"));
        real(ai);
        return;
    }
    while (ai) {
        addrinfo* next = ai->ai_next;
        std::free(ai);  // the Entry starts with its addrinfo
        ai = next;
    }
}

extern "C" int socket(int domain, int type, int protocol) {
    using Real = int (*)(int, int, int);
    static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "socket"));
    const int fd = real(domain, type, protocol);
    static const char* size = std::getenv("NW_SNDBUF");
    if (fd >= 0 && size && (domain == AF_INET || domain == AF_INET6) && (type & 0xf) == SOCK_STREAM) {
        const int bytes = std::atoi(size);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    return fd;
}
