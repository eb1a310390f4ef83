#!/usr/bin/python3
"""A scripted mDNS responder for tests: sends prepared packets to 224.0.0.251:5353
from port 5353, so faults (malformed packets, odd TXT records, a port change
without goodbye) can be played at the browser. Run it inside a test network
namespace (scripts/test-netns), never on the host's interfaces.

    ip netns exec NS-peer /usr/bin/python3 mdns_responder.py [--interface eth0] SCRIPT

SCRIPT holds one step per line:
    send HEX                       one raw datagram (any bytes, malformed ones too)
    announce INSTANCE HOST IP PORT TTL KEY=VALUE...
                                   a DNS-SD announcement of a _googlecast._tcp
                                   instance (PTR, SRV, TXT, A/AAAA; SRV, TXT and
                                   addresses with the cache-flush bit); a TXT
                                   string is written as given, so "flag" (no '=')
                                   and repeated keys are possible; INSTANCE and
                                   strings may use %20 for a blank
    goodbye INSTANCE HOST IP PORT  the same records with TTL 0
    sleep SECONDS
Lines starting with '#' and empty lines are skipped. Prints "done" when the
script has been played, then keeps the socket open until stdin closes or it
is terminated.
"""
import ipaddress
import socket
import struct
import sys
import time

GROUP = "224.0.0.251"
PORT = 5353
TYPE = "_googlecast._tcp.local."


def name(text):
    out = b""
    for label in [l for l in text.split(".") if l]:
        raw = label.replace("%20", " ").encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(rname, rtype, ttl, rdata, flush):
    klass = 1 | (0x8000 if flush else 0)
    return name(rname) + struct.pack("!HHIH", rtype, klass, ttl, len(rdata)) + rdata


def announcement(instance, host, ip, port, ttl, strings):
    full = instance + "." + TYPE
    txt = b"".join(bytes([len(s)]) + s for s in (x.replace("%20", " ").encode() for x in strings)) or b"\0"
    addr = ipaddress.ip_address(ip)
    records = [
        record(TYPE, 12, ttl, name(full), False),
        record(full, 33, ttl, struct.pack("!HHH", 0, 0, port) + name(host), True),
        record(full, 16, ttl, txt, True),
        record(host, 1 if addr.version == 4 else 28, ttl, addr.packed, True),
    ]
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def main():
    args = sys.argv[1:]
    interface = "eth0"
    if len(args) >= 2 and args[0] == "--interface":
        interface = args[1]
        args = args[2:]
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    s.bind(("0.0.0.0", PORT))
    index = socket.if_nametoindex(interface)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, struct.pack("=4s4si", socket.inet_aton(GROUP),
                                                                         socket.inet_aton("0.0.0.0"), index))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    with open(args[0]) as script:
        for line in script:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "send":
                s.sendto(bytes.fromhex(words[1]), (GROUP, PORT))
            elif words[0] == "announce":
                s.sendto(announcement(words[1], words[2], words[3], int(words[4]), int(words[5]), words[6:]),
                         (GROUP, PORT))
            elif words[0] == "goodbye":
                s.sendto(announcement(words[1], words[2], words[3], int(words[4]), 0, []), (GROUP, PORT))
            elif words[0] == "sleep":
                time.sleep(float(words[1]))
            else:
                print("unknown step: " + line.strip(), file=sys.stderr)
                return 2
    print("done", flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
