"""One HTTP request on a bare connection, for tests of what a server does
while the client waits or is gone: nothing reads the reply unless asked."""
import socket

from waiting import scaled


def send_post(port, target, body, headers=()):
    """Sends one POST to 127.0.0.1:`port`; the open connection."""
    conn = socket.create_connection(("127.0.0.1", port))
    head = "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % target
    head += "".join("%s: %s\r\n" % h for h in headers)
    conn.sendall(head.encode() + b"Content-Length: %d\r\n\r\n" % len(body) + body)
    return conn


def closed_without_reply(conn):
    """Closes the client's side as a killed process's kernel does, then
    reads: True when the server closed its side without a byte of reply."""
    try:
        conn.shutdown(socket.SHUT_WR)
        conn.settimeout(scaled(30))
        return conn.recv(100) == b""
    finally:
        conn.close()
