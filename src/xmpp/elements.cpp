#include "xmpp/elements.h"

#include <utility>
#include <variant>

#include "util/text.h"

namespace nw::xmpp {

namespace {

// An IQ keeps its content as received: a ping is told by its exact bytes.
constexpr xml::WantedElement kKnown[] = {
    {kNsClient, "message"},     {kNsClient, "presence"},     {kNsClient, "iq", true},
    {kNsClient, "error"},       {kNsStreams, "features"},    {kNsStreams, "error"},
    {kNsTls, "starttls"},       {kNsTls, "proceed"},         {kNsTls, "failure"},
    {kNsSasl, "mechanisms"},    {kNsSasl, "challenge"},      {kNsSasl, "response"},
    {kNsSasl, "abort"},         {kNsSasl, "success"},        {kNsSasl, "failure"},
    {kNsBind, "bind"},
};

}  // namespace

Result<xml::XmlNode> readElement(xml::XmlReader& reader) {
    auto next = reader.nextElement(kKnown);
    if (!next) return std::move(next).error();
    if (const auto* other = std::get_if<xml::UnwantedElement>(&*next)) {
        return makeError("unexpected XMPP message " + cutText(other->name.ns) + " <" + cutText(other->name.local) +
                         "/>");
    }
    return std::get<xml::XmlNode>(std::move(*next));
}

ErrorParts errorParts(const xml::XmlNode& error, const char* ns, ConditionChild which) {
    ErrorParts parts;
    for (const auto& c : error.children) {
        if ((ns != nullptr && c.name.ns != ns) || c.name.local == "text") continue;
        parts.condition = c.name.local;
        if (which == ConditionChild::First) break;
    }
    parts.text = error.childText("text", ns);
    return parts;
}

}  // namespace nw::xmpp
