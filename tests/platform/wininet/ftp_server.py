"""An anonymous, read-only FTP server on 127.0.0.1 for the tests, on a port
the system chooses: it prints the port on its first line and serves until
killed. Options: --root DIR (the tree served), --throttle N (bytes a second
on data connections), --cut N (a data connection ends after N bytes; the
server then reports the transfer aborted; a file of N bytes or fewer is sent
whole), --stall N (a data connection sends the first N bytes of a file and then
nothing, left open: a read waits), --mute-size (SIZE is never answered: a
query left waiting)."""
import argparse
import os
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


def first_bytes(producer, count):
    """The first count bytes a file's producer gives (fewer at its end)."""
    data = b""
    while len(data) < count:
        more = producer.more()
        if not more:
            break
        data += more
    return data[:count]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--throttle", type=int, default=0)
    parser.add_argument("--cut", type=int, default=-1)
    parser.add_argument("--stall", type=int, default=-1)
    parser.add_argument("--mute-size", action="store_true")
    args = parser.parse_args()

    authorizer = DummyAuthorizer()
    authorizer.add_anonymous(args.root, perm="elr")

    class Handler(FTPHandler):
        if args.mute_size:
            def ftp_SIZE(self, path):
                pass  # no reply

    Handler.authorizer = authorizer
    Handler.passive_ports = None
    if args.throttle:
        class Throttled(ThrottledDTPHandler):
            read_limit = args.throttle
            write_limit = args.throttle
        Handler.dtp_handler = Throttled
    if args.cut >= 0:
        class Cut(DTPHandler):
            """Sends the first bytes of a file, then ends the data connection."""
            def push_with_producer(self, producer):
                whole = getattr(producer, "file", None)
                if whole is not None and os.fstat(whole.fileno()).st_size <= args.cut:
                    return DTPHandler.push_with_producer(self, producer)
                self.push(first_bytes(producer, args.cut))
                self.close_when_done()
        Handler.dtp_handler = Cut
    if args.stall >= 0:
        class Stall(DTPHandler):
            """Sends the first bytes of a file, then keeps the data connection silent."""
            def push_with_producer(self, producer):
                self.push(first_bytes(producer, args.stall))

            def close_when_done(self):
                pass  # the transfer never ends: the client closes
        Handler.dtp_handler = Stall

    server = FTPServer(("127.0.0.1", 0), Handler)
    print(server.address[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
