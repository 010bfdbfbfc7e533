#!/usr/bin/env python3
"""The control API's peer for the benchmark: GET /api/status answered with a
given body by Python's standard ThreadingHTTPServer, the usual way such a
panel is served (a thread per connection, HTTP/1.1 keep-alive, no access log).

Usage: status_peer.py BODY_FILE
Prints "status-peer ready PORT" on stderr once it serves on 127.0.0.1.
"""

import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    with open(sys.argv[1], "rb") as f:
        body = f.read()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # keep-alive, as the program's own server
        # Headers and body leave in two writes; without this, Nagle's
        # algorithm would hold the body for the client's delayed
        # acknowledgement and the peer would be slowed by that, not by itself.
        disable_nagle_algorithm = True

        def do_GET(self):
            if self.path.split("?", 1)[0] != "/api/status":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"status-peer ready {server.server_address[1]}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
