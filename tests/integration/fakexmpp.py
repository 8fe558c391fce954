"""A scripted fake XMPP server on loopback.

One server accepts one client connection and plays a script: a list of steps
that expect exact bytes from the client, send bytes, start TLS (STARTTLS, also
inside an outer TLS connection), close, or go silent. Everything the client
sends, after decryption, is kept in a transcript. A step that sees other bytes
than it expects records the mismatch and ends the script, closing the
connection, so a wrong client byte shows up as a test failure and never as a
hang.

    server = FakeXmpp(script, tls=(cert, key))     # direct TLS from the first byte
    server = FakeXmpp(script)                      # plain TCP
    with server:
        ... run the client against server.port ...
    server.errors      # [] when every step saw what it expected
    server.transcript  # bytes received, in order

TLS goes through ssl.MemoryBIO, so a TLS layer can sit on top of any other
transport, a TLS one included.
"""

import base64
import hashlib
import re
import select
import socket
import ssl
import threading
import time
import xml.parsers.expat

STREAMS_NS = "http://etherx.jabber.org/streams"
SASL_NS = "urn:ietf:params:xml:ns:xmpp-sasl"
TLS_NS = "urn:ietf:params:xml:ns:xmpp-tls"
BIND_NS = "urn:ietf:params:xml:ns:xmpp-bind"

STEP_TIMEOUT = 10.0  # seconds any one step may wait for the client


class ScriptError(Exception):
    pass


# ------------------------------------------------------------------ transports

