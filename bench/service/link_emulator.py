#!/usr/bin/env python3
"""A network link between the torrent bench's clients and its seeder, for
figures that loopback cannot give: loopback has no delay and next to no
limit on its rate, so there a client that keeps few requests in flight
loses nothing by it, and one that keeps many only waits longer behind them
after a seek.

  link_emulator.py LISTEN_PORT TARGET_PORT ONE_WAY_DELAY_MS RATE_MBIT

Listens on 127.0.0.1:LISTEN_PORT and joins every connection to
127.0.0.1:TARGET_PORT. Each direction of each connection is a link of its
own: bytes leave at RATE_MBIT megabits a second at most, arrive
ONE_WAY_DELAY_MS later, and the link holds at most what is on the wire
plus a router's queue of 50 ms at that rate; beyond that it reads no more,
so the sender's TCP is held back as a full link would hold it. Prints
"port N" once it listens. Asserts nothing.
"""
import collections
import socket
import sys
import threading
import time

QUEUE_SECONDS = 0.050
CHUNK = 16384
# The emulator's own socket buffers are kept small, so that what the link
# holds is its wire and its queue, not the kernel's buffers on its way.
SOCKET_BUFFER = 65536


class Direction:
    def __init__(self, src, dst, delay, rate):
        self.src, self.dst, self.delay, self.rate = src, dst, delay, rate
        self.limit = int(rate * (delay + QUEUE_SECONDS)) + CHUNK
        self.queue = collections.deque()  # (arrival time, bytes); None at the end
        self.held = 0
        self.wire_free_at = 0.0
        self.cond = threading.Condition()
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.write, daemon=True).start()

    def read(self):
        while True:
            with self.cond:
                while self.held >= self.limit:
                    self.cond.wait()
            try:
                data = self.src.recv(CHUNK)
            except OSError:
                data = b""
            now = time.monotonic()
            with self.cond:
                if not data:
                    self.queue.append((now + self.delay, None))
                    self.cond.notify_all()
                    return
                self.wire_free_at = max(now, self.wire_free_at) + len(data) / self.rate
                self.queue.append((self.wire_free_at + self.delay, data))
                self.held += len(data)
                self.cond.notify_all()

    def write(self):
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                arrival, data = self.queue[0]
            wait = arrival - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            with self.cond:
                self.queue.popleft()
            if data is None:
                try:
                    self.dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                return
            try:
                self.dst.sendall(data)
            except OSError:
                for s in (self.src, self.dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            with self.cond:
                self.held -= len(data)
                self.cond.notify_all()


def main():
    listen_port, target_port = int(sys.argv[1]), int(sys.argv[2])
    delay, rate = float(sys.argv[3]) / 1000, float(sys.argv[4]) * 1e6 / 8
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
        server.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER)
    server.bind(("127.0.0.1", listen_port))
    server.listen(64)
    print("port %d" % server.getsockname()[1], flush=True)
    while True:
        client, _ = server.accept()
        target = socket.socket()
        for option in (socket.SO_RCVBUF, socket.SO_SNDBUF):
            target.setsockopt(socket.SOL_SOCKET, option, SOCKET_BUFFER)
        try:
            target.connect(("127.0.0.1", target_port))
        except OSError:
            client.close()
            target.close()
            continue
        for s in (client, target):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        Direction(client, target, delay, rate)
        Direction(target, client, delay, rate)


if __name__ == "__main__":
    main()
