"""A receiving XMPP client: logs in and prints every chat message it gets as
one JSON line on standard output ({"event": "ready"} once it is online).

With --join ROOM@SERVICE/NICK (repeatable) it enters those group chat rooms
after logging in; "ready" then comes once each room has answered the join
(with the client's own presence or an error). In the rooms it has entered or
tried, it reports:
  {"event": "groupchat", "room", "from", "nick", "body", "id", "origin_id",
   "stanza_id", "delay"}  a groupchat message with a body ("delay": the
                          XEP-0203 stamp of history the room replays, else
                          null; ids that the stanza lacks are null);
  {"event": "subject", "room", "from", "subject"}  a subject without a body;
  {"event": "groupchat_error", "room", "from", "id", "error", "error_type",
   "text"}  a message error from a room;
  {"event": "muc_presence", "room", "from", "nick", "type", "codes",
   "role", "affiliation", "jid", "error", "error_type", "text"}
      every presence from a room: occupants joining and leaving, the
      client's own (status code 110), refusals (type "error").

With --commands it also takes one JSON object a line on standard input:
{"send": {"to": J, "body": B}} sends a chat message, {"ping": J} an XMPP
ping, answered by {"event": "pong", "from": J} or {"event": "no_pong", ...}.
For rooms:
  {"join": {"room": R, "nick": N, "password": P}}   enters (or tries) R
  {"leave": R}                                       leaves R
  {"groupchat": {"room": R, "body": B, "id": I, "origin_id": O}}
      posts to R; a missing id or origin_id is left out of the stanza
and, answered by {"event": "done", "ref": REF, ...} with "error" set when
the server refused:
  {"ref": REF, "create": {"room": R, "nick": N, "config": {VAR: VALUE},
                          "if_offered": {VAR: VALUE},
                          "affiliations": {JID: AFFILIATION}}}
      enters R, submits the XEP-0045 configuration form with the given
      fields (FORM_TYPE muc#roomconfig; VALUE true/false, a string or a
      number), sets the affiliations and leaves; the answer lists the
      fields the server's form offered ("offered") and whether the room was
      new ("created"). A field of "config" that the form does not offer is
      refused before anything is submitted; those of "if_offered" are set
      where the form has them.
  {"ref": REF, "affiliation": {"room": R, "jid": J, "affiliation": A}}
  {"ref": REF, "items": JID}   disco#items: "items" [jid, ...]
  {"ref": REF, "info": JID}    disco#info: "identities" [[category, type]],
                               "features" [...]

--trace FILE appends every byte the server sends, and every byte sent to
it, to FILE as it goes, each chunk under a line "== recv" or "== send"."""

import argparse
import asyncio
import inspect
import json
import os
import ssl
import sys
import time
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.exceptions import IqError
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

MUC = "http://jabber.org/protocol/muc"
MUC_USER = MUC + "#user"
ROOMCONFIG = MUC + "#roomconfig"
DATA = "jabber:x:data"
SID = "urn:xmpp:sid:0"
DELAY = "urn:xmpp:delay"
STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas"
CLIENT = "jabber:client"
DISCO_ITEMS = "http://jabber.org/protocol/disco#items"
DISCO_INFO = "http://jabber.org/protocol/disco#info"
# How long a room or the server may take to answer one request.
ANSWER_TIMEOUT = 60


