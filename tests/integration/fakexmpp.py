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
import hmac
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

    def __init__(self, lower, cert, key, names=None, max_version=None, options=0):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        ctx.options |= options
        if max_version is not None:
            ctx.maximum_version = max_version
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

    def tls_unique(self):
        """The tls-unique data of the session (RFC 5929), or None (TLS 1.3)."""
        return self.obj.get_channel_binding("tls-unique")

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

    def __init__(self, cert, key, may_fail=False, max_version=None):
        self.cert, self.key, self.may_fail, self.max_version = cert, key, may_fail, max_version

    def run(self, s):
        if s.pending:
            raise ScriptError("client sent %r before the TLS handshake" % bytes(s.pending))
        try:
            s.transport = TlsTransport(s.transport, self.cert, self.key, s.server_names, self.max_version)
            s.ctx["tls_unique"] = s.transport.tls_unique()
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


class Wait:
    """Sends and reads nothing for `seconds` (from the script's start with
    `since_start`: the moment the client connected)."""

    def __init__(self, seconds, since_start=False):
        self.seconds, self.since_start = seconds, since_start

    def run(self, s):
        end = (s.ctx["connected"] if self.since_start else time.monotonic()) + self.seconds
        time.sleep(max(0.0, end - time.monotonic()))


class Hold:
    """Sends nothing more and reads nothing either, so that the client's
    writes fill the connection, until the client closes, the server is
    stopped or `seconds` pass."""

    def __init__(self, seconds=60.0):
        self.seconds = seconds

    def run(self, s):
        end = time.monotonic() + self.seconds
        sock = s.server._conn
        # A client that has gone leaves what it wrote unread here: the peek
        # then sees those bytes, not the end, and only the stop ends the wait.
        while time.monotonic() < end and not s.server._stopping:
            # A peek neither takes the bytes nor opens the window.
            try:
                if sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b"":
                    return
            except BlockingIOError:
                pass
            except OSError:
                return
            time.sleep(0.05)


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
        self.server = server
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


# OpenSSL's SSL_OP_NO_EXTENDED_MASTER_SECRET, which Python's ssl module does not name.
OP_NO_EXTENDED_MASTER_SECRET = 0x1


class FakeXmpp:
    def __init__(self, script, tls=None, tls_max=None, tls_options=0, rcvbuf=None):
        self.script = list(script)
        self.tls = tls
        self.tls_max = tls_max  # the highest TLS version of the direct TLS start (None: the library's)
        self.tls_options = tls_options  # OpenSSL options of the direct TLS start's server side
        self.transcript = bytearray()
        self.errors = []
        self.ctx = {}
        self.server_names = []  # asked for at each TLS start, in order
        self.connections = 0
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if rcvbuf is not None:
            # Set before the connection is made, so that the window it offers stays small.
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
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
        # In short waits, so that a stop that came before the accept began
        # (a client that gave up at once) ends it too.
        until = time.monotonic() + STEP_TIMEOUT * 3
        while True:
            try:
                self.listener.settimeout(0.05)
                sock, _ = self.listener.accept()
                break
            except socket.timeout:
                if self._stopping:
                    return
                if time.monotonic() > until:
                    self.errors.append("no client connected: timed out")
                    return
            except OSError as e:
                if not self._stopping:
                    self.errors.append("no client connected: %s" % e)
                return
        self.connections += 1
        self.ctx["connected"] = time.monotonic()
        sock.settimeout(STEP_TIMEOUT)
        self._conn = sock
        state = _State(SocketTransport(sock), self)
        try:
            if self.tls:
                state.transport = TlsTransport(state.transport, *self.tls, self.server_names, self.tls_max,
                                               self.tls_options)
                self.ctx["tls_unique"] = state.transport.tls_unique()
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
            # Wakes an accept that is still waiting for a client that never
            # came (close alone does not).
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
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
    return "<presence xml:lang='en'><show>%s</show><status>%s</status><priority>-1</priority></presence>" % (
        show, status)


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


# ------------------------------------------------------------------ SCRAM

CHANNEL_BINDING_NS = "urn:xmpp:sasl-cb:0"


def channel_bindings(*types):
    """The stream feature that lists the channel-binding types a server accepts."""
    return "<sasl-channel-binding xmlns='%s'>%s</sasl-channel-binding>" % (
        CHANNEL_BINDING_NS, "".join("<channel-binding type='%s'/>" % t for t in types))


def server_end_point(cert_file):
    """tls-server-end-point data of a certificate signed with SHA-256."""
    with open(cert_file) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return hashlib.sha256(der).digest()


def tls_unique(ctx):
    """The tls-unique data of the TLS session that started last."""
    return ctx["tls_unique"]


SCRAM_AUTH_RE = re.compile(rb"\A<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='([A-Z0-9-]+)'>"
                           rb"([A-Za-z0-9+/=]*)</auth>\n\Z")
SCRAM_RESPONSE_RE = re.compile(rb"\A<response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>([A-Za-z0-9+/=]*)"
                               rb"</response>\n\Z")


