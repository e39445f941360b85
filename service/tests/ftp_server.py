#!/usr/bin/python3
# A loopback FTP server for the play service's tests (Debian's
# python3-pyftpdlib). Usage: ftp_server.py ROOT CONNECTIONS_FILE
# Anonymous users read ROOT; user "bob" with password "Pa55word" reads
# ROOT/private. Files named stall* send 128 KiB and then stop answering,
# as a server that hangs mid-transfer; files named slow* come at a steady
# 160 KiB/s or so, as from a far server. Each connection adds a line to
# CONNECTIONS_FILE. Prints "port N" once listening.
import os
import sys
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer

root, connections = sys.argv[1], sys.argv[2]


class Stalling:
    def __init__(self, f):
        self._f = f
        self.name = f.name
        self.closed = False

    def read(self, n):
        if self._f.tell() >= 128 * 1024:
            time.sleep(600)
        return self._f.read(n)

    def seek(self, *args):
        return self._f.seek(*args)

    def close(self):
        self.closed = True
        self._f.close()


class Slow(Stalling):
    def read(self, n):
        time.sleep(0.05)
        return self._f.read(min(n, 8192))


class FS(AbstractedFS):
    def open(self, filename, mode):
        f = super().open(filename, mode)
        name = os.path.basename(filename)
        if name.startswith("stall"):
            return Stalling(f)
        return Slow(f) if name.startswith("slow") else f


class Handler(FTPHandler):
    use_sendfile = False  # reads must go through FS.open's file
    auth_failed_timeout = 0.1  # answer a wrong password at once, within the fetch timeout
    abstracted_fs = FS

    def on_connect(self):
        with open(connections, "a") as out:
            out.write("connection\n")


authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
authorizer.add_user("bob", "Pa55word", os.path.join(root, "private"), perm="elr")
Handler.authorizer = authorizer
server = ThreadedFTPServer(("127.0.0.1", 0), Handler)
print("port", server.address[1], flush=True)
server.serve_forever()
