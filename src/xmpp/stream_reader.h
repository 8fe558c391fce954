// The XML reader of one stream, over the session's connection: the reader
// knows bytes only, and this hands it the connection's.
#pragma once

#include <memory>

#include "transport/connection.h"
#include "util/echo.h"
#include "xml/xmlstream.h"

namespace nw::xmpp {

// A reader of what `conn` receives from now on, every block also to `echo` when it is set.
std::unique_ptr<xml::XmlReader> streamReader(transport::Connection& conn, Echo echo);

}  // namespace nw::xmpp
