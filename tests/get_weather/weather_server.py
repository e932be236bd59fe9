#!/usr/bin/python3
"""A scripted weather service for the tests, on 127.0.0.1 and a free port (printed first).
The `query` parameter (the place asked for) picks the answer:
  echo                  the request line and headers, as the body
  redirect N            a chain of N redirects, then "arrived"
  status CODE           that status with a short body
  hex HEX [TYPE...]     the bytes HEX, with the content type TYPE (none when absent)
  big N                 N bytes of 'x'
  chunked N             N bytes of 'x' in chunks, with no length announced
  hang                  never answers (and prints "hang" once the request is in)
  empty                 an empty body
  goto URL              one redirect to URL
  short                 a head promising 100 bytes, then 10 and a closed connection
Requests for /r?n=N continue a redirect chain."""
import http.server, sys, threading, time, urllib.parse


print_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, code, body, content_type="text/plain; charset=utf-8", extra=()):
        self.send_response_only(code)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, n):
        if n == 0:
            self.answer(200, b"arrived")
        else:
            self.answer(302, b"", extra=[("Location", f"/r?n={n - 1}")])

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        if url.path == "/r":
            return self.redirect(int(params["n"][0]))
        place = params.get("query", [""])[0]
        words = place.split(" ")
        if place == "echo":
            head = self.requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
            return self.answer(200, head.encode())
        if words[0] == "redirect":
            return self.redirect(int(words[1]))
        if words[0] == "status":
            return self.answer(int(words[1]), f"status body {words[1]}".encode())
        if words[0] == "hex":
            ctype = " ".join(words[2:]) or None
            return self.answer(200, bytes.fromhex(words[1]), content_type=ctype)
        if words[0] == "big":
            return self.answer(200, b"x" * int(words[1]))
        if words[0] == "chunked":
            self.send_response_only(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            left = int(words[1])
            while left > 0:
                n = min(left, 1000)
                self.wfile.write(b"%x\r\n" % n + b"x" * n + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
            return
        if place == "hang":
            with print_lock:
                sys.stdout.write("hang\n")
                sys.stdout.flush()
            time.sleep(60)
            return
        if words[0] == "goto":
            return self.answer(302, b"", extra=[("Location", words[1])])
        if place == "short":
            self.send_response_only(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            self.close_connection = True
            return
        if place == "empty":
            return self.answer(200, b"")
        self.answer(400, b"unknown script")


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 256  # many calls connect at once


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
