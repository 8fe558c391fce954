// The SRV answer reader over any message, and the order of the targets with
// draws taken from the input: what the reader keeps are host names with a
// port, what it drops are not host names, and the order is a permutation of
// the targets by priority. Besides the targets of the answer, the order is
// fed a list made from the input's first bytes, four to a target, with the
// ties and the weights of 0 that a real answer seldom has.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "transport/srv.h"

namespace {

using nw::transport::SrvAnswer;
using nw::transport::SrvTarget;

// A host name as RFC 1035 and RFC 1123 have it, read one byte at a time:
// labels of letters, digits and hyphens, 1 to 63 bytes, no hyphen at either
// end of one, 253 bytes in all at the most.
bool hostName(std::string_view name) {
    if (name.size() > 253) return false;
    std::size_t label = 0;  // bytes of the label so far
    char last = '.';
    for (char c : name) {
        const bool ldh = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        if (c == '.') {
            if (label == 0 || last == '-') return false;
            label = 0;
        } else if (!ldh || (label == 0 && c == '-') || ++label > 63) {
            return false;
        }
        last = c;
    }
    return label > 0 && last != '-';
}

auto fields(const SrvTarget& t) { return std::tie(t.priority, t.weight, t.port, t.host); }

// `ordered` holds the targets of `given`, each once, priorities non-decreasing.
void checkOrder(std::vector<SrvTarget> given, const std::vector<SrvTarget>& ordered) {
    if (ordered.size() != given.size()) std::abort();
    for (std::size_t i = 1; i < ordered.size(); ++i)
        if (ordered[i].priority < ordered[i - 1].priority) std::abort();
    std::vector<SrvTarget> sorted = ordered;
    const auto less = [](const SrvTarget& a, const SrvTarget& b) { return fields(a) < fields(b); };
    std::sort(given.begin(), given.end(), less);
    std::sort(sorted.begin(), sorted.end(), less);
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (fields(sorted[i]) != fields(given[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const SrvAnswer a = nw::transport::parseSrvAnswer(data, static_cast<int>(size));
    if (a.kind == SrvAnswer::Kind::Failed) {
        if (a.failure.empty() || !a.targets.empty() || !a.dropped.empty()) std::abort();
    } else if (!a.failure.empty() || (a.kind == SrvAnswer::Kind::Targets) == a.targets.empty()) {
        std::abort();
    }
    for (const SrvTarget& t : a.targets)
        if (!hostName(t.host) || t.port == 0) std::abort();
    for (const std::string& name : a.dropped)
        if (hostName(name) || name.empty()) std::abort();
    // No more targets than the message has answers.
    const std::size_t answers = size >= 12 ? (std::size_t{data[6]} << 8 | data[7]) : 0;
    if (a.targets.size() + a.dropped.size() > answers) std::abort();

    // Draws from the input's bytes, two at a time from its end, over and over.
    std::size_t at = 0;
    const nw::transport::SrvDraw draw = [&](std::uint32_t bound) -> nw::Result<std::uint32_t> {
        if (size == 0) return std::uint32_t{0};
        const std::uint32_t value = std::uint32_t{data[size - 1 - at % size]} << 8 | data[size - 1 - (at + 1) % size];
        at += 2;
        return static_cast<std::uint32_t>(value % (std::uint64_t{bound} + 1));
    };
    checkOrder(a.targets, nw::transport::orderSrvTargets(a.targets, draw).value());

    std::vector<SrvTarget> made;
    for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(size, 256); i += 4) {
        const std::uint8_t w = data[i + 3];
        made.push_back({"h" + std::to_string(data[i] % 8), data[i + 1], static_cast<std::uint16_t>(data[i + 2] % 3),
                        static_cast<std::uint16_t>(w & 0x80 ? w * 257 : w & 7)});
    }
    checkOrder(made, nw::transport::orderSrvTargets(made, draw).value());
    return 0;
}
