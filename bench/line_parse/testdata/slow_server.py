# Serves a 6 MiB file at about 1.3 MB/s so downloaders redraw their progress.
import http.server
import sys
import time

SIZE = 6 * 1024 * 1024


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _head(self):
        self.send_response(200)
        self.send_header("Content-Type", "video/mp4")
        self.send_header("Content-Length", str(SIZE))
        self.end_headers()

    def do_HEAD(self):
        self._head()

    def do_GET(self):
        self._head()
        sent = 0
        while sent < SIZE:
            n = min(65536, SIZE - sent)
            self.wfile.write(b"\0" * n)
            sent += n
            time.sleep(0.05)


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
