#include "xmpp/room.h"

#include <string_view>

#include "util/hex.h"
#include "util/text.h"
#include "xml/escape.h"
#include "xmpp/elements.h"
#include "xmpp/stanzas.h"
#include "xmpp/window.h"

namespace nw::xmpp {

namespace {

std::string_view barePart(std::string_view jid) { return jid.substr(0, jid.find('/')); }

bool sameBare(std::string_view a, std::string_view b) {
    a = barePart(a);
    b = barePart(b);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "<condition> (<text>)", "error" standing for a missing condition.
std::string conditionLine(const xml::XmlNode& stanza) {
    const xml::XmlNode* err = stanza.child("error");
    const ErrorParts parts = err ? errorParts(*err, kNsStanzas, ConditionChild::First) : ErrorParts{};
    std::string line = parts.condition.empty() ? std::string("error") : cutText(parts.condition);
    if (!parts.text.empty()) line += " (" + cutText(parts.text) + ")";
    return line;
}

// The next element that the session receives, pings answered on the way as
// the receive loop answers them, and elements it does not know passed over.
// A stream error or the end of the stream ends the room's steps.
Result<xml::XmlNode> nextElement(XmppSession& s, std::string_view what) {
    for (;;) {
        auto e = s.connection->deadline().worded(readElement(*s.reader), what);
        if (!e) {
            if (!e.error().timedOut() && !s.reader->failed()) continue;  // "unexpected XMPP message": read on
            return e;
        }
        if (e->name.is(kNsClient, "iq") && isPing(e->raw)) NW_TRY(answerPing(s, e->attr("from"), e->attr("id")));
        if (e->name.is(kNsStreams, "error")) {
            const ErrorParts parts = errorParts(*e, kNsStreamErrors, ConditionChild::First);
            return makeError(streamErrorLine(StreamError{parts.condition, parts.text}));
        }
        return e;
    }
}

Result<std::string> drawnId(const RandomSource& random) {
    NW_TRY_ASSIGN(const std::uint64_t drawn, random());
    return hexDigits(drawn, 16);
}

// What the room is, by its answer to disco#info: nothing when it is a room.
Result<void> askWhatItIs(XmppSession& s, const std::string& room, const RandomSource& random) {
    NW_TRY_ASSIGN(const std::string id, drawnId(random));
    s.connection->sendUnchecked("<iq type='get' to='" + xml::escapeXml(room) + "' id='" + id + "'><query xmlns='" +
                                kNsDiscoInfo + "'/></iq>");
    const std::string shown = "\"" + cutText(room) + "\"";
    for (;;) {
        NW_TRY_ASSIGN(const xml::XmlNode e, nextElement(s, "the room's answer to what it is"));
        if (!e.name.is(kNsClient, "iq") || e.attr("id") != id) continue;
        const std::string type = e.attr("type");
        if (type == "error") {
            // A room answers for itself; no room there, its service says so.
            // An account's server answers for it, and only to a contact.
            const xml::XmlNode* err = e.child("error");
            auto is = [&](const char* condition) { return err && err->child(condition, kNsStanzas); };
            if (is("item-not-found")) return makeError("the room " + shown + " does not exist");
            if (is("remote-server-not-found") || is("remote-server-timeout"))
                return makeError("the room " + shown + " cannot be reached: " + conditionLine(e));
            return makeError(shown + " is not a group chat room (its server answers " + conditionLine(e) + ")");
        }
        if (type != "result") continue;
        const xml::XmlNode* query = e.child("query", kNsDiscoInfo);
        std::string identity;
        bool conference = false;
        for (const auto& c : query ? query->children : std::vector<xml::XmlNode>{}) {
            if (!c.name.is(kNsDiscoInfo, "identity")) continue;
            conference = conference || c.attr("category") == "conference";
            if (identity.empty()) identity = cutText(c.attr("category")) + "/" + cutText(c.attr("type"));
        }
        const bool hasNode = barePart(room).find('@') != std::string_view::npos;
        if (conference && hasNode) return {};
        if (conference) return makeError(shown + " is a group chat service, not a room in it");
        return makeError(shown + " is not a group chat room (" +
                         (identity.empty() ? std::string("it names no identity") : "it is " + identity) + ")");
    }
}

std::string joinPresence(const std::string& occupant, const std::optional<std::string>& password) {
    std::string p = "<presence to='" + xml::escapeXml(occupant) + "'><x xmlns='" + kNsMuc +
                    "'><history maxstanzas='0'/>";
    if (password) p += "<password>" + xml::escapeXml(*password) + "</password>";
    return p + "</x></presence>";
}

// Whether a presence from the room is the run's own: status code 110.
bool isSelfPresence(const xml::XmlNode& presence) {
    const xml::XmlNode* x = presence.child("x", kNsMucUser);
    if (!x) return false;
    for (const auto& c : x->children) {
        if (c.name.is(kNsMucUser, "status") && c.attr("code") == "110") return true;
    }
    return false;
}

struct Joined {
    std::string occupant;  // when the room let the run in
    std::string refusal;   // when it did not: the condition and text
    bool taken = false;    // the nickname is another occupant's
};

Result<Joined> join(XmppSession& s, const std::string& room, const std::string& nick,
                    const std::optional<std::string>& password) {
    s.connection->sendUnchecked(joinPresence(room + "/" + nick, password));
    for (;;) {
        NW_TRY_ASSIGN(const xml::XmlNode e, nextElement(s, "the room to let the run in"));
        if (!e.name.is(kNsClient, "presence") || !sameBare(e.attr("from"), room)) continue;
        if (e.attr("type") == "error") {
            const xml::XmlNode* err = e.child("error");
            return Joined{{}, conditionLine(e), err && err->child("conflict", kNsStanzas)};
        }
        if (e.attr("type") != "unavailable" && isSelfPresence(e)) return Joined{e.attr("from"), {}, false};
    }
}

}  // namespace

Result<std::string> enterRoom(XmppSession& session, const RoomRequest& request, const Echo& echo,
                              const RandomSource& random) {
    auto tell = [&](const std::string& line) {
        if (echo) echo("room: " + line);
    };
    tell("asking " + request.room + " what it is");
    NW_TRY(askWhatItIs(session, request.room, random));
    std::string nick = request.nick;
    for (int attempt = 0;; ++attempt) {
        tell("joining " + request.room + " as " + nick);
        NW_TRY_ASSIGN(const Joined joined, join(session, request.room, nick, request.password));
        if (!joined.occupant.empty()) {
            tell("joined as " + joined.occupant);
            return joined.occupant;
        }
        if (!joined.taken || attempt > 0)
            return makeError("the room \"" + cutText(request.room) + "\" did not let the run in: " + joined.refusal);
        NW_TRY_ASSIGN(const std::uint64_t drawn, random());
        nick = request.nick + "-" + hexDigits(drawn & 0xffff, 4);
        tell("the nickname is taken");
    }
}

void leaveRoom(XmppSession& session, const std::string& occupant) {
    session.connection->sendUnchecked("<presence to='" + xml::escapeXml(occupant) + "' type='unavailable'/>");
}

bool sameOccupant(const std::string& from, const std::string& occupant) {
    const size_t a = from.find('/'), b = occupant.find('/');
    if (a == std::string::npos || b == std::string::npos) return false;
    return sameBare(from, occupant) && from.substr(a) == occupant.substr(b);
}

}  // namespace nw::xmpp
