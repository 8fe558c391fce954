// The proxy tunnel's reply reading and judgement over any reply, cut into
// fuzzed reads: the first byte picks the read sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "transport/connection.h"
#include "transport/proxy.h"

namespace {

class ScriptedStream : public nw::transport::ByteStream {
public:
    ScriptedStream(const uint8_t* d, size_t n, uint8_t seed) : data_(d), size_(n), seed_(seed) {}
    nw::Result<nw::transport::Attempt> tryRead(char* buf, size_t len) override {
        if (pos_ >= size_) return nw::transport::kEndOfInput;
        seed_ = static_cast<uint8_t>(seed_ * 73 + 41);
        size_t n = std::min({len, size_ - pos_, static_cast<size_t>(seed_ % 97) + 1});
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return nw::transport::Attempt{n};
    }
    nw::Result<nw::transport::Attempt> tryWrite(const char*, size_t len) override { return nw::transport::Attempt{len}; }
    nw::Result<void> waitReadable(nw::Clock::time_point) override { return {}; }
    nw::Result<void> waitWritable(nw::Clock::time_point) override { return {}; }
    nw::Result<void> close() override { return {}; }
    bool isTls() const override { return false; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    nw::transport::Connection conn(std::make_unique<ScriptedStream>(data + 1, size - 1, data[0]));
    auto r = nw::transport::proxyTunnel(conn, "example.org:5222");
    (void)r;
    return 0;
}
