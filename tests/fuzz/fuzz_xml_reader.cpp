// The reader and the element table over a fuzzed server byte stream cut into
// fuzzed reads. The first byte picks the read sizes, how the input ends and
// how it is read (readElement, or nextStartTag and readRestOf). The second,
// when its two low bits are set, has a unit of the input repeated past the
// size limit (or, by the third byte's high bit, far past it): the unit of
// (second byte >> 2) + 1 bytes that stands before the input's last (third
// byte & 0x7F) bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xml/xmlstream.h"
#include "xmpp/elements.h"

// The heap in use, where a sanitizer's allocator counts it.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

size_t heapInUse() { return __sanitizer_get_current_allocated_bytes ? __sanitizer_get_current_allocated_bytes() : 0; }

class ChoppedSource : public nw::xml::ByteSource {
public:
    // Serves data, but with its `unit` bytes before the last `suffix` ones
    // repeated until `total` bytes have gone before that suffix.
    ChoppedSource(const uint8_t* d, size_t n, uint8_t seed, size_t unit, size_t suffix, size_t total)
        : data_(d), seed_(seed), suffix_(std::min(suffix, n)), head_(n - suffix_), unit_(std::min(unit, head_)),
          body_(unit_ > 0 ? std::max(total, head_) : head_), heapBefore_(heapInUse()) {}

    nw::Result<size_t> read(char* buf, size_t len) override {
        heapPeak = std::max(heapPeak, heapInUse() - std::min(heapInUse(), heapBefore_));
        if (served >= body_ + suffix_) {
            if (seed_ & 0x80) return nw::makeError("read tcp: connection reset by peer");
            return size_t{0};
        }
        seed_ = static_cast<uint8_t>(seed_ * 73 + 41);
        const size_t most = static_cast<size_t>(seed_ % 61) * (body_ > head_ ? 67 : 1) + 1;
        const size_t n = std::min({len, body_ + suffix_ - served, most});
        for (size_t i = 0; i < n; ++i, ++served) buf[i] = static_cast<char>(data_[indexOf(served)]);
        return n;
    }

    size_t served = 0;
    size_t heapPeak = 0;

private:
    size_t indexOf(size_t at) const {
        if (at < head_) return at;
        if (at < body_) return head_ - unit_ + (at - head_) % unit_;
        return head_ + (at - body_);
    }

    const uint8_t* data_;
    uint8_t seed_;
    size_t suffix_, head_, unit_, body_;
    size_t heapBefore_;
};

// What an element keeps of its bytes, at the least, and how deep it nests.
void measure(const nw::xml::XmlNode& n, int level, size_t& text, int& depth) {
    text += n.text.size();
    depth = std::max(depth, level);
    for (const auto& c : n.children) measure(c, level + 1, text, depth);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const bool byTag = data[0] & 0x40;
    const bool repeat = (data[1] & 3) == 3;
    const size_t total = !repeat ? 0 : (data[2] & 0x80) ? 9u << 20 : nw::xml::kMaxElementBytes + (64u << 10);
    ChoppedSource src(data + 3, size - 3, data[0], repeat ? data[1] / 4 + 1 : 0, data[2] & 0x7F, total);
    nw::xml::XmlReader reader(src, nullptr);
    for (int i = 0; i < 10000 && !reader.failed(); i++) {
        nw::Result<nw::xml::XmlNode> el = nw::makeError("");
        if (byTag) {
            auto tag = reader.nextStartTag();
            if (!tag) continue;
            // The stream header is passed over, and so are some others: their
            // children come next.
            if (i == 0 || ((data[1] >> (i % 7 + 1)) & 1)) continue;
            el = reader.readRestOf(*tag, true);
        } else {
            el = nw::xmpp::readElement(reader);
        }
        if (!el) continue;
        // An element handed out whole is within the limits.
        size_t text = 0;
        int depth = 0;
        measure(*el, 1, text, depth);
        if (text > nw::xml::kMaxElementBytes || el->raw.size() > nw::xml::kMaxElementBytes) std::abort();
        if (depth > nw::xml::kMaxDepth) std::abort();
    }
    if (reader.failed()) {
        // A lasting failure repeats with the same text, and nothing more is read.
        const size_t served = src.served;
        auto first = nw::xmpp::readElement(reader);
        auto again = reader.nextStartTag();
        if (first || again || again.error().text != first.error().text || src.served != served) std::abort();
    }
    // Whatever came in, the reader never held much.
    if (src.heapPeak > 8 * nw::xml::kMaxElementBytes) std::abort();
    return 0;
}
