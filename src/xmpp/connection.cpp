#include "xmpp/connection.h"

namespace nw::xmpp {

Connection::Connection(std::unique_ptr<ByteStream> stream) : stream_(std::move(stream)) {}
Connection::~Connection() = default;
Result<size_t> Connection::read(char*, size_t) { return makeError("not built yet"); }
Result<size_t> Connection::write(std::string_view) { return makeError("not built yet"); }
void Connection::setDeadline(Clock::time_point d, std::chrono::milliseconds l) { deadline_ = d; limit_ = l; }
void Connection::setWaitingFor(std::string what) { waitingFor_ = std::move(what); }
Result<void> Connection::startTls(const std::string&) { return makeError("not built yet"); }
Result<void> Connection::close() { return {}; }
bool Connection::isTls() const { return stream_ && stream_->isTls(); }
Error Connection::timeoutError() const { return makeError("timed out waiting for " + waitingFor_); }

}  // namespace nw::xmpp
