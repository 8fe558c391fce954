// The stream features as the login reads them (the XML reader over the
// server's bytes, then featuresFrom), and the SCRAM form chosen from their
// mechanisms and channel-binding types: the choice is one the server offers,
// of the strongest hash that can be used, in its -PLUS form exactly when
// that form is offered with a type the server lists and the session can
// bind to (the first such of the session's), and with the flag "y" only for
// a server that shows no sign of channel binding.
//
// The first byte picks what the session can bind to (bits 0-1: how many of
// three types, bits 2-3: which comes first) and the sizes of the reads
// (bits 4-7). The rest is what the server sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xml/xmlstream.h"
#include "xmpp/elements.h"
#include "xmpp/negotiation.h"
#include "xmpp/scram.h"

namespace {

using nw::transport::ChannelBinding;
using nw::xmpp::ScramHash;

class ChoppedSource : public nw::xml::ByteSource {
public:
    ChoppedSource(std::string_view bytes, std::uint8_t seed) : bytes_(bytes), seed_(seed) {}
    nw::Result<size_t> read(char* buf, size_t len) override {
        seed_ = static_cast<std::uint8_t>(seed_ * 73 + 41);
        const std::size_t n = std::min({len, bytes_.size(), static_cast<std::size_t>(seed_ % 61) + 1});
        std::memcpy(buf, bytes_.data(), n);
        bytes_.remove_prefix(n);
        return n;
    }

private:
    std::string_view bytes_;
    std::uint8_t seed_;
};

struct Form {
    std::string name;
    ScramHash hash;
};
// Strongest first.
const Form kForms[] = {{"SCRAM-SHA-512", ScramHash::Sha512},
                       {"SCRAM-SHA-256", ScramHash::Sha256},
                       {"SCRAM-SHA-1", ScramHash::Sha1}};

bool has(const std::vector<std::string>& list, std::string_view item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

void checkChoice(const nw::xmpp::StreamFeatures& f, const std::vector<ChannelBinding>& session) {
    const auto choice = nw::xmpp::chooseScram(f.mechanisms, f.channelBindings, session);
    // The session's first type that the server lists.
    const ChannelBinding* bindable = nullptr;
    for (const auto& b : session) {
        if (f.channelBindings && has(*f.channelBindings, b.type)) {
            bindable = &b;
            break;
        }
    }
    const bool plusOffered = std::any_of(f.mechanisms.begin(), f.mechanisms.end(), [](const std::string& m) {
        return m.starts_with("SCRAM-") && m.ends_with("-PLUS");
    });
    // The first form, strongest first and -PLUS before the plain one, that can be used.
    std::optional<std::string> best;
    for (const Form& form : kForms) {
        if (bindable && has(f.mechanisms, form.name + "-PLUS")) best = form.name + "-PLUS";
        else if (has(f.mechanisms, form.name)) best = form.name;
        if (best) break;
    }
    if (choice.has_value() != best.has_value()) std::abort();
    if (!choice) return;
    if (choice->mechanism != *best) std::abort();
    const bool plus = choice->mechanism.ends_with("-PLUS");
    const std::string plain = plus ? choice->mechanism.substr(0, choice->mechanism.size() - 5) : choice->mechanism;
    if (std::none_of(std::begin(kForms), std::end(kForms),
                     [&](const Form& form) { return form.name == plain && form.hash == choice->hash; }))
        std::abort();
    const auto& b = choice->binding;
    switch (b.flag) {
        case 'p':
            if (!plus || !bindable || b.binding.type != bindable->type || b.binding.data != bindable->data)
                std::abort();
            break;
        case 'y':
            if (plus || session.empty() || f.channelBindings || plusOffered) std::abort();
            break;
        case 'n':
            if (plus || (!session.empty() && !f.channelBindings && !plusOffered)) std::abort();
            break;
        default:
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const ChannelBinding kTypes[] = {
        {"tls-exporter", "exporter data"}, {"tls-server-end-point", "end point data"}, {"tls-unique", "unique data"}};
    std::vector<ChannelBinding> session;
    for (int i = 0; i < (data[0] & 3); ++i) session.push_back(kTypes[(i + (data[0] >> 2 & 3)) % 3]);

    ChoppedSource source(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                         static_cast<std::uint8_t>(data[0] >> 4));
    nw::xml::XmlReader reader(source, nullptr);
    // Every features element, wherever it stands: the stream header and any
    // other element are passed over, their children read next.
    for (int i = 0; i < 1000 && !reader.failed(); ++i) {
        const auto tag = reader.nextStartTag();
        if (!tag || !tag->name.is(nw::xmpp::kNsStreams, "features")) continue;
        const auto features = reader.readRestOf(*tag);
        if (features) checkChoice(nw::xmpp::featuresFrom(*features), session);
    }
    return 0;
}
