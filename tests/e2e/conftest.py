"""Fixtures that run the real vorlacastd binary in a network namespace of its
own (only loopback, with multicast routed there), so its mDNS and SSDP
traffic never leaves the machine. Its Unix socket is a file path, so the
tests, outside the namespace, still reach it."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

# The shared skip-or-fail helper of tests/support: a missing peer skips on a
# desktop and fails under CI.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from peer_required import peer_unavailable  # noqa: E402

NS_SETUP = (
    "ip link set lo up && ip link set lo multicast on && "
    "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && exec \"$0\" \"$@\""
)


def binary():
    path = os.environ.get("VORLACASTD_BINARY")
    if not path or not os.path.exists(path):
        peer_unavailable("VORLACASTD_BINARY does not name the built vorlacastd")
    return path


def namespaces_work():
    try:
        r = subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"], capture_output=True, timeout=10)
        return r.returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def wait_for(predicate, timeout=10.0, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class Daemon:
    """One vorlacastd process with its own runtime directory."""

    def __init__(self, runtime_dir, home, extra_env=None, wrapper=None):
        self.runtime_dir = runtime_dir
        self.socket_path = os.path.join(runtime_dir, "vorlacast", "vorlacastd.sock")
        self.log_path = os.path.join(runtime_dir, "..", f"daemon-{time.monotonic_ns()}.log")
        env = dict(os.environ)
        env.update({"XDG_RUNTIME_DIR": runtime_dir, "HOME": home, "NO_COLOR": "1", "VORLACAST_LOG": "debug",
                    "VORLACAST_WORKER_THREADS": "2"})
        env.update(extra_env or {})
        command = wrapper or ["unshare", "-n", "sh", "-c", NS_SETUP]
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(command + [binary()], env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def wait_listening(self, timeout=10.0):
        ok = wait_for(lambda: "IPC socket listening" in self.output() or self.proc.poll() is not None, timeout)
        return ok and self.proc.poll() is None

    def output(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


class Client:
    """A JSON-lines client of the control socket."""

    def __init__(self, path, timeout=5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.buffer = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.sock.sendall(data)

    def read_line(self, timeout=5.0):
        """The next line (without its line feed); None at the end of the stream."""
        self.sock.settimeout(timeout)
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def next_response(self, timeout=5.0):
        """The next response line, skipping pushed events."""
        while True:
            line = self.read_line(timeout)
            if line is None or json.loads(line)["type"] == "response":
                return line

    def nothing_pending(self, wait=0.3):
        self.sock.settimeout(wait)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return True
        self.buffer += chunk
        return False

    def close(self):
        self.sock.close()


@pytest.fixture
def workdir():
    d = tempfile.mkdtemp(prefix="vorlacast-e2e-")
    os.chmod(d, 0o700)
    runtime = os.path.join(d, "run")
    home = os.path.join(d, "home")
    os.mkdir(runtime, 0o700)
    os.mkdir(home, 0o700)
    yield d, runtime, home
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def start_daemon(workdir):
    if not namespaces_work():
        peer_unavailable("needs root to make a network namespace (unshare -n)")
    _, runtime, home = workdir
    started = []

    def start(**kwargs):
        d = Daemon(runtime, home, **kwargs)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def daemon(start_daemon):
    d = start_daemon()
    assert d.wait_listening(), d.output()
    return d


def run(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=20)


@pytest.fixture
def two_hosts():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        peer_unavailable("needs root and iproute2 to make network namespaces")
    tag = uuid.uuid4().hex[:8]
    host, peer = f"vch-{tag}", f"vcp-{tag}"
    try:
        run("ip", "netns", "add", host)
        run("ip", "netns", "add", peer)
        run("ip", "link", "add", "eth0", "netns", host, "type", "veth", "peer", "name", "eth0", "netns", peer)
        run("ip", "-n", host, "addr", "add", "10.77.0.1/24", "dev", "eth0")
        run("ip", "-n", peer, "addr", "add", "10.77.0.2/24", "dev", "eth0")
        for n in (host, peer):
            run("ip", "-n", n, "link", "set", "lo", "up")
            run("ip", "-n", n, "link", "set", "eth0", "up")
            run("ip", "-n", n, "route", "add", "224.0.0.0/4", "dev", "eth0")
    except subprocess.CalledProcessError as e:
        for n in (host, peer):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)
        peer_unavailable(f"cannot make network namespaces: {e.stderr.decode(errors='replace')}")
    yield host, peer
    for n in (host, peer):
        subprocess.run(["ip", "netns", "del", n], capture_output=True)