class SocketTransport:
    def __init__(self, sock):
        self.sock = sock

    def recv(self, n):
        return self.sock.recv(n)

    def sendall(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class TlsTransport:
    """Server side of a TLS connection over another transport."""

    def __init__(self, lower, cert, key, names=None):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        if names is not None:
            # The server name that the client asks for (None: none sent).
            ctx.sni_callback = lambda _sock, name, _ctx: names.append(name)
        self.lower = lower
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self._pump(self.obj.do_handshake)

    def _flush(self):
        data = self.outgoing.read()
        if data:
            self.lower.sendall(data)

    def _pump(self, op):
        while True:
            try:
                result = op()
                self._flush()
                return result
            except ssl.SSLWantReadError:
                self._flush()
                data = self.lower.recv(65536)
                if data:
                    self.incoming.write(data)
                else:
                    self.incoming.write_eof()

    def recv(self, n):
        try:
            return self._pump(lambda: self.obj.read(n))
        except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
            return b""

    def sendall(self, data):
        view = memoryview(data)
        while view:
            n = self._pump(lambda: self.obj.write(view))
            view = view[n:]

    def close(self):
        self.lower.close()


# ------------------------------------------------------------------ steps

class Expect:
    """The next bytes from the client are exactly `data`."""

    def __init__(self, data):
        self.data = data if isinstance(data, bytes) else data.encode()

    def run(self, s):
        got = s.take(len(self.data))
        if got != self.data:
            raise ScriptError("expected %r, got %r" % (self.data, got))


class ExpectUntil:
    """The next bytes up to and including `end`, handed to `check(ctx, got)`,
    which raises or returns an error text on a mismatch."""

    def __init__(self, end, check=None):
        self.end = end if isinstance(end, bytes) else end.encode()
        self.check = check

    def run(self, s):
        got = s.take_until(self.end)
        if self.check is not None:
            err = self.check(s.ctx, got)
            if err:
                raise ScriptError(err)


class Send:
    """Sends `data` (bytes, str, or a function of the shared context).

    With `cut`, the data goes out in pieces, cut inside its tags (see
    tag_cuts), with `pause` seconds between the pieces."""

    def __init__(self, data, cut=False, pause=0.1):
        self.data = data
        self.cut = cut
        self.pause = pause

    def run(self, s):
        data = self.data(s.ctx) if callable(self.data) else self.data
        data = data if isinstance(data, bytes) else data.encode()
        if not self.cut:
            s.transport.sendall(data)
            return
        start = 0
        for at in tag_cuts(data) + [len(data)]:
            if start:
                time.sleep(self.pause)
            s.transport.sendall(data[start:at])
            start = at


def tag_cuts(data):
    """Places inside tags at which to cut `data`: in the first tag's name, in
    the middle of the data, and just before the last ">" (the cut that a
    parser deferring small reads would not finish)."""
    inside = [i for i in range(1, len(data)) if data.rfind(b"<", 0, i) > data.rfind(b">", 0, i)]
    if not inside:
        return []
    middle = min(inside, key=lambda i: abs(i - len(data) // 2))
    return sorted({inside[0] + 1 if inside[0] + 1 in inside else inside[0], middle, data.rfind(b">")})


class StartTls:
    """Starts TLS over the current transport, with the given certificate.
    With `may_fail`, a handshake that the client breaks off ends the script
    quietly (the client is expected to refuse the certificate)."""

    def __init__(self, cert, key, may_fail=False):
        self.cert, self.key, self.may_fail = cert, key, may_fail

    def run(self, s):
        if s.pending:
            raise ScriptError("client sent %r before the TLS handshake" % bytes(s.pending))
        try:
            s.transport = TlsTransport(s.transport, self.cert, self.key, s.server_names)
        except (ssl.SSLError, OSError):
            if not self.may_fail:
                raise
            s.closed = True
            return
        if self.may_fail:
            raise ScriptError("the client accepted the TLS handshake")


class Close:
    def run(self, s):
        s.transport.close()
        s.closed = True


class Silent:
    """Sends nothing more; keeps reading until the client closes."""

    def run(self, s):
        s.ctx["silent_start"] = time.monotonic()
        s.drain()
        s.ctx["silent_end"] = time.monotonic()


class Flood:
    """Plain TCP only: sends `data` while reading whatever the client sends,
    so that neither side blocks the other; then waits until `done(ctx,
    transcript)` is true. A client that closes before that is an error,
    unless `close_ends` says it is the expected end. Records the time of the
    first and the last byte received during the step."""

    def __init__(self, data, done, close_ends=False):
        self.data = data
        self.done = done
        self.close_ends = close_ends

    def run(self, s):
        if not isinstance(s.transport, SocketTransport):
            raise ScriptError("Flood needs a plain connection")
        sock = s.transport.sock
        out = memoryview(self.data)
        start = time.monotonic()
        s.ctx["flood_start"] = start
        deadline = start + STEP_TIMEOUT
        sock.setblocking(False)
        try:
            while True:
                if not out and self.done(s.ctx, bytes(s.transcript)):
                    return
                left = deadline - time.monotonic()
                if left <= 0:
                    raise ScriptError("flood step timed out")
                r, w, _ = select.select([sock], [sock] if out else [], [], left)
                if w:
                    try:
                        n = sock.send(out[:65536])
                        out = out[n:]
                    except BlockingIOError:
                        pass
                    except OSError:
                        if not self.close_ends:
                            raise
                        out = out[:0]
                if r:
                    try:
                        data = sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError:
                        data = b""
                    if not data:
                        if self.close_ends:
                            s.closed = True
                            return
                        raise ScriptError("client closed during the flood")
                    s.record(data)
                    s.ctx["flood_last"] = time.monotonic()
        finally:
            sock.setblocking(True)


class Endless:
    """Sends `head`, then `chunk` again and again, as fast as the client takes
    it, until the client goes away or `seconds` have passed (plain or TLS)."""

    def __init__(self, head, chunk, seconds=30.0):
        self.head = head.encode() if isinstance(head, str) else head
        self.chunk = (chunk.encode() if isinstance(chunk, str) else chunk) * max(1, 65536 // len(chunk))
        self.seconds = seconds

    def run(self, s):
        end = time.monotonic() + self.seconds
        s.ctx["endless_sent"] = 0
        try:
            s.transport.sendall(self.head)
            while time.monotonic() < end:
                s.transport.sendall(self.chunk)
                s.ctx["endless_sent"] += len(self.chunk)
        except (OSError, ssl.SSLError):
            pass  # the client has had enough
        s.closed = True


# ------------------------------------------------------------------ server

class _State:
    def __init__(self, transport, server):
        self.transport = transport
        self.pending = bytearray()  # received but not yet consumed by a step
        self.transcript = server.transcript
        self.ctx = server.ctx
        self.server_names = server.server_names
        self.closed = False

    def record(self, data):
        self.transcript.extend(data)

    def _more(self):
        data = self.transport.recv(65536)
        if not data:
            return False
        self.record(data)
        self.pending.extend(data)
        return True

    def take(self, n):
        while len(self.pending) < n:
            if not self._more():
                break
        got = bytes(self.pending[:n])
        del self.pending[:n]
        return got

    def take_until(self, end):
        while True:
            i = self.pending.find(end)
            if i >= 0:
                got = bytes(self.pending[:i + len(end)])
                del self.pending[:i + len(end)]
                return got
            if not self._more():
                raise ScriptError("connection ended before %r; had %r" % (end, bytes(self.pending)))

    def drain(self):
        try:
            while self._more():
                pass
        except OSError:
            pass


class FakeXmpp:
    def __init__(self, script, tls=None):
        self.script = list(script)
        self.tls = tls
        self.transcript = bytearray()
        self.errors = []
        self.ctx = {}
        self.server_names = []  # asked for at each TLS start, in order
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self._conn = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._stopping = False

    def start(self):
        self._thread.start()
        return self

    def _serve(self):
        try:
            self.listener.settimeout(STEP_TIMEOUT * 3)
            sock, _ = self.listener.accept()
        except OSError as e:
            if not self._stopping:
                self.errors.append("no client connected: %s" % e)
            return
        self.connections += 1
        sock.settimeout(STEP_TIMEOUT)
        self._conn = sock
        state = _State(SocketTransport(sock), self)
        try:
            if self.tls:
                state.transport = TlsTransport(state.transport, *self.tls, self.server_names)
            for i, step in enumerate(self.script):
                try:
                    step.run(state)
                except ScriptError as e:
                    self.errors.append("step %d (%s): %s" % (i, type(step).__name__, e))
                    return
                if state.closed:
                    return
        except (OSError, ssl.SSLError) as e:
            if not self._stopping:
                self.errors.append("connection failed: %r" % e)
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def stop(self):
        self._stopping = True
        try:
            self.listener.close()
        except OSError:
            pass
        if self._conn is not None:
            try:
                self._conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(STEP_TIMEOUT * 4)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# ------------------------------------------------------------------ XMPP pieces

def stream_header(domain):
    return ("<?xml version='1.0'?>\n<stream:stream to='%s' xmlns='jabber:client'\n"
            " xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>\n" % domain)


SERVER_HEADER = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
                 "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.com' "
                 "version='1.0'>")


def features(mechanisms=(), starttls=False, required=False, extra=""):
    parts = ["<stream:features>"]
    if starttls:
        parts.append("<starttls xmlns='%s'>%s</starttls>" % (TLS_NS, "<required/>" if required else ""))
    if mechanisms is not None:
        parts.append("<mechanisms xmlns='%s'>%s</mechanisms>"
                     % (SASL_NS, "".join("<mechanism>%s</mechanism>" % m for m in mechanisms)))
    parts.append(extra)
    parts.append("</stream:features>")
    return "".join(parts)


PROCEED = "<proceed xmlns='%s'/>" % TLS_NS
SUCCESS = "<success xmlns='%s'/>" % SASL_NS
STARTTLS_REQUEST = "<starttls xmlns='%s'/>\n" % TLS_NS
ANONYMOUS_REQUEST = "<auth xmlns='%s' mechanism='ANONYMOUS' />\n" % SASL_NS
DIGEST_REQUEST = "<auth xmlns='%s' mechanism='DIGEST-MD5'/>\n" % SASL_NS
EMPTY_RESPONSE = "<response xmlns='%s'/>\n" % SASL_NS

BIND_RE = re.compile(rb"\A<iq type='set' id='([0-9a-f]{1,16})'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
                     rb"</bind></iq>\n\Z")
MESSAGE_RE = re.compile(rb"\A<message to='(.*)' type='(.*)' id='([0-9a-f]{16})' xml:lang='en'><body>(.*)"
                        rb"</body></message>\Z", re.S)


def plain_request(localpart, password):
    msg = b"\0" + localpart.encode() + b"\0" + password.encode()
    return "<auth xmlns='%s' mechanism='PLAIN'>%s</auth>\n" % (SASL_NS, base64.b64encode(msg).decode())


def check_bind(ctx, got):
    m = BIND_RE.match(got)
    if not m:
        return "not a bind request: %r" % got
    if m.group(1).startswith(b"0") and m.group(1) != b"0":
        return "bind id with a leading zero: %r" % got
    ctx["bind_id"] = m.group(1).decode()
    return None


def bind_result(jid="juliet@example.com/fake"):
    return lambda ctx: ("<iq type='result' id='%s'><bind xmlns='%s'><jid>%s</jid></bind></iq>"
                        % (ctx["bind_id"], BIND_NS, jid))


def session_request(domain):
    return lambda ctx: ("<iq to='%s' type='set' id='%s'><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/>"
                        "</iq>" % (domain, ctx["bind_id"]))


def presence(show="xa", status=""):
    return "<presence xml:lang='en'><show>%s</show><status>%s</status></presence>" % (show, status)


def check_message(to, type_, body):
    """Checks a message stanza with any fresh 16-hex id; keeps the id in ctx."""
    def check(ctx, got):
        m = MESSAGE_RE.match(got)
        if not m:
            return "not a message stanza: %r" % got
        want = (to.encode(), type_.encode(), body.encode())
        have = (m.group(1), m.group(2), m.group(4))
        if have != want:
            return "message fields %r, wanted %r" % (have, want)
        ctx["message_id"] = m.group(3).decode()
        return None
    return check


def digest_challenge(realm="example.com", nonce="N0nce-123", qop="auth", charset="utf-8", raw=None):
    text = raw if raw is not None else 'realm="%s",nonce="%s",qop="%s",charset=%s,algorithm=md5-sess' % (
        realm, nonce, qop, charset)
    return "<challenge xmlns='%s'>%s</challenge>" % (SASL_NS, base64.b64encode(text.encode()).decode())


def digest_response_value(user, realm, password, nonce, cnonce, nc, uri):
    md5 = lambda b: hashlib.md5(b).digest()
    hexmd5 = lambda b: hashlib.md5(b).hexdigest()
    a1 = md5(("%s:%s:%s" % (user, realm, password)).encode()) + (":%s:%s" % (nonce, cnonce)).encode()
    a2 = ("AUTHENTICATE:%s" % uri).encode()
    return hexmd5(("%s:%s:%s:%s:auth:%s" % (hexmd5(a1), nonce, nc, cnonce, hexmd5(a2))).encode())


DIGEST_RESPONSE_RE = re.compile(rb"\A<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>([A-Za-z0-9+/=]*)"
                                rb"</response>\n\Z")


def check_digest_response(user, domain, password, realm, nonce, qop, charset):
    """Checks the client's DIGEST-MD5 response byte for byte, with its fresh
    cnonce taken from what it sent and the response value recomputed."""
    def check(ctx, got):
        m = DIGEST_RESPONSE_RE.match(got)
        if not m:
            return "not a response element: %r" % got
        text = base64.b64decode(m.group(1), validate=True).decode()
        cm = re.search(r'cnonce="([0-9a-f]{16})"', text)
        if not cm:
            return "no 16-hex cnonce in %r" % text
        cnonce = cm.group(1)
        uri = "xmpp/" + domain
        want = ('username="%s", realm="%s", nonce="%s", cnonce="%s", nc=00000001, qop=%s, digest-uri="%s", '
                'response=%s, charset=%s' % (user, realm, nonce, cnonce, qop, uri,
                                             digest_response_value(user, realm, password, nonce, cnonce,
                                                                   "00000001", uri), charset))
        if text != want:
            return "response text %r, wanted %r" % (text, want)
        ctx["digest_text"] = text
        return None
    return check


class StanzaParser:
    """Parses the client's stream from its stream header on and lists the
    top-level elements as (tag, attributes, inner text, child tags)."""

    def __init__(self):
        self.elements = []
        self._depth = 0
        self._cur = None
        self.p = xml.parsers.expat.ParserCreate()
        self.p.StartElementHandler = self._start
        self.p.EndElementHandler = self._end
        self.p.CharacterDataHandler = self._text

    def _start(self, name, attrs):
        self._depth += 1
        if self._depth == 2:
            self._cur = [name, dict(attrs), "", []]
        elif self._depth > 2 and self._cur is not None:
            self._cur[3].append(name)

    def _end(self, name):
        if self._depth == 2:
            self.elements.append(tuple(self._cur))
            self._cur = None
        self._depth -= 1

    def _text(self, data):
        if self._depth >= 3 and self._cur is not None:
            self._cur[2] += data

    def feed(self, data):
        self.p.Parse(data, False)
        return self
