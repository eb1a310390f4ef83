#!/usr/bin/python3
"""A hostile host for the HLS server of a DLNA session, and a player that
does what real ones do, run inside a test's network namespace (ip netns
exec). Every mode binds its sockets to --source, so one namespace can play
the renderer and another host of the same link. Each mode prints JSON lines
on standard output; its request loops are bounded in count and time and it
ends by itself.

  hold      opens --connections connections at once, sends half a request
            head on each and one more header byte every --trickle seconds;
            prints "READY {...}" once the connections are up and 2 s have
            passed, then holds them until --seconds pass or standard input
            closes and prints "END {...}". Counts: connected, failed,
            open_after_2s, open_at_end.
  fetch     --count fresh connections one after the other, each asking for
            --path with a --timeout; prints "RESULT {...}" with ok, count,
            slowest_s.
  requests  --clients kept-alive connections asking for --path as fast as
            the answers come, for --seconds; prints "RESULT {...}" with
            answered, failed.
  burst     --connections connections opened at once, then one kept-alive
            request for --path on each; prints "RESULT {...}" with
            answered (status 200 within --timeout), refused (closed without
            an answer), and ports (the local port of each refused one).
  preflight one OPTIONS request for --path as a browser player sends it
            before a ranged GET; prints "RESULT {...}" with status and
            headers (names in lower case).
  idle      one kept-alive request for --path, then nothing until the
            server closes the connection or --timeout passes; prints
            "RESULT {...}" with status, port, and closed_after_s (null when
            still open).
"""

import argparse
import json
import resource
import select
import socket
import sys
import threading
import time


def parse_target(text):
    host, _, port = text.rpartition(":")
    return host, int(port)


def new_socket(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    return s


def is_open(s):
    """False once the server closed (or reset) the connection."""
    try:
        data = s.recv(65536, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return data != b""
    except BlockingIOError:
        return True
    except OSError:
        return False


def open_at_once(source, target, count, blocking=True):
    """`count` connections whose handshakes all began before any completed
    (the kernel completes them from the listening backlog)."""
    pending = []
    for _ in range(count):
        try:
            s = new_socket(source)
            s.setblocking(False)
            s.connect_ex(target)
            pending.append(s)
        except OSError:
            pass
    connected = []
    deadline = time.monotonic() + 5
    while pending and time.monotonic() < deadline:
        poller = select.poll()
        by_fd = {s.fileno(): s for s in pending}
        for fd in by_fd:
            poller.register(fd, select.POLLOUT)
        for fd, _ in poller.poll(200):
            s = by_fd[fd]
            pending.remove(s)
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                s.setblocking(blocking)
                connected.append(s)
            else:
                s.close()
    for s in pending:
        s.close()
    return connected


def hold(args):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, args.connections + 256)), hard))
    connected = open_at_once(args.source, parse_target(args.target), args.connections, blocking=False)
    failed = args.connections - len(connected)
    head = b"GET /" + b"a" * 16
    for s in connected:
        try:
            s.send(head)
        except OSError:
            pass
    started = time.monotonic()
    last_trickle = started

    def trickle():
        for s in connected:
            try:
                s.send(b"a")
            except OSError:
                pass

    def count_open():
        return sum(1 for s in connected if is_open(s))

    while time.monotonic() - started < 2:
        time.sleep(0.1)
    print("READY " + json.dumps({"connected": len(connected), "failed": failed,
                                 "open_after_2s": count_open()}), flush=True)
    end = started + args.seconds
    stdin = select.poll()
    stdin.register(sys.stdin.fileno(), select.POLLIN)
    while time.monotonic() < end:
        if stdin.poll(200) and not sys.stdin.buffer.read1(1):
            break
        if args.trickle and time.monotonic() - last_trickle >= args.trickle:
            trickle()
            last_trickle = time.monotonic()
    print("END " + json.dumps({"open_at_end": count_open()}), flush=True)
    for s in connected:
        s.close()


def read_answer(s, deadline):
    """(status, body) of one answer on `s`, or None."""
    def more():
        left = deadline - time.monotonic()
        if left <= 0:
            return b""
        s.settimeout(left)
        return s.recv(65536)

    data = b""
    while b"\r\n\r\n" not in data:
        chunk = more()
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = more()
        if not chunk:
            return None
        body += chunk
    return status, body[:length]


