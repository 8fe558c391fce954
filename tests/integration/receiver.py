"""A receiving XMPP client: logs in and prints every chat message it gets as
one JSON line on standard output ({"event": "ready"} once it is online).

With --commands it also takes one JSON object a line on standard input:
{"send": {"to": J, "body": B}} sends a chat message, {"ping": J} an XMPP
ping, answered by {"event": "pong", "from": J} or {"event": "no_pong", ...}."""

import argparse
import inspect
import json
import os
import ssl
import sys
import time

import slixmpp


def emit(**ev):
    sys.stdout.write(json.dumps(ev) + "\n")
    sys.stdout.flush()


# The SCRAM forms this client's library can complete. It takes a -PLUS form
# whenever the server offers one, but on TLS 1.3 it can bind only where
# Python's ssl module computes tls-exporter; elsewhere it would send an unbound
# header under a bound name, which servers refuse.
PLAIN_FORMS = ["SCRAM-SHA-512", "SCRAM-SHA-256", "SCRAM-SHA-1", "DIGEST-MD5", "PLAIN"]
MECHANISMS = None if "tls-exporter" in ssl.CHANNEL_BINDING_TYPES else PLAIN_FORMS


class Recipient(slixmpp.ClientXMPP):
    def __init__(self, jid, password, ca, commands=False):
        super().__init__(jid, password, plugin_config={"feature_mechanisms": {"use_mechs": MECHANISMS}})
        ctx = ssl.create_default_context(cafile=ca)
        self.ssl_context = ctx
        self.commands = commands
        self.pending = b""
        self.register_plugin("xep_0199")
        self.add_event_handler("session_start", self.started)
        self.add_event_handler("message", self.message)
        self.add_event_handler("failed_auth", lambda *_: (emit(event="failed_auth"), sys.exit(3)))

    async def started(self, _event):
        self.send_presence()
        await self.get_roster()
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

    async def ping(self, jid):
        try:
            await self["xep_0199"].ping(jid, timeout=10)
            emit(event="pong", **{"from": jid})
        except Exception as e:  # an error reply or no reply: the peer is gone
            emit(event="no_pong", why=repr(e), **{"from": jid})

    def message(self, msg):
        emit(event="message", t=time.time(), type=msg["type"], body=msg["body"], id=msg["id"], **{"from": str(msg["from"])})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--jid", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--direct-tls", action="store_true")
    ap.add_argument("--commands", action="store_true")
    a = ap.parse_args()
    xmpp = Recipient(a.jid, a.password, a.ca, a.commands)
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
