#!/usr/bin/env python3
"""Serves a folder on 127.0.0.1:<port> for window tests and prints every
beacon, a GET of /report?<query>, as one flushed line "beacon <query>".

Pages report through beacons (an image request) because the window's content
security policy lets a page load images from its own origin but not fetch.
Prints "ready" once listening; exits 3 with "taken <reason>" when the port
cannot be bound.
"""
import http.server
import sys
import threading

# Requests are served on threads of their own: one line is one write, under a
# lock, or two beacons arriving together would interleave in the log.
OUTPUT = threading.Lock()


def say(line):
    with OUTPUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()

GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")


def main():
    root, port = sys.argv[1], int(sys.argv[2])

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            path, _, query = self.path.partition("?")
            if path == "/report":
                say("beacon " + query)
                self.send_response(200)
                self.send_header("Content-Type", "image/gif")
                self.send_header("Content-Length", str(len(GIF)))
                self.end_headers()
                self.wfile.write(GIF)
                return
            super().do_GET()

        def end_headers(self):
            self.send_header("Cache-Control", "no-store")
            super().end_headers()

        def log_message(self, *args):
            pass

    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
    except OSError as error:
        say("taken " + str(error))
        sys.exit(3)
    say("ready")
    server.serve_forever()


if __name__ == "__main__":
    main()
