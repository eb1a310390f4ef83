"""The Cast mirroring road for whole-service tests and the mirroring
benchmark: a test desktop (PipeWire with a producer node and a fake
ScreenCast portal on its session bus), the GStreamer stand-in encoder, and
two network namespaces joined by a veth pair: vorlacastd in one, and in the
other avahi announcing a Cast receiver made of the test peers (the fake
control channel and the streaming receiver that decrypts, reassembles and
decodes). A fake bus daemon records what the service publishes.

    road = CastRoad(host_ns, peer_ns, root)
    road.start_receiver()            # fake control channel + streaming receiver, announced
    road.start_daemon()
    road.request("start_cast", {"device_id": road.device_id})
    road.receiver.wait_line(lambda l: l.startswith("FRAME "))
    road.close()

Tests that cannot get a piece (no namespaces, no avahi, no PipeWire, the
stand-in plugin or the receiver program not built) call peer_unavailable.
"""

import json
import os
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from mirroring import PEER_ADDRESS, PEERS, MirroringRoad, build_dir, end_process, require, standin_plugin_dir  # noqa: E402
from conftest import wait_for  # noqa: E402
from output_lines import OutputLines  # noqa: E402
from peer_required import peer_unavailable  # noqa: E402

AVAHI_PEER = os.path.join(PEERS, "discovery", "avahi-peer")
MIRRORING_RECEIVER = os.path.join(PEERS, "fake_cast_receiver", "cast_mirroring_receiver.py")

NS_CONNECTION = "urn:x-cast:com.google.cast.tp.connection"
NS_RECEIVER = "urn:x-cast:com.google.cast.receiver"
NS_WEBRTC = "urn:x-cast:com.google.cast.webrtc"


def receiver_program():
    build = build_dir()
    path = os.path.join(build, "tests", "peers", "cast_streaming_receiver", "cast-streaming-receiver") if build else ""
    return path if os.path.exists(path) else None


def require_tools():
    """Skips (or fails under CI) when a piece of the road is missing here."""
    require("avahi-daemon", "avahi-publish", "nsenter", plugin=False)
    for module in ("desktop_session", "fake_portal"):
        if not os.path.exists(os.path.join(PEERS, module, module + ".py")):
            peer_unavailable(f"the test peer {module} is missing")
    if receiver_program() is None:
        peer_unavailable("the streaming receiver program (cast-streaming-receiver) is not built")
    if standin_plugin_dir() is None:
        peer_unavailable("the GStreamer stand-in plugin is not built")


