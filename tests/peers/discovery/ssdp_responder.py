#!/usr/bin/python3
"""A scripted SSDP responder with its own description servers, for tests of
renderer discovery against faulty or hostile peers: junk answers, answers
that point at servers that trickle or never answer, at other hosts, or at the
searching host itself. Run it inside a test network namespace
(scripts/test-netns), never on the host's interfaces.

    ip netns exec NS-peer /usr/bin/python3 ssdp_responder.py [--interface eth0] SCRIPT

SCRIPT holds one step per line. Setup steps run once at start:
    http PORT good NAME            a description server on 0.0.0.0:PORT whose
                                   every path serves a root device named NAME
                                   (%20 for a blank)
    http PORT trickle              answers 200 with a long body, one byte per
                                   half second
    http PORT silent               accepts and never answers
The other steps are played, in order, for every M-SEARCH received on
239.255.255.250:1900, as answers to the searcher:
    from ADDRESS                   send the following answers from ADDRESS
                                   (an address of this namespace); "from
                                   default" goes back to the listening socket
    answer LOCATION                an AVTransport answer with that LOCATION
    junk COUNT                     COUNT bare "HTTP/1.1 200 OK" datagrams
Prints "ready" once listening, "search from IP:PORT" per search and
"GET PORT PATH" per description request, and runs until it is terminated.
"""
import http.server
import socket
import socketserver
import struct
import sys
import threading
import time

GROUP = "239.255.255.250"
PORT = 1900
ST = "urn:schemas-upnp-org:service:AVTransport:1"

DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major><minor>0</minor></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>%s</friendlyName><UDN>uuid:6b3f1c2e-0000-4000-8000-00000000%04d</UDN></device></root>
"""


def say(text):
    print(text, flush=True)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def handler_for(port, kind, name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            say("GET %d %s" % (port, self.path))
            if kind == "good":
                body = (DESCRIPTION % (name, port)).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            elif kind == "trickle":
                self.send_response(200)
                self.send_header("Content-Type", "text/xml")
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.flush()
                try:
                    while True:
                        self.wfile.write(b"<")
                        self.wfile.flush()
                        time.sleep(0.5)
                except OSError:
                    pass
            else:
                time.sleep(3600)

    return Handler


def answer(location):
    return ("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: %s\r\n"
            "SERVER: Linux UPnP/1.0 test/1\r\nST: %s\r\nUSN: uuid:test::%s\r\n\r\n" % (location, ST, ST)).encode()


def main():
    args = sys.argv[1:]
    interface = "eth0"
    if len(args) >= 2 and args[0] == "--interface":
        interface = args[1]
        args = args[2:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    steps = []
    with open(args[0]) as script:
        for line in script:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "http":
                port, kind = int(words[1]), words[2]
                name = words[3].replace("%20", " ") if len(words) > 3 else ""
                server = Server(("0.0.0.0", port), handler_for(port, kind, name))
                threading.Thread(target=server.serve_forever, daemon=True).start()
            elif words[0] in ("from", "answer", "junk"):
                steps.append(words)
            else:
                print("unknown step: " + line.strip(), file=sys.stderr)
                return 2

    listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listen.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listen.bind(("0.0.0.0", PORT))
    index = socket.if_nametoindex(interface)
    listen.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                      struct.pack("=4s4si", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"), index))
    senders = {}

    def sender(address):
        if address == "default":
            return listen
        if address not in senders:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((address, 0))
            senders[address] = s
        return senders[address]

    say("ready")
    while True:
        data, searcher = listen.recvfrom(8192)
        if not data.startswith(b"M-SEARCH"):
            continue
        say("search from %s:%d" % searcher)
        out = listen
        for words in steps:
            if words[0] == "from":
                out = sender(words[1])
            elif words[0] == "answer":
                out.sendto(answer(words[1]), searcher)
            elif words[0] == "junk":
                for _ in range(int(words[1])):
                    out.sendto(b"HTTP/1.1 200 OK\r\n\r\n", searcher)


if __name__ == "__main__":
    sys.exit(main())
