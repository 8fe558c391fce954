// What the tests of the XML reader share: a reader over a scripted
// connection, a server's stream header, and one line per element of what the
// session takes from it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "support.h"
#include "transport/connection.h"
#include "xml/xmlstream.h"
#include "xmpp/elements.h"
#include "xmpp/negotiation.h"
#include "xmpp/stanzas.h"

namespace nwtest {

// A reader over a connection whose stream plays `chunks`, one per read and
// cut to the reader's buffer, as the session reads. A read after the last
// chunk meets the end of input (End), fails with `failText` (Fail), or is a
// fault of the reader (Forbidden): it waited for bytes that its answer did not
// need, which a server that waits for our reply never sends.
class ScriptedReader {
public:
    enum class After { End, Fail, Forbidden };

    explicit ScriptedReader(std::vector<std::string> chunks, After after = After::End, std::string failText = {},
                            nw::Echo echo = {})
        : stream_(playing(std::move(chunks), after == After::Fail ? std::move(failText) : std::string())),
          conn_(std::unique_ptr<nw::transport::ByteStream>(stream_)),
          source_(conn_),
          after_(after),
          reader(source_, std::move(echo)) {}
    ~ScriptedReader() {
        if (after_ == After::Forbidden) {
            EXPECT_EQ(stream_->readsAtEnd, 0) << "read after the last scripted chunk";
        }
    }
    ScriptedReader(const ScriptedReader&) = delete;
    ScriptedReader& operator=(const ScriptedReader&) = delete;

    // Every read the reader made, the ones at the end included.
    int reads() const { return stream_->reads + stream_->readsAtEnd; }
    int readsAtEnd() const { return stream_->readsAtEnd; }

private:
    static ScriptedStream* playing(std::vector<std::string> chunks, std::string failAtEnd) {
        auto* s = new ScriptedStream;
        s->chunks.assign(std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
        s->failAtEnd = std::move(failAtEnd);
        return s;
    }

    ScriptedStream* stream_;  // owned by conn_
    nw::transport::Connection conn_;
    // The connection's reads as the reader's bytes, as the session gives them.
    struct Source : nw::xml::ByteSource {
        explicit Source(nw::transport::Connection& c) : conn(c) {}
        nw::Result<size_t> read(char* buf, size_t len) override { return conn.read(buf, len); }
        nw::transport::Connection& conn;
    } source_;
    After after_;

public:
    nw::xml::XmlReader reader;  // made last, over conn_
};

inline const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.com' version='1.0' xml:lang='en'>";

inline std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
}

// One line per element: its name and what the login or the receive loop
// takes from it; for the elements that neither looks into, their text and
// their children.
inline std::string describe(const nw::xml::XmlNode& e) {
    using namespace nw::xmpp;
    using namespace nw::xml;
    std::ostringstream o;
    o << e.name.ns << " " << e.name.local << ": ";
    if (e.name.is(kNsStreams, "features")) {
        const StreamFeatures f = featuresFrom(e);
        o << "features tls=" << f.starttlsOffered << " mechs=[" << join(f.mechanisms) << "]";
        return o.str();
    }
    if (e.name.is(kNsSasl, "failure")) {
        const ErrorParts f = errorParts(e, nullptr, ConditionChild::Last);
        o << "failure [" << f.condition << "] [" << f.text << "]";
        return o.str();
    }
    auto in = incomingFrom(XmlNode(e));
    if (!in) {
        std::vector<std::string> children;
        for (const auto& c : e.children) children.push_back(c.name.local + "=" + c.text);
        o << "text [" << e.text << "] children [" << join(children) << "]";
        return o.str();
    }
    if (auto* m = std::get_if<IncomingMessage>(&*in)) {
        o << "message from=[" << e.attr("from") << "] type=[" << m->type << "] id=[" << m->id << "] body=["
          << e.childText("body") << "] subject=[" << e.childText("subject") << "] thread=[" << e.childText("thread")
          << "] error=[" << m->errorCondition << "] [" << m->errorText << "]";
    } else if (std::holds_alternative<IncomingPresence>(*in)) {
        o << "presence from=[" << e.attr("from") << "] to=[" << e.attr("to") << "] type=[" << e.attr("type")
          << "] show=[" << e.childText("show") << "] status=[" << e.childText("status") << "]";
    } else if (auto* q = std::get_if<IncomingIq>(&*in)) {
        o << "iq id=[" << q->id << "] from=[" << q->from << "] to=[" << e.attr("to") << "] type=[" << e.attr("type")
          << "] payload=[" << q->payload << "]";
    } else if (auto* se = std::get_if<StreamError>(&*in)) {
        o << "stream error [" << se->condition << "] [" << se->text << "]";
    }
    return o.str();
}

inline std::string describe(const nw::Result<nw::xml::XmlNode>& r) {
    return r ? describe(*r) : "error: " + r.error().text;
}

}  // namespace nwtest
