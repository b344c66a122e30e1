#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""An HTTP/2 server over TLS on 127.0.0.1 for the tests, built on python3-h2 (3.x and 4.x).

    h2_server.py CERT KEY BEHAVIOUR [ARGUMENT]

prints its port on a line of its own once it listens, and serves until its standard input ends.
Every answer is 200 with the request's path as body and an `x-path` header, unless BEHAVIOUR says
otherwise:

    healthy            answers every request
    goaway N CODE      answers the first N requests of each connection, then sends GOAWAY with
                       error CODE naming the Nth stream as the last, and closes; later streams are
                       never answered
    refuse N           resets the Nth stream of each connection with REFUSED_STREAM
    reset PATH         answers PATH with its headers and part of a body, then resets the TCP
                       connection; requests read after it are never answered
    close PATH         the same, with an orderly close instead of a reset
    hold               answers the first request of each connection, holds the others and prints
                       "held N" (N so far), and answers what it holds, and from then on every
                       request, once a line arrives on its standard input
    headers KIB [N]    answers with KIB KiB of header lines in N lines (x-fill-I), KIB lines if
                       N is not given; the headers of all requests read at once go before their
                       bodies, as a server answering them at once sends them
"""
import socket
import ssl
import struct
import sys
import threading

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions

REFUSED_STREAM = 0x7

# One connection at a time works with its state: the main thread answers held requests too.
lock = threading.Lock()
held = []  # (connection, stream, path)
released = False


class Connection:
    def __init__(self, sock, behaviour, argument):
        self.sock = sock
        self.behaviour = behaviour
        self.argument = argument
        self.h2 = h2.connection.H2Connection(
            config=h2.config.H2Configuration(client_side=False, header_encoding=None))
        self.requests = 0
        self.open = True
        self.bodies = []  # (stream, body) sent after the headers of every request of one read
        self.orderly = False

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def answer(self, stream_id, path, extra=()):
        body = path
        headers = [(b':status', b'200'), (b'x-path', path),
                   (b'content-length', str(len(body)).encode())] + list(extra)
        self.h2.send_headers(stream_id, headers)
        self.h2.send_data(stream_id, body, end_stream=True)

    def end(self, orderly):
        self.flush()
        self.open = False
        self.orderly = orderly
        if not orderly:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))

    def on_request(self, stream_id, headers):
        self.requests += 1
        path = dict(headers)[b':path']
        kind = self.behaviour
        if kind == 'goaway':
            limit, code = int(self.argument[0]), int(self.argument[1])
            if self.requests > limit:
                return
            self.answer(stream_id, path)
            if self.requests == limit:
                self.h2.close_connection(error_code=code, last_stream_id=stream_id)
                self.end(True)
        elif kind == 'refuse' and self.requests == int(self.argument[0]):
            self.h2.reset_stream(stream_id, error_code=REFUSED_STREAM)
        elif kind in ('reset', 'close') and path == self.argument[0].encode():
            self.h2.send_headers(stream_id, [(b':status', b'200'), (b'content-length', b'9')])
            self.h2.send_data(stream_id, b'part')
            self.end(kind == 'close')
        elif kind == 'hold' and self.requests > 1 and not released:
            held.append((self, stream_id, path))
            print('held', len(held), flush=True)
        elif kind == 'headers':
            lines = int(self.argument[1]) if len(self.argument) > 1 else int(self.argument[0])
            fill = b'f' * (int(self.argument[0]) * 1024 // lines - 12)
            extra = [(b'x-fill-%d' % i, fill) for i in range(lines)]
            headers = [(b':status', b'200'), (b'x-path', path),
                       (b'content-length', str(len(path)).encode())] + extra
            self.h2.send_headers(stream_id, headers)
            self.bodies.append((stream_id, path))
        else:
            self.answer(stream_id, path)

    def serve(self):
        with lock:
            self.h2.initiate_connection()
            self.flush()
        while self.open:
            data = self.sock.recv(65536)
            if not data:
                return
            with lock:
                self.receive(data)
        if self.orderly:
            # Closed in order: requests left unread at close would turn the FIN into a reset.
            self.sock.shutdown(socket.SHUT_WR)
            self.sock.settimeout(10)
            while self.sock.recv(65536):
                pass

    def receive(self, data):
        for event in self.h2.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                self.on_request(event.stream_id, event.headers)
            elif isinstance(event, h2.events.ConnectionTerminated):
                self.open = False
            if not self.open:
                return
        for stream_id, body in self.bodies:
            self.h2.send_data(stream_id, body, end_stream=True)
        self.bodies = []
        self.flush()


def serve_one(raw, context, behaviour, argument):
    # What was written before a reset leaves at once: a reset drops whatever Nagle still holds.
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        with context.wrap_socket(raw, server_side=True) as sock:
            Connection(sock, behaviour, argument).serve()
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass
    finally:
        raw.close()


def main():
    cert, key, behaviour = sys.argv[1:4]
    argument = sys.argv[4:]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.set_alpn_protocols(['h2'])
    listener = socket.socket()
    listener.bind(('127.0.0.1', 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)

    def accept():
        while True:
            raw, _ = listener.accept()
            threading.Thread(target=serve_one, args=(raw, context, behaviour, argument),
                             daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    for _ in sys.stdin:
        release()


def release():
    global released
    with lock:
        released = True
        for connection, stream_id, path in held:
            connection.answer(stream_id, path)
            connection.flush()
        held.clear()


if __name__ == '__main__':
    main()
