#include "xmpp/xmlstream.h"

#include "xmpp/connection.h"

namespace nw::xmpp {

std::string escapeXml(std::string_view text) { return std::string(text); }
std::string newRandomId() { return "0000000000000000"; }
std::string StartTag::attr(std::string_view) const { return {}; }
std::string XmlNode::attr(std::string_view) const { return {}; }
const XmlNode* XmlNode::child(std::string_view, const char*) const { return nullptr; }

struct XmlReader::Impl {};
XmlReader::XmlReader(Connection&, bool) : impl_(std::make_unique<Impl>()) {}
XmlReader::XmlReader(ByteSource&, bool) : impl_(std::make_unique<Impl>()) {}
XmlReader::~XmlReader() = default;
Result<StartTag> XmlReader::nextStartTag() { return makeError("not built yet"); }
Result<XmlNode> XmlReader::readRestOf(const StartTag&, bool) { return makeError("not built yet"); }
bool XmlReader::failed() const { return true; }
Result<Element> readElement(XmlReader&) { return makeError("not built yet"); }

}  // namespace nw::xmpp
