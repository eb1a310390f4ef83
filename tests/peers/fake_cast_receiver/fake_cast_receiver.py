#!/usr/bin/python3
"""A fake Cast receiver for tests: the Cast v2 control channel over TLS on
127.0.0.1 with a certificate made at start, frames encoded here (not by the
code under test).

Prints "PORT <n>" once listening. Every frame received is printed as one line
"RECV <json>" ({"ns", "src", "dst", "type": "text"|"binary", "payload"}), and
"CLOSED" when the sender's connection ends. Commands on standard input, one
per line:
  ping [source]              send a heartbeat PING (default source receiver-0)
  send <ns> <source> <json>  send a text message
  binary <ns> <source>       send a binary message of three bytes
  raw <hex>                  write bytes as they are
  flood <count> <size> <ns> <source> <text>
                             send <count> text messages at once, each the
                             text with every "PAD" replaced by <size> x's
  half <size>                write the first half of a frame of a <size>-byte
                             webrtc payload from the app, then nothing more
  close-app                  CLOSE on the connection namespace from the app
  close-platform             CLOSE on the connection namespace from receiver-0
  abort                      close the TCP connection at once
Options choose the scripted answers and hostile behaviours (see --help).
"""
import argparse
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading

NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
NS_HEARTBEAT = "urn:x-cast:com.google.cast.tp.heartbeat"
NS_RECEIVER = "urn:x-cast:com.google.cast.receiver"
NS_WEBRTC = "urn:x-cast:com.google.cast.webrtc"
TRANSPORT_ID = "web-5"
SESSION_ID = "sess-1"


def varint(n):
    out = bytearray()
    n &= (1 << 64) - 1
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def encode_message(ns, source, dest, payload, binary=False):
    def field(tag, data):
        return bytes([tag]) + varint(len(data)) + data

    body = b"\x08\x00"
    body += field(0x12, source.encode())
    body += field(0x1A, dest.encode())
    body += field(0x22, ns.encode())
    body += b"\x28" + (b"\x01" if binary else b"\x00")
    body += field(0x3A if binary else 0x32, payload if binary else payload.encode())
    return struct.pack(">I", len(body)) + body


def read_varint(buf, pos):
    shift = 0
    value = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def decode_message(body):
    fields = {}
    pos = 0
    while pos < len(body):
        tag, pos = read_varint(body, pos)
        number, wire = tag >> 3, tag & 7
        if wire == 0:
            value, pos = read_varint(body, pos)
        elif wire == 2:
            length, pos = read_varint(body, pos)
            value = bytes(body[pos:pos + length])
            pos += length
        else:
            raise ValueError("unexpected wire type %d" % wire)
        fields[number] = value
    binary = fields.get(5, 0) == 1
    return {
        "version": fields.get(1),
        "src": fields.get(2, b"").decode(),
        "dst": fields.get(3, b"").decode(),
        "ns": fields.get(4, b"").decode(),
        "type": "binary" if binary else "text",
        "payload": fields.get(7, b"").hex() if binary else fields.get(6, b"").decode(),
    }


def make_certificate(directory):
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=test-receiver"], check=True, capture_output=True)
    return cert, key


