#include "xmpp/negotiation.h"

namespace nw::xmpp {

Result<void> negotiateStream(XmppSession&, const SessionOptions&) { return makeError("not built yet"); }
Result<std::string> decodeBase64(std::string_view) { return makeError("not built yet"); }
std::string encodeBase64(std::string_view in) { return std::string(in); }
std::string digestMd5Response(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, const std::string&, const std::string&) {
    return {};
}

}  // namespace nw::xmpp
