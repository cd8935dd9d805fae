#!/usr/bin/env python3
"""Loopback servers that hold the launcher's requests, for tests/window/exit.sh.

  stall_server.py silent DIR
      Accepts connections and reads them, but never answers.
  stall_server.py proxy DIR UPSTREAM PASS
      Forwards each request to UPSTREAM (http://127.0.0.1:PORT). The first PASS
      chunk requests (paths under /chunks/) are answered whole; every later one gets
      its head and half its body, and then nothing more. PASS -1: all pass.

Both print the port into DIR/port once they listen, and append one line per
request to DIR/requests: "held PATH" for a held request, "sent PATH" for an
answered one, "open" for each connection of the silent server. They run until
they are stopped; held connections stay open until then.
"""
import http.client
import os
import socketserver
import sys
import threading

mode, out = sys.argv[1], sys.argv[2]
lock = threading.Lock()
passed = 0


def note(line):
    with lock:
        with open(os.path.join(out, "requests"), "a") as f:
            f.write(line + "\n")


def hold(sock):
    # Until the client gives up; the server never ends a held connection itself.
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def read_request(rfile):
    line = rfile.readline(65536).decode("latin-1")
    if not line:
        return None
    method, path, _ = line.split(" ", 2)
    headers = []
    length = 0
    while True:
        h = rfile.readline(65536).decode("latin-1")
        if h in ("\r\n", "\n", ""):
            break
        name, _, value = h.partition(":")
        headers.append((name.strip(), value.strip()))
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = rfile.read(length) if length else None
    return method, path, headers, body


class Silent(socketserver.BaseRequestHandler):
    def handle(self):
        note("open")
        hold(self.request)


class Proxy(socketserver.StreamRequestHandler):
    def handle(self):
        global passed
        while True:
            request = read_request(self.rfile)
            if request is None:
                return
            method, path, headers, body = request
            upstream = http.client.HTTPConnection(sys.argv[3].split("//", 1)[1], timeout=30)
            keep = {n: v for n, v in headers if n.lower() not in ("host", "connection", "content-length")}
            upstream.request(method, path, body=body, headers=keep)
            answer = upstream.getresponse()
            data = answer.read()
            upstream.close()
            head = "HTTP/1.1 %d %s\r\n" % (answer.status, answer.reason)
            for name, value in answer.getheaders():
                if name.lower() not in ("connection", "content-length", "transfer-encoding"):
                    head += "%s: %s\r\n" % (name, value)
            head += "Content-Length: %d\r\n\r\n" % len(data)
            stall = False
            if path.startswith("/chunks/"):
                with lock:
                    limit = int(sys.argv[4])
                    stall = limit >= 0 and passed >= limit
                    if not stall:
                        passed += 1
            if stall:
                note("held " + path)
                self.wfile.write(head.encode("latin-1") + data[: len(data) // 2])
                self.wfile.flush()
                hold(self.request)
                return
            self.wfile.write(head.encode("latin-1") + data)
            self.wfile.flush()
            note("sent " + path)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Silent if mode == "silent" else Proxy)
with open(os.path.join(out, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(out, "port.tmp"), os.path.join(out, "port"))
server.serve_forever()
