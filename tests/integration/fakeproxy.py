"""A scripted stand-in for an HTTP proxy (and for silent or TLS servers).

It listens on a free loopback port, takes one connection, records the CONNECT
request up to its empty line, sends the scripted reply and then, if asked,
acts as a TLS server inside the tunnel and records what arrives there. It
runs in a thread of the test process; stop() always ends it."""

import socket
import ssl
import threading


class FakeProxy:
    def __init__(self, reply=b"", tls_cert=None, silent=False, timeout=25.0):
        self.reply = reply
        self.tls_cert = tls_cert  # (cert, key): after the reply, a TLS server with it
        self.silent = silent      # accept, read nothing, say nothing
        self.timeout = timeout
        self.request = b""
        self.tunnel_data = b""
        self.tls_error = None
        self.connections = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(self.timeout)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def _serve(self):
        conn = None
        try:
            conn, _ = self.sock.accept()
            self.connections += 1
            conn.settimeout(self.timeout)
            if self.silent:
                while conn.recv(4096):
                    pass
                return
            while b"\r\n\r\n" not in self.request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                self.request += chunk
            conn.sendall(self.reply)
            if self.tls_cert:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(*self.tls_cert)
                try:
                    tls = ctx.wrap_socket(conn, server_side=True)
                    conn = tls
                    while b">" not in self.tunnel_data:
                        chunk = tls.recv(4096)
                        if not chunk:
                            break
                        self.tunnel_data += chunk
                except (ssl.SSLError, OSError) as e:
                    self.tls_error = e
        except OSError:
            pass
        finally:
            if conn is not None:
                conn.close()
            self.done.set()

    def wait(self, timeout=10):
        return self.done.wait(timeout)

    def stop(self):
        try:
            # Wakes an accept that is still waiting (close alone does not).
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        finally:
            self.thread.join(timeout=self.timeout + 5)


class TlsServer:
    """A one-connection TLS server that records any application data sent
    after the handshake (there must be none when verification fails)."""

    def __init__(self, cert, key, timeout=15.0):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(cert, key)
        self.timeout = timeout
        self.received = b""
        self.handshake_error = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(timeout)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn = None
        try:
            conn, _ = self.sock.accept()
            conn.settimeout(self.timeout)
            try:
                conn = self.ctx.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.handshake_error = e
                return
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                self.received += chunk
        except OSError:
            pass
        finally:
            if conn is not None:
                conn.close()

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=self.timeout + 5)