def emit(**ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


# The SCRAM forms this client's library can complete. It takes a -PLUS form
# whenever the server offers one, but on TLS 1.3 it can bind only where
# Python's ssl module computes tls-exporter; elsewhere it would send an unbound
# header under a bound name, which servers refuse.
PLAIN_FORMS = ["SCRAM-SHA-512", "SCRAM-SHA-256", "SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"]
MECHANISMS = None if "tls-exporter" in ssl.CHANNEL_BINDING_TYPES else PLAIN_FORMS


def stanza_error(xml):
    """(condition, type, text) of the <error/> child of a stanza's XML."""
    err = xml.find("{%s}error" % CLIENT)
    if err is None:
        return None, None, None
    condition = next((c.tag.split("}", 1)[1] for c in err if c.tag.startswith("{%s}" % STANZAS)
                      and not c.tag.endswith("}text")), None)
    text = err.find("{%s}text" % STANZAS)
    return condition, err.get("type"), None if text is None else text.text


def bare(jid):
    return jid.split("/", 1)[0]


def nick_of(jid):
    return jid.split("/", 1)[1] if "/" in jid else None


class RoomError(Exception):
    pass


class Recipient(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca, commands=False, joins=()):
        super().__init__(jid, password, plugin_config={"feature_mechanisms": {"use_mechs": MECHANISMS}})
        ctx = ssl.create_default_context(cafile=ca)
        self.ssl_context = ctx
        self.commands = commands
        self.joins = list(joins)
        self.pending = b""
        # Rooms entered or tried (bare JIDs); the joins and leaves waiting
        # for the room's answer (bare JID: future of the answering presence
        # event).
        self.rooms = set()
        self.nicks = {}  # bare JID: the nick the room gave us
        self.joining = {}
        self.leaving = {}
        self.register_plugin("xep_0199")
        self.register_plugin("xep_0004")
        self.register_plugin("xep_0045")
        self.add_event_handler("session_start", self.started)
        self.add_event_handler("message", self.message)
        self.add_event_handler("failed_auth", lambda *_: (emit(event="failed_auth"), sys.exit(3)))
        # The room's stanzas are read here from their XML, whatever the
        # library's MUC plugin makes of them.
        self.register_handler(Callback("room presence", MatchXPath("{%s}presence" % CLIENT), self.presence))
        self.register_handler(Callback("room message", MatchXPath("{%s}message" % CLIENT), self.room_message))

    def trace(self, path):
        out = open(path, "ab")
        received, sent = self.data_received, self.send_raw

        def on_received(data):
            out.write(b"\n== recv\n" + data)
            out.flush()
            received(data)

        def on_send(data):
            out.write(b"\n== send\n" + (data.encode() if isinstance(data, str) else data))
            out.flush()
            sent(data)

        self.data_received = on_received
        self.send_raw = on_send

    async def started(self, _event):
        self.send_presence()
        await self.get_roster()
        for room_nick in self.joins:
            # Without an answer in time, "ready" still comes: the missing
            # self-presence tells.
            await self.join(bare(room_nick), nick_of(room_nick) or self.boundjid.user, quiet=True)
        if self.commands:
            self.loop.add_reader(sys.stdin.fileno(), self.command)
        emit(event="ready")

    def command(self, *_):
        # Read from the descriptor itself: a buffered reader would keep
        # lines that came together hidden from the next readiness.
        data = os.read(sys.stdin.fileno(), 65536)
        if not data:
            self.loop.remove_reader(sys.stdin.fileno())
            return
        self.pending += data
        while b"\n" in self.pending:
            line, self.pending = self.pending.split(b"\n", 1)
            cmd = json.loads(line)
            if "send" in cmd:
                self.send_message(mto=cmd["send"]["to"], mbody=cmd["send"]["body"], mtype="chat")
            if "ping" in cmd:
                self.loop.create_task(self.ping(cmd["ping"]))
            if "join" in cmd:
                j = cmd["join"]
                self.loop.create_task(self.join(j["room"], j["nick"], j.get("password"), quiet=True))
            if "leave" in cmd:
                self.loop.create_task(self.leave(cmd["leave"], quiet=True))
            if "groupchat" in cmd:
                self.say(**cmd["groupchat"])
            for name in ("create", "affiliation", "items", "info"):
                if name in cmd:
                    self.loop.create_task(self.answer(cmd.get("ref"), getattr(self, "do_" + name), cmd[name]))

    async def ping(self, jid):
        try:
            await self["xep_0199"].ping(jid, timeout=10)
            emit(event="pong", **{"from": jid})
        except Exception as e:  # an error reply or no reply: the peer is gone
            emit(event="no_pong", why=repr(e), **{"from": jid})

    def message(self, msg):
        if bare(str(msg["from"])) in self.rooms and msg["type"] in ("groupchat", "error"):
            return  # reported by room_message
        emit(event="message", t=time.time(), type=msg["type"], body=msg["body"], id=msg["id"], **{"from": str(msg["from"])})

    # Rooms

    def room_message(self, msg):
        sender = msg.xml.get("from", "")
        room = bare(sender)
        if room not in self.rooms:
            return
        x = msg.xml
        kind = x.get("type", "normal")
        body = x.find("{%s}body" % CLIENT)
        if kind == "error":
            condition, etype, text = stanza_error(x)
            emit(event="groupchat_error", room=room, id=x.get("id"), error=condition, error_type=etype,
                 text=text, **{"from": sender})
        elif kind == "groupchat" and body is not None:
            origin = x.find("{%s}origin-id" % SID)
            stanza_ids = [s for s in x.findall("{%s}stanza-id" % SID) if s.get("by") == room]
            delay = x.find("{%s}delay" % DELAY)
            emit(event="groupchat", t=time.time(), room=room, nick=nick_of(sender), body=body.text or "",
                 id=x.get("id"), origin_id=None if origin is None else origin.get("id"),
                 stanza_id=stanza_ids[0].get("id") if stanza_ids else None,
                 delay=None if delay is None else delay.get("stamp"), **{"from": sender})
        elif kind == "groupchat" and x.find("{%s}subject" % CLIENT) is not None:
            emit(event="subject", room=room, subject=x.find("{%s}subject" % CLIENT).text or "", **{"from": sender})

    def presence(self, pres):
        sender = pres.xml.get("from", "")
        room = bare(sender)
        if room not in self.rooms:
            return
        x = pres.xml.find("{%s}x" % MUC_USER)
        item = None if x is None else x.find("{%s}item" % MUC_USER)
        codes = [] if x is None else sorted(int(s.get("code")) for s in x.findall("{%s}status" % MUC_USER))
        condition, etype, text = stanza_error(pres.xml)
        ev = dict(event="muc_presence", room=room, nick=nick_of(sender), type=pres.xml.get("type", "available"),
                  codes=codes, role=None if item is None else item.get("role"),
                  affiliation=None if item is None else item.get("affiliation"),
                  jid=None if item is None else item.get("jid"),
                  error=condition, error_type=etype, text=text, **{"from": sender})
        emit(**ev)
        ours = ev["type"] == "error" or (110 in codes and 303 not in codes)
        if 110 in codes and ev["type"] != "unavailable":
            self.nicks[room] = ev["nick"]
        waiting = self.leaving if ev["type"] == "unavailable" else self.joining
        if ours and room in waiting and not waiting[room].done():
            waiting[room].set_result(ev)

    async def join(self, room, nick, password=None, quiet=False):
        """Enters room as nick: the room's answer (the own presence or the
        error), as a muc_presence event."""
        self.rooms.add(room)
        self.joining[room] = self.loop.create_future()
        pres = self.make_presence(pto="%s/%s" % (room, nick))
        x = ET.SubElement(pres.xml, "{%s}x" % MUC)
        ET.SubElement(x, "{%s}history" % MUC, maxstanzas="0")
        if password is not None:
            ET.SubElement(x, "{%s}password" % MUC).text = password
        pres.send()
        try:
            return await asyncio.wait_for(self.joining[room], ANSWER_TIMEOUT)
        except asyncio.TimeoutError:
            if not quiet:
                raise
        finally:
            self.joining.pop(room, None)

    async def leave(self, room, quiet=False):
        self.leaving[room] = self.loop.create_future()
        nick = self.nicks.pop(room, self.boundjid.user)
        self.make_presence(pto=room + "/" + nick, ptype="unavailable").send()
        try:
            return await asyncio.wait_for(self.leaving[room], ANSWER_TIMEOUT)
        except asyncio.TimeoutError:
            if not quiet:
                raise
        finally:
            self.leaving.pop(room, None)

    def say(self, room, body, id=None, origin_id=None):
        msg = self.make_message(mto=room, mbody=body, mtype="groupchat")
        # The ids are written into the XML here, so that the library does
        # not tie one to the other.
        msg.xml.attrib.pop("id", None)
        for old in msg.xml.findall("{%s}origin-id" % SID):
            msg.xml.remove(old)
        if id is not None:
            msg.xml.set("id", id)
        if origin_id is not None:
            ET.SubElement(msg.xml, "{%s}origin-id" % SID, id=origin_id)
        msg.send()

    async def answer(self, ref, action, arg):
        try:
            emit(event="done", ref=ref, error=None, **(await action(arg)))
        except IqError as e:
            condition, etype, text = stanza_error(e.iq.xml)
            emit(event="done", ref=ref, error=condition, error_type=etype, text=text)
        except Exception as e:  # told, not raised: the harness waits for an answer
            emit(event="done", ref=ref, error=repr(e))

    async def do_create(self, arg):
        room = arg["room"]
        joined = await self.join(room, arg.get("nick") or self.boundjid.user)
        if joined["type"] == "error":
            raise RoomError("join refused: %s" % joined["error"])
        try:
            form = await self["xep_0045"].get_room_config(room, timeout=ANSWER_TIMEOUT)
            offered = {f.get("var"): f.get("type") for f in form.xml.findall("{%s}field" % DATA) if f.get("var")}
            wanted = dict(arg.get("config", {}))
            missing = sorted(set(wanted) - set(offered))
            if missing:
                raise RoomError("the form offers no %s" % ", ".join(missing))
            wanted.update((var, value) for var, value in arg.get("if_offered", {}).items() if var in offered)
            submit = self["xep_0004"].make_form(ftype="submit")
            submit.add_field(var="FORM_TYPE", ftype="hidden", value=ROOMCONFIG)
            for var, value in wanted.items():
                if isinstance(value, bool):
                    value = "1" if value else "0"
                submit.add_field(var=var, ftype=offered[var], value=str(value))
            await self["xep_0045"].set_room_config(room, submit, timeout=ANSWER_TIMEOUT)
            for jid, affiliation in arg.get("affiliations", {}).items():
                await self["xep_0045"].set_affiliation(room, affiliation, jid=jid, timeout=ANSWER_TIMEOUT)
        finally:
            await self.leave(room)
        return {"created": 201 in joined["codes"], "offered": sorted(offered)}

    async def do_affiliation(self, arg):
        await self["xep_0045"].set_affiliation(arg["room"], arg["affiliation"], jid=arg["jid"],
                                               timeout=ANSWER_TIMEOUT)
        return {}

    async def query(self, jid, namespace):
        iq = self.make_iq_get(queryxmlns=namespace, ito=jid)
        res = await iq.send(timeout=ANSWER_TIMEOUT)
        return res.xml.find("{%s}query" % namespace)

    async def do_items(self, jid):
        query = await self.query(jid, DISCO_ITEMS)
        return {"items": sorted(i.get("jid") for i in query.findall("{%s}item" % DISCO_ITEMS))}

    async def do_info(self, jid):
        query = await self.query(jid, DISCO_INFO)
        return {"identities": sorted([i.get("category"), i.get("type")]
                                     for i in query.findall("{%s}identity" % DISCO_INFO)),
                "features": sorted(f.get("var") for f in query.findall("{%s}feature" % DISCO_INFO))}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--jid", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--direct-tls", action="store_true")
    ap.add_argument("--commands", action="store_true")
    ap.add_argument("--join", action="append", default=[])
    ap.add_argument("--trace")
    a = ap.parse_args()
    xmpp = Recipient(a.jid, a.password, a.ca, a.commands, a.join)
    if a.trace:
        xmpp.trace(a.trace)
    # The transport is chosen by arguments of connect() up to slixmpp 1.8 and
    # by attributes from 1.9 on; the version number is not looked at.
    xmpp.enable_direct_tls = a.direct_tls
    xmpp.enable_starttls = not a.direct_tls
    xmpp.enable_plaintext = False
    if "address" in inspect.signature(xmpp.connect).parameters:
        xmpp.connect(address=("127.0.0.1", a.port), force_starttls=not a.direct_tls,
                     disable_starttls=a.direct_tls, use_ssl=a.direct_tls)
    else:
        xmpp.connect("127.0.0.1", a.port)
    if hasattr(xmpp, "process"):
        xmpp.process(forever=True)
    else:
        xmpp.loop.run_forever()


if __name__ == "__main__":
    main()
