"""Connections the service ends on its own: a client that never reads what it
is sent, and a client of another user. Other clients are served on."""

import os
import select
import socket
import subprocess
import sys

import pytest

from conftest import Client
from peer_required import peer_unavailable

PROBE = '{"id":999,"method":"get_state"}\n'
PROBE_ANSWER = '{"type":"response","id":999,"result":{"state":"idle"}}'
EVENT = '{"type":"event","event":"state_changed","data":{"state":"idle"}}'
MAX_QUEUED_LINES = 1024


def lines_to_overflow():
    """More lines than the service can ever hold for one client: its socket's
    send buffer (twice over, counting every line as 56 bytes of bare data
    with no bookkeeping) plus the queue of 1024, with room to spare."""
    try:
        with open("/proc/sys/net/core/wmem_default") as f:
            send_buffer = int(f.read())
    except (OSError, ValueError):
        send_buffer = 212992
    return MAX_QUEUED_LINES + 2 * send_buffer // 56 + 1000


def closed_by_service(sock):
    """Whether the service has shut the connection down (seen at once, even
    with unread lines still waiting)."""
    poller = select.poll()
    poller.register(sock, select.POLLRDHUP)
    return any(mask & (select.POLLRDHUP | select.POLLHUP | select.POLLERR) for _, mask in poller.poll(0))


def drain(sock):
    """Everything left to read, and how the stream ended: "eof" or "reset"."""
    sock.settimeout(10)
    data = b""
    while True:
        try:
            chunk = sock.recv(1 << 16)
        except ConnectionResetError:
            return data, "reset"
        if not chunk:
            return data, "eof"
        data += chunk


def discard_pending(client):
    """Reads what has arrived so far (pushed events) and drops whole lines."""
    client.sock.setblocking(False)
    try:
        while True:
            chunk = client.sock.recv(1 << 16)
            if not chunk:
                break
            client.buffer += chunk
    except BlockingIOError:
        pass
    finally:
        client.sock.setblocking(True)
    client.buffer = client.buffer[client.buffer.rfind(b"\n") + 1:]


class RequestFlood:
    """The victim writes requests and reads nothing: the answers pile up."""

    def __init__(self, daemon, victim):
        self.victim = victim
        self.sent = 0
        victim.sock.settimeout(30)

    def step(self, count):
        first = self.sent + 1
        self.sent += count
        requests = "".join('{"id":%d,"method":"get_state"}\n' % i for i in range(first, self.sent + 1))
        try:
            self.victim.sock.sendall(requests.encode())
        except (BrokenPipeError, ConnectionResetError):
            pass  # closed while still writing
        except socket.timeout:
            pytest.fail("the service stopped reading the connection but did not close it")

    def check(self, lines):
        assert lines == ['{"type":"response","id":%d,"result":{"state":"idle"}}' % i
                         for i in range(1, len(lines) + 1)]


class EventFlood:
    """Another client stops while idle, again and again; each stop pushes a
    state event to every client, the victim too, which reads nothing. The
    batches stay within the event ring, so readers that keep up miss
    nothing."""

    def __init__(self, daemon, victim):
        self.daemon = daemon
        self.busy = Client(daemon.socket_path)
        self.sent = 0

    def step(self, count):
        first = self.sent + 1
        self.sent += count
        self.busy.send("".join('{"id":%d,"method":"stop_cast"}\n' % i for i in range(first, self.sent + 1)))
        for i in range(first, self.sent + 1):
            assert self.busy.next_response(timeout=10) == '{"type":"response","id":%d,"result":null}' % i

    def check(self, lines):
        assert set(lines) == {EVENT}
        assert "IPC client is not reading, closing its connection" in self.daemon.output()


@pytest.mark.parametrize("flood", [RequestFlood, EventFlood], ids=["requests", "events"])
def test_a_client_that_never_reads_is_closed_and_others_are_served(daemon, flood):
    bystander = Client(daemon.socket_path)
    bystander.send(PROBE)
    assert bystander.next_response() == PROBE_ANSWER
    victim = Client(daemon.socket_path)
    # A small receive buffer of its own; the service's send buffer is what
    # really holds the lines back.
    victim.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    victim.send(PROBE)
    assert victim.next_response() == PROBE_ANSWER  # surely accepted by now

    # Far more than ever fit in the socket and the queue together: a
    # service that reads and answers all of it has failed to close.
    n = lines_to_overflow()
    limit = 10 * n
    f = flood(daemon, victim)
    while not closed_by_service(victim.sock):
        assert f.sent < limit, f"still open after {f.sent} lines"
        f.step(32)
        discard_pending(bystander)

    # What the service had written before it gave up is still there, in
    # order; then the stream ends, far short of all that was asked for.
    data, how = drain(victim.sock)
    assert how in ("eof", "reset")
    # (A line the service was cut off in the middle of is no line.)
    lines = data.decode(errors="replace").split("\n")[:-1]
    assert 0 < len(lines) < f.sent, len(lines)
    f.check(lines)

    # Everyone else is served on, old and new clients alike.
    discard_pending(bystander)
    bystander.send(PROBE)
    assert bystander.next_response() == PROBE_ANSWER
    late = Client(daemon.socket_path)
    late.send(PROBE)
    assert late.next_response() == PROBE_ANSWER
    assert daemon.proc.poll() is None


CONNECT_AS = r"""
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(10)
s.connect(sys.argv[1])
try:
    s.sendall(b'{"id":1,"method":"get_state"}\n')
except OSError:
    pass  # already closed
data = b""
try:
    while b"\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            print("eof " + repr(data))
            sys.exit(0)
        data += chunk
except ConnectionResetError:
    print("reset " + repr(data))
    sys.exit(0)
except socket.timeout:
    print("timeout " + repr(data))
    sys.exit(0)
print(data.decode().split("\n")[0])
"""

# (uid, gid) of the connecting process -> answered or not. Only the user
# counts, not the group.
PEERS = [
    (65534, 65534, False),
    (12345, 0, False),
    (0, 65534, True),
    (0, 0, True),
]


def test_a_client_of_another_user_is_closed_at_once(daemon):
    if os.geteuid() != 0:
        peer_unavailable("needs root to connect as another user")
    # The socket is private to the service's user; open this test's own copy
    # up so that others get as far as the service's own check.
    path = daemon.socket_path
    directory = os.path.dirname(path)
    for d in (directory, os.path.dirname(directory), os.path.dirname(os.path.dirname(directory))):
        os.chmod(d, 0o711)
    os.chmod(path, 0o666)

    own = Client(path)
    for uid, gid, answered in PEERS:
        r = subprocess.run([sys.executable, "-c", CONNECT_AS, path], user=uid, group=gid, extra_groups=[],
                           capture_output=True, timeout=30)
        out = r.stdout.decode().strip()
        assert r.returncode == 0, (uid, gid, r.stderr.decode())
        if answered:
            assert out == '{"type":"response","id":1,"result":{"state":"idle"}}', (uid, gid, out)
        else:
            assert out in ("eof b''", "reset b''"), (uid, gid, out)
        # The service's own clients are served on.
        own.send(PROBE)
        assert own.next_response() == PROBE_ANSWER
    refused = sum(1 for _, _, answered in PEERS if not answered)
    assert daemon.output().count("refusing IPC connection from another user") == refused, daemon.output()