class Receiver:
    def __init__(self, args):
        self.args = args
        self.conn = None
        self.lock = threading.Lock()
        self.out_lock = threading.Lock()

    def emit(self, line):
        with self.out_lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    def send(self, ns, source, dest, payload, binary=False):
        with self.lock:
            if self.conn is None:
                return
            try:
                self.conn.sendall(encode_message(ns, source, dest, payload, binary))
            except OSError:
                pass

    def send_raw(self, data):
        with self.lock:
            if self.conn is not None:
                try:
                    self.conn.sendall(data)
                except OSError:
                    pass

    def abort(self):
        # Wake the reader without sending anything; it then closes the socket
        # with a zero linger time, which resets the connection.
        with self.lock:
            if self.conn is not None:
                try:
                    self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    socket.socket.shutdown(self.conn, socket.SHUT_RD)
                except OSError:
                    pass
                self.conn = None

    def flood(self, count, size, ns, source, text):
        frame = encode_message(ns, source, "sender-0", text.replace("PAD", "x" * size))
        with self.lock:
            if self.conn is None:
                return
            try:
                for _ in range(count):
                    self.conn.sendall(frame)
            except OSError:
                pass

    def flood_option(self, spec):
        """An option "COUNT:SIZE": unrelated application messages ahead of a reply."""
        if spec:
            count, size = (int(x) for x in spec.split(":"))
            self.flood(count, size, NS_WEBRTC, TRANSPORT_ID, '{"type":"FLOOD","pad":"PAD"}')

    def ping_loop(self, conn, every):
        while True:
            threading.Event().wait(every)
            with self.lock:
                if self.conn is not conn:
                    return
            self.send(NS_HEARTBEAT, "receiver-0", "sender-0", '{"type":"PING"}')

    def receiver_status(self, request_id, apps):
        return json.dumps({"requestId": request_id, "type": "RECEIVER_STATUS",
                           "status": {"applications": apps, "volume": {"level": 1.0, "muted": False}}})

    def app_entry(self, app_id, transport=True):
        entry = {"appId": app_id, "sessionId": SESSION_ID, "displayName": "Mirroring",
                 "statusText": "Ready", "namespaces": [{"name": NS_WEBRTC}]}
        if transport:
            entry["transportId"] = TRANSPORT_ID
        return entry

    def on_message(self, msg):
        a = self.args
        if msg["type"] != "text":
            return
        try:
            payload = json.loads(msg["payload"])
        except ValueError:
            return
        kind = payload.get("type") if isinstance(payload, dict) else None
        rid = payload.get("requestId") if isinstance(payload, dict) else None
        if msg["ns"] == NS_RECEIVER and kind == "LAUNCH":
            if a.ping_before_launch_reply:
                self.send(NS_HEARTBEAT, "receiver-0", "sender-0", '{"type":"PING"}')
            self.flood_option(a.flood_before_launch_reply)
            if a.launch == "silent":
                return
            if a.launch == "error":
                self.send(NS_RECEIVER, "receiver-0", "sender-0",
                          json.dumps({"requestId": rid, "type": "LAUNCH_ERROR", "reason": "NOT_ALLOWED"}))
            elif a.launch == "error-no-reason":
                self.send(NS_RECEIVER, "receiver-0", "sender-0", json.dumps({"requestId": rid, "type": "LAUNCH_ERROR"}))
            elif a.launch == "no-transport":
                self.send(NS_RECEIVER, "receiver-0", "sender-0",
                          self.receiver_status(rid, [self.app_entry(payload["appId"], transport=False)]))
            elif a.launch == "other-first":
                self.send(NS_RECEIVER, "receiver-0", "sender-0",
                          self.receiver_status(rid, [dict(self.app_entry("E8C28D3C"), transportId="backdrop-1",
                                                          sessionId="sess-0"),
                                                     self.app_entry(payload["appId"])]))
            else:
                self.send(NS_RECEIVER, "receiver-0", "sender-0",
                          self.receiver_status(rid, [self.app_entry(payload["appId"])]))
        elif msg["ns"] == NS_RECEIVER and kind == "STOP":
            self.flood_option(a.flood_before_stop_reply)
            if a.stop == "silent":
                return
            if a.stop == "invalid":
                self.send(NS_RECEIVER, "receiver-0", "sender-0",
                          json.dumps({"requestId": rid, "type": "INVALID_REQUEST", "reason": "INVALID_SESSION_ID"}))
            else:
                self.send(NS_RECEIVER, "receiver-0", "sender-0", self.receiver_status(rid, []))
        elif msg["ns"] == NS_WEBRTC and kind == "OFFER" and a.answer:
            self.send(NS_WEBRTC, TRANSPORT_ID, msg["src"],
                      json.dumps({"type": "ANSWER", "seqNum": payload.get("seqNum", 0), "result": "ok",
                                  "answer": {"udpPort": 50000, "sendIndexes": [0], "ssrcs": [2]}}))

    def read_loop(self, conn):
        buf = b""
        while True:
            try:
                data = conn.recv(65536)
            except (OSError, ssl.SSLError):
                data = b""
            if not data:
                with self.lock:
                    if self.conn is conn:
                        self.conn = None
                try:
                    conn.close()
                except OSError:
                    pass
                self.emit("CLOSED")
                return
            buf += data
            while len(buf) >= 4:
                (length,) = struct.unpack(">I", buf[:4])
                if len(buf) < 4 + length:
                    break
                body, buf = buf[4:4 + length], buf[4 + length:]
                msg = decode_message(body)
                self.emit("RECV " + json.dumps(msg))
                self.on_message(msg)

    def command_loop(self):
        for line in sys.stdin:
            parts = line.strip().split(" ", 3)
            if not parts or not parts[0]:
                continue
            cmd = parts[0]
            if cmd == "ping":
                self.send(NS_HEARTBEAT, parts[1] if len(parts) > 1 else "receiver-0", "sender-0", '{"type":"PING"}')
            elif cmd == "send":
                self.send(parts[1], parts[2], "sender-0", parts[3])
            elif cmd == "binary":
                self.send(parts[1], parts[2], "sender-0", b"\x01\x02\x03", binary=True)
            elif cmd == "raw":
                self.send_raw(bytes.fromhex(parts[1]))
            elif cmd == "flood":
                count, size, ns, rest = line.strip().split(" ", 4)[1:]
                source, text = rest.split(" ", 1)
                self.flood(int(count), int(size), ns, source, text)
            elif cmd == "half":
                frame = encode_message(NS_WEBRTC, TRANSPORT_ID, "sender-0", "x" * int(parts[1]))
                self.send_raw(frame[:len(frame) // 2])
            elif cmd == "close-app":
                self.send(NS_CONNECTION, TRANSPORT_ID, "sender-0", '{"type":"CLOSE"}')
            elif cmd == "close-platform":
                self.send(NS_CONNECTION, "receiver-0", "sender-0", '{"type":"CLOSE"}')
            elif cmd == "abort":
                self.abort()
            self.emit("DONE " + cmd)
        os._exit(0)

    def run(self):
        with tempfile.TemporaryDirectory() as directory:
            cert, key = make_certificate(directory)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            versions = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}
            if self.args.tls_max:
                ctx.maximum_version = versions[self.args.tls_max]
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            self.emit("PORT %d" % listener.getsockname()[1])
            threading.Thread(target=self.command_loop, daemon=True).start()
            while True:
                raw, _ = listener.accept()
                if self.args.no_handshake:
                    # Accept TCP, never speak TLS.
                    threading.Thread(target=lambda s=raw: s.recv(1 << 20), daemon=True).start()
                    continue
                try:
                    conn = ctx.wrap_socket(raw, server_side=True)
                except (OSError, ssl.SSLError) as e:
                    self.emit("HANDSHAKE-FAILED " + str(e).replace("\n", " "))
                    continue
                self.emit("CONNECTED " + conn.version())
                with self.lock:
                    self.conn = conn
                threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()
                if self.args.ping_every:
                    threading.Thread(target=self.ping_loop, args=(conn, self.args.ping_every), daemon=True).start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--launch", default="ok",
                   choices=["ok", "error", "error-no-reason", "silent", "no-transport", "other-first"])
    p.add_argument("--stop", default="ok", choices=["ok", "invalid", "silent"])
    p.add_argument("--answer", action="store_true", help="answer a webrtc OFFER with an ANSWER")
    p.add_argument("--ping-before-launch-reply", action="store_true")
    p.add_argument("--ping-every", type=float, metavar="SECONDS", help="send a heartbeat PING this often")
    p.add_argument("--flood-before-launch-reply", metavar="COUNT:SIZE",
                   help="send COUNT unrelated app messages of SIZE padding bytes before the LAUNCH reply")
    p.add_argument("--flood-before-stop-reply", metavar="COUNT:SIZE",
                   help="the same before the STOP reply")
    p.add_argument("--no-handshake", action="store_true")
    p.add_argument("--tls-max", choices=["1.2", "1.3"])
    Receiver(p.parse_args()).run()


if __name__ == "__main__":
    main()
