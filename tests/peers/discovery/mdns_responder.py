#!/usr/bin/python3
"""A scripted mDNS responder for tests: sends prepared packets to 224.0.0.251:5353
from port 5353, so faults (malformed packets, odd TXT records, a port change
without goodbye, floods, unicast answers, a receiver that falls silent) can be
played at the browser. Run it inside a test network namespace
(scripts/test-netns), never on the host's interfaces.

    ip netns exec NS-peer /usr/bin/python3 mdns_responder.py [--interface eth0] [--answer] SCRIPT

SCRIPT holds one step per line:
    send HEX                       one raw datagram (any bytes, malformed ones too)
    announce INSTANCE HOST IP PORT TTL KEY=VALUE...
                                   a DNS-SD announcement of a _googlecast._tcp
                                   instance (PTR, SRV, TXT, A/AAAA; SRV, TXT and
                                   addresses with the cache-flush bit); a TXT
                                   string is written as given, so "flag" (no '=')
                                   and repeated keys are possible; INSTANCE and
                                   strings may use %20 for a blank. TTL is one
                                   number for every record, or LONG/SHORT: LONG
                                   for PTR and TXT, SHORT for SRV and addresses
                                   (as avahi does: 4500/120)
    goodbye INSTANCE HOST IP PORT  the same records with TTL 0
    flood KIND COUNT PER_DATAGRAM  COUNT records of the largest TTL in datagrams
                                   of PER_DATAGRAM records: KIND "a" (addresses
                                   of made-up hosts), "srv" or "ptr" (made-up
                                   instances of the service type)
    to ADDRESS                     send the following steps to ADDRESS:5353
                                   (unicast) instead of the group; "to group"
                                   goes back
    sleep SECONDS
Lines starting with '#' and empty lines are skipped. Every query received
from the group is printed as "query NAME TYPE". With --answer, a query for
the service type's PTR records is answered by sending the last announcement
again (until a goodbye). Prints "done" when the script has been played, then
keeps listening (and answering) until it is terminated.
"""
import ipaddress
import socket
import struct
import sys
import threading
import time

GROUP = "224.0.0.251"
PORT = 5353
TYPE = "_googlecast._tcp.local."
MAX_TTL = 0xFFFFFFFF


def name(text):
    out = b""
    for label in [l for l in text.split(".") if l]:
        raw = label.replace("%20", " ").encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(rname, rtype, ttl, rdata, flush):
    klass = 1 | (0x8000 if flush else 0)
    return name(rname) + struct.pack("!HHIH", rtype, klass, ttl, len(rdata)) + rdata


def message(records):
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def ttls(text):
    if "/" in text:
        long_ttl, short_ttl = text.split("/", 1)
        return int(long_ttl), int(short_ttl)
    return int(text), int(text)


def announcement(instance, host, ip, port, ttl_text, strings):
    long_ttl, short_ttl = ttls(ttl_text)
    full = instance + "." + TYPE
    txt = b"".join(bytes([len(s)]) + s for s in (x.replace("%20", " ").encode() for x in strings)) or b"\0"
    addr = ipaddress.ip_address(ip)
    return message([
        record(TYPE, 12, long_ttl, name(full), False),
        record(full, 33, short_ttl, struct.pack("!HHH", 0, 0, port) + name(host), True),
        record(full, 16, long_ttl, txt, True),
        record(host, 1 if addr.version == 4 else 28, short_ttl, addr.packed, True),
    ])


def flood(kind, count, per_datagram):
    datagrams = []
    for start in range(0, count, per_datagram):
        records = []
        for i in range(start, min(count, start + per_datagram)):
            if kind == "a":
                records.append(record("flood%d.local." % i, 1, MAX_TTL, bytes([10, 9, (i >> 8) & 255, i & 255]),
                                      False))
            elif kind == "srv":
                records.append(record("Flood%d.%s" % (i, TYPE), 33, MAX_TTL,
                                      struct.pack("!HHH", 0, 0, 1) + name("flood.local."), False))
            elif kind == "ptr":
                records.append(record(TYPE, 12, MAX_TTL, name("Flood%d.%s" % (i, TYPE)), False))
            else:
                raise ValueError("unknown flood kind " + kind)
        datagrams.append(message(records))
    return datagrams


def read_name(data, at):
    labels = []
    jumps = 0
    end = None
    while True:
        length = data[at]
        if length & 0xC0 == 0xC0:
            if end is None:
                end = at + 2
            at = ((length & 0x3F) << 8) | data[at + 1]
            jumps += 1
            if jumps > 32:
                raise ValueError("pointer loop")
            continue
        if length == 0:
            return ".".join(labels) + ".", (end if end is not None else at + 1)
        labels.append(data[at + 1:at + 1 + length].decode(errors="replace"))
        at += 1 + length


def questions(data):
    if len(data) < 12:
        return []
    flags, qdcount = struct.unpack("!2xHH6x", data[:12])
    if flags & 0x8000:
        return []
    out = []
    at = 12
    for _ in range(qdcount):
        qname, at = read_name(data, at)
        qtype, _klass = struct.unpack("!HH", data[at:at + 4])
        at += 4
        out.append((qname, qtype))
    return out


class Responder:
    def __init__(self, interface, answer):
        self.answer = answer
        self.last_announcement = None
        self.lock = threading.Lock()
        self.destination = (GROUP, PORT)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind(("0.0.0.0", PORT))
        index = socket.if_nametoindex(interface)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                     struct.pack("=4s4si", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"), index))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("=4s4si", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"), index))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        self.socket = s
        threading.Thread(target=self.listen, daemon=True).start()

    def send(self, datagram, to=None):
        with self.lock:
            self.socket.sendto(datagram, to or self.destination)

    def listen(self):
        while True:
            data, _sender = self.socket.recvfrom(9000)
            try:
                asked = questions(data)
            except (ValueError, IndexError, struct.error):
                continue
            for qname, qtype in asked:
                print("query %s %d" % (qname, qtype), flush=True)
            wants_ptr = any(q.lower() == TYPE and t in (12, 255) for q, t in asked)
            with self.lock:
                reply = self.last_announcement if self.answer and wants_ptr else None
            if reply:
                self.send(reply, (GROUP, PORT))

    def play(self, words):
        step = words[0]
        if step == "send":
            self.send(bytes.fromhex(words[1]))
        elif step == "announce":
            datagram = announcement(words[1], words[2], words[3], int(words[4]), words[5], words[6:])
            with self.lock:
                self.last_announcement = datagram
            self.send(datagram)
        elif step == "goodbye":
            with self.lock:
                self.last_announcement = None
            self.send(announcement(words[1], words[2], words[3], int(words[4]), "0", []))
        elif step == "flood":
            for datagram in flood(words[1], int(words[2]), int(words[3])):
                self.send(datagram)
        elif step == "to":
            self.destination = (GROUP, PORT) if words[1] == "group" else (words[1], PORT)
        elif step == "sleep":
            time.sleep(float(words[1]))
        else:
            return False
        return True


def main():
    args = sys.argv[1:]
    interface = "eth0"
    answer = False
    while args and args[0].startswith("--"):
        if args[0] == "--interface" and len(args) >= 2:
            interface = args[1]
            args = args[2:]
        elif args[0] == "--answer":
            answer = True
            args = args[1:]
        else:
            break
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    responder = Responder(interface, answer)
    with open(args[0]) as script:
        for line in script:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if not responder.play(words):
                print("unknown step: " + line.strip(), file=sys.stderr)
                return 2
    print("done", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