class LineProcess:
    """A child process whose output lines are collected by a thread."""

    def __init__(self, argv, env=None, log_path=None):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=open(log_path, "wb") if log_path else subprocess.DEVNULL)
        self.output = OutputLines(self.proc.stdout)

    def snapshot(self):
        return self.output.snapshot()

    def wait_line(self, match, timeout=10.0, start=0):
        """The first line at index `start` or later that `match` accepts, or None."""
        return self.output.wait_line(match, timeout, start)

    def send(self, line):
        try:
            self.proc.stdin.write((line + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError):
            pass

    def end(self, sig=signal.SIGTERM, timeout=5):
        end_process(self.proc, sig, timeout)
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        self.output.join(5)


class MirroringReceiver(LineProcess):
    """The receiver peer: lines of cast_mirroring_receiver.py."""

    def received(self):
        """The messages the receiver got from the service, in order."""
        out = []
        for line in self.snapshot():
            if line.startswith("RECV "):
                msg = json.loads(line[5:])
                try:
                    msg["json"] = json.loads(msg["payload"])
                except ValueError:
                    msg["json"] = None
                out.append(msg)
        return out

    def frames(self):
        return [json.loads(line[6:]) for line in self.snapshot() if line.startswith("FRAME ")]

    def wait_frames(self, count, timeout=20.0):
        wait_for(lambda: len(self.frames()) >= count, timeout)
        return self.frames()

    def stats(self, timeout=10.0):
        start = len(self.snapshot())
        self.send("stats")
        line = self.wait_line(lambda l: l.startswith("STATS "), timeout, start)
        return json.loads(line[6:]) if line else None

    def kinds(self):
        """(namespace, destination, payload type) of each message received."""
        return [(m["ns"], m["dst"], (m["json"] or {}).get("type")) for m in self.received()]


class CastRoad(MirroringRoad):
    """The whole road; close() ends every process it started."""

    request_timeout = 30.0
    device_timeout = 30.0

    def __init__(self, host_ns, peer_ns, root, device_id="5a1c0ffee0c0ffee", name="Test TV"):
        super().__init__(host_ns, peer_ns, root)
        self.device_id, self.name = device_id, name
        self.avahi = self.publisher = self.receiver = None
        self.avahi_state = os.path.join(root, "avahi")
        os.makedirs(self.avahi_state, mode=0o700, exist_ok=True)
        self.avahi_log_path = os.path.join(root, "avahi.log")

    # ---- pieces

    def start_avahi(self):
        self.avahi_log = open(self.avahi_log_path, "wb")
        self.avahi = subprocess.Popen(["sh", AVAHI_PEER, self.peer_ns, self.avahi_state], stdout=self.avahi_log,
                                      stderr=subprocess.STDOUT)
        ok = wait_for(lambda: "Server startup complete" in self.avahi_output() or self.avahi.poll() is not None, 20)
        if not ok or self.avahi.poll() is not None:
            peer_unavailable("avahi-daemon does not start in the namespace:\n" + self.avahi_output())

    def avahi_output(self):
        with open(self.avahi_log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def peer_output(self):
        return self.avahi_output()

    def start_receiver(self, *options, device_id=None):
        """Starts the receiver peer in the peer namespace and announces it
        (under `device_id` when given, which becomes the road's device)."""
        if device_id is not None:
            self.device_id = device_id
        if self.avahi is None:
            self.start_avahi()
        # Like a real receiver it sends a heartbeat every 5 s; a receiver that
        # stays silent is dropped by the service after 15 s.
        argv = ["ip", "netns", "exec", self.peer_ns, "/usr/bin/python3", "-u", MIRRORING_RECEIVER,
                "--bind", PEER_ADDRESS, "--streaming-receiver", receiver_program(), "--ping-every", "5"] + list(options)
        self.receiver = MirroringReceiver(argv, log_path=os.path.join(self.root, "receiver.log"))
        port_line = self.receiver.wait_line(lambda l: l.startswith("PORT "), 30)
        assert port_line, self.receiver.snapshot()
        assert self.receiver.wait_line(lambda l: l.startswith("MEDIA-PORT "), 10), self.receiver.snapshot()
        self.announce(int(port_line.split()[1]))
        return self.receiver

    def retire_receiver(self):
        """Ends the receiver peer and its announcement."""
        end_process(self.publisher)
        if self.receiver is not None:
            self.receiver.end(signal.SIGKILL)

    def announce(self, port):
        self.publisher = subprocess.Popen(
            ["nsenter", "-t", str(self.avahi.pid), "-m", "-n", "avahi-publish", "-s", self.name, "_googlecast._tcp",
             str(port), f"id={self.device_id}", f"fn={self.name}", "md=Test Receiver"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def daemon_sockets(self):
        """The network (TCP and UDP) sockets the service has open, by inode.
        Its Unix sockets are left out: clients, the bus and the session bus
        connection it keeps come and go on their own. Discovery opens a
        socket of its own for a few seconds now and then."""
        pid = self.daemon.proc.pid
        inodes = set()
        fd_dir = f"/proc/{pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[len("socket:["):-1])
        network = set()
        for table in ("tcp", "tcp6", "udp", "udp6"):
            try:
                with open(f"/proc/{pid}/net/{table}") as f:
                    for line in f.read().splitlines()[1:]:
                        fields = line.split()
                        if len(fields) > 9:
                            network.add(fields[9])
            except OSError:
                pass
        return inodes & network

    def sockets_opened_since(self, before, timeout=10.0):
        """Waits until every network socket opened since `before` is closed;
        returns those still open."""
        wait_for(lambda: not (self.daemon_sockets() - before), timeout, step=0.2)
        return self.daemon_sockets() - before

    # ---- end

    def close_peers(self):
        self.retire_receiver()
        if self.avahi is not None:
            end_process(self.avahi)
            self.avahi_log.close()
            try:
                with open(os.path.join(self.avahi_state, "dbus.pid")) as f:
                    os.kill(int(f.read().split()[0]), signal.SIGTERM)
            except (OSError, ValueError, IndexError):
                pass
