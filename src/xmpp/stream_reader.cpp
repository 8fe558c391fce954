#include "xmpp/stream_reader.h"

namespace nw::xmpp {

namespace {

class ConnectionSource final : public xml::ByteSource {
public:
    explicit ConnectionSource(transport::Connection& conn) : conn_(conn) {}
    Result<size_t> read(char* buf, size_t len) override { return conn_.read(buf, len); }

private:
    transport::Connection& conn_;
};

}  // namespace

std::unique_ptr<xml::XmlReader> streamReader(transport::Connection& conn, Echo echo) {
    return std::make_unique<xml::XmlReader>(std::make_unique<ConnectionSource>(conn), std::move(echo));
}

}  // namespace nw::xmpp