def fetch(args):
    target = parse_target(args.target)
    ok, slowest = 0, 0.0
    for _ in range(args.count):
        began = time.monotonic()
        deadline = began + args.timeout
        s = new_socket(args.source)
        try:
            s.settimeout(args.timeout)
            s.connect(target)
            s.sendall(f"GET {args.path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
            answer = read_answer(s, deadline)
            if answer and answer[0] == 200 and b"#EXTM3U" in answer[1]:
                ok += 1
        except OSError:
            pass
        finally:
            s.close()
        slowest = max(slowest, time.monotonic() - began)
        time.sleep(args.pause)
    print("RESULT " + json.dumps({"ok": ok, "count": args.count, "slowest_s": round(slowest, 3)}), flush=True)


def requests(args):
    target = parse_target(args.target)
    end = time.monotonic() + args.seconds
    counts = {"answered": 0, "failed": 0}
    lock = threading.Lock()
    request = f"GET {args.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()

    def client():
        s = None
        while time.monotonic() < end:
            try:
                if s is None:
                    s = new_socket(args.source)
                    s.settimeout(5)
                    s.connect(target)
                s.sendall(request)
                answer = read_answer(s, time.monotonic() + 5)
                if answer is None:
                    raise OSError("no answer")
                with lock:
                    counts["answered"] += 1
            except OSError:
                with lock:
                    counts["failed"] += 1
                if s is not None:
                    s.close()
                s = None
                time.sleep(0.01)
        if s is not None:
            s.close()

    threads = [threading.Thread(target=client) for _ in range(args.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("RESULT " + json.dumps(counts), flush=True)


def burst(args):
    target = parse_target(args.target)
    connected = open_at_once(args.source, target, args.connections)
    request = f"GET {args.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
    for s in connected:
        try:
            s.sendall(request)
        except OSError:
            pass
    deadline = time.monotonic() + args.timeout
    answered, refused, ports = 0, 0, []
    for s in connected:
        try:
            answer = read_answer(s, deadline)
        except OSError:
            answer = None
        if answer and answer[0] == 200:
            answered += 1
        else:
            refused += 1
            ports.append(s.getsockname()[1])
    for s in connected:
        s.close()
    print("RESULT " + json.dumps({"answered": answered, "refused": refused, "ports": ports,
                                  "connected": len(connected)}), flush=True)


def preflight(args):
    target = parse_target(args.target)
    s = new_socket(args.source)
    s.settimeout(args.timeout)
    result = {"status": None, "headers": {}}
    try:
        s.connect(target)
        s.sendall(f"OPTIONS {args.path} HTTP/1.1\r\nHost: x\r\nOrigin: http://player.test\r\n"
                  "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: range\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head = data.partition(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        if head and head[0].startswith("HTTP/"):
            result["status"] = int(head[0].split()[1])
            for line in head[1:]:
                name, _, value = line.partition(":")
                result["headers"][name.strip().lower()] = value.strip()
    except OSError as e:
        result["error"] = str(e)
    finally:
        s.close()
    print("RESULT " + json.dumps(result), flush=True)


def idle(args):
    target = parse_target(args.target)
    s = new_socket(args.source)
    result = {"status": None, "port": None, "closed_after_s": None}
    try:
        s.settimeout(5)
        s.connect(target)
        result["port"] = s.getsockname()[1]
        s.sendall(f"GET {args.path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
        answer = read_answer(s, time.monotonic() + 5)
        result["status"] = answer[0] if answer else None
        began = time.monotonic()
        s.settimeout(args.timeout)
        try:
            while s.recv(65536):
                pass
            result["closed_after_s"] = round(time.monotonic() - began, 3)
        except socket.timeout:
            pass
        except OSError:
            result["closed_after_s"] = round(time.monotonic() - began, 3)
    finally:
        s.close()
    print("RESULT " + json.dumps(result), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["hold", "fetch", "requests", "burst", "preflight", "idle"])
    p.add_argument("--source", required=True)
    p.add_argument("--target", required=True)
    p.add_argument("--connections", type=int, default=1100)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--trickle", type=float, default=0)
    p.add_argument("--path", default="/")
    p.add_argument("--count", type=int, default=19)
    p.add_argument("--timeout", type=float, default=5)
    p.add_argument("--pause", type=float, default=0.2)
    p.add_argument("--clients", type=int, default=4)
    args = p.parse_args()
    {"hold": hold, "fetch": fetch, "requests": requests, "burst": burst, "preflight": preflight,
     "idle": idle}[args.mode](args)


if __name__ == "__main__":
    main()
