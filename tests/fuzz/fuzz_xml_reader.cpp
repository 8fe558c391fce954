// The reader and the element table over a fuzzed server byte stream cut into
// fuzzed reads: the first byte picks the read sizes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "xmpp/xmlstream.h"

namespace {

class ChoppedSource : public nw::xmpp::ByteSource {
public:
    ChoppedSource(const uint8_t* d, size_t n, uint8_t seed) : data_(d), size_(n), seed_(seed) {}
    nw::Result<size_t> read(char* buf, size_t len) override {
        if (pos_ >= size_) {
            if (seed_ & 0x80) return nw::makeError("read tcp: connection reset by peer");
            return size_t{0};
        }
        seed_ = static_cast<uint8_t>(seed_ * 73 + 41);
        size_t n = std::min({len, size_ - pos_, static_cast<size_t>(seed_ % 61) + 1});
        std::memcpy(buf, data_ + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    uint8_t seed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ChoppedSource src(data + 1, size - 1, data[0]);
    nw::xmpp::XmlReader reader(src, nullptr);
    std::string first;
    for (int i = 0; i < 10000; i++) {
        auto el = nw::xmpp::readElement(reader);
        if (!el && reader.failed()) {
            if (first.empty()) first = el.errorText();
            // A lasting failure repeats with the same text.
            auto again = nw::xmpp::readElement(reader);
            if (again || again.errorText() != first) __builtin_trap();
            break;
        }
    }
    return 0;
}