class ScramServer:
    """The server's side of one SCRAM exchange in a script. It checks the
    client's two messages byte for byte, with the client's fresh nonce taken
    from its first message and the proof recomputed from the password, and
    answers from the context. `gs2` is the GS2 header the client must send;
    `cbind` the channel-binding data it must bind to: bytes, a function of
    the context (such as tls_unique), or None: 32 bytes of any value, for a
    binding this side cannot compute."""

    HASHES = {"SCRAM-SHA-1": "sha1", "SCRAM-SHA-256": "sha256", "SCRAM-SHA-512": "sha512"}

    def __init__(self, mechanism, user, password, gs2="n,,", cbind=b"", salt=b"NaCl of the test",
                 iterations=4096, server_nonce="3rfcNHYJY1ZVvWVs7j"):
        self.mechanism = mechanism
        self.hash = self.HASHES[mechanism[:-len("-PLUS")] if mechanism.endswith("-PLUS") else mechanism]
        self.user, self.password, self.gs2, self.cbind = user, password, gs2, cbind
        self.salt, self.iterations, self.server_nonce = salt, iterations, server_nonce

    def _hmac(self, key, data):
        return hmac.new(key, data, self.hash).digest()

    def _salted(self):
        return hashlib.pbkdf2_hmac(self.hash, self.password.encode(), self.salt, self.iterations)

    def check_auth(self, ctx, got):
        m = SCRAM_AUTH_RE.match(got)
        if not m:
            return "not a SCRAM auth element: %r" % got
        if m.group(1).decode() != self.mechanism:
            return "mechanism %r, wanted %r" % (m.group(1), self.mechanism)
        first = base64.b64decode(m.group(2), validate=True).decode()
        name = self.user.replace("=", "=3D").replace(",", "=2C")
        head = self.gs2 + "n=" + name + ",r="
        nonce = first[len(head):]
        if not first.startswith(head) or not re.fullmatch(r"[A-Za-z0-9+/]{32}", nonce):
            return "client-first %r, wanted %r and a 32-character nonce" % (first, head)
        ctx["scram_nonce"] = nonce
        ctx["scram_first_bare"] = first[len(self.gs2):]
        return None

    def server_first(self, ctx):
        return "r=%s%s,s=%s,i=%d" % (ctx["scram_nonce"], self.server_nonce,
                                     base64.b64encode(self.salt).decode(), self.iterations)

    def challenge(self, text=None):
        """A challenge with the server-first message, or with text(ctx)."""
        def make(ctx):
            msg = text(ctx) if text else self.server_first(ctx)
            ctx["scram_server_first"] = msg
            return "<challenge xmlns='%s'>%s</challenge>" % (SASL_NS, base64.b64encode(msg.encode()).decode())
        return make

    def check_response(self, ctx, got):
        m = SCRAM_RESPONSE_RE.match(got)
        if not m:
            return "not a response element: %r" % got
        final = base64.b64decode(m.group(1), validate=True).decode()
        without_proof, _, proof = final.rpartition(",p=")
        cbind = self.cbind(ctx) if callable(self.cbind) else self.cbind
        if cbind is None:
            sent = base64.b64decode(without_proof.split(",")[0][2:])
            cbind = sent[len(self.gs2):]
            if not sent.startswith(self.gs2.encode()) or len(cbind) != 32:
                return "channel binding %r" % sent
        want = "c=%s,r=%s%s" % (base64.b64encode(self.gs2.encode() + cbind).decode(), ctx["scram_nonce"],
                                self.server_nonce)
        if without_proof != want:
            return "client-final %r, wanted %r" % (without_proof, want)
        auth = ("%s,%s,%s" % (ctx["scram_first_bare"], ctx["scram_server_first"], without_proof)).encode()
        client_key = self._hmac(self._salted(), b"Client Key")
        signature = self._hmac(hashlib.new(self.hash, client_key).digest(), auth)
        if base64.b64decode(proof) != bytes(a ^ b for a, b in zip(client_key, signature)):
            return "wrong client proof in %r" % final
        ctx["scram_auth_message"] = auth
        return None

    def server_final(self, ctx):
        return "v=" + base64.b64encode(self._hmac(self._hmac(self._salted(), b"Server Key"),
                                                  ctx["scram_auth_message"])).decode()

    def outcome(self, element="success", text=None):
        """The server-final message (or text(ctx)) in a success or challenge element."""
        def make(ctx):
            msg = text(ctx) if text else self.server_final(ctx)
            return "<%s xmlns='%s'>%s</%s>" % (element, SASL_NS, base64.b64encode(msg.encode()).decode(), element)
        return make

    def steps(self, outcome=None):
        """The whole exchange, ending in the server's signature in its success."""
        return [ExpectUntil(b"</auth>\n", self.check_auth), Send(self.challenge()),
                ExpectUntil(b"</response>\n", self.check_response), Send(outcome or self.outcome())]
