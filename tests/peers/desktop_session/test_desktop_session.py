"""The PipeWire test desktop itself: a consumer gets frames from its
producer, a restarted producer serves again, the still screen sends frames
only while its picture moves, and stopping it (as a class or as a process
whose input closes) ends every process it started and removes its
directory."""

import os
import subprocess
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

from desktop_session import DesktopSession, DesktopUnavailable, missing_tools, still_screen_program  # noqa: E402
from peer_required import peer_unavailable  # noqa: E402


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split()[2] != "Z"
    except OSError:
        return False


def frames_from(desktop, node_id, count=10):
    """Runs a consumer of `count` frames against the node; True when it got them."""
    env = desktop.service_env()
    env.pop("GST_PLUGIN_PATH", None)
    env["GST_REGISTRY"] = os.path.join(desktop.root, "gst-registry-consumer.bin")
    try:
        r = subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", f"path={node_id}", f"num-buffers={count}", "!",
                            "videoconvert", "!", "fakesink"], env=env, capture_output=True, timeout=30)
    except subprocess.TimeoutExpired:
        return False
    return r.returncode == 0


@pytest.fixture
def desktop():
    reason = missing_tools()
    if reason:
        peer_unavailable(reason)
    d = DesktopSession()
    try:
        d.start()
    except DesktopUnavailable as e:
        peer_unavailable(str(e))
    yield d
    d.stop()


def test_consumer_gets_frames_and_a_restarted_producer_serves(desktop):
    assert set(desktop.env) == {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}
    assert os.stat(desktop.runtime_dir).st_mode & 0o777 == 0o700
    assert desktop.bus_address == "unix:path=" + os.path.join(desktop.runtime_dir, "bus")
    env = desktop.service_env("/plugins")
    assert env["GST_PLUGIN_PATH"] == "/plugins"
    assert env["GST_REGISTRY"].startswith(desktop.root)
    assert frames_from(desktop, desktop.node_id), desktop.log_text()
    old = [p.pid for name, p in desktop._procs if name == "producer"]
    desktop.restart_producer()
    assert not any(alive(pid) for pid in old)
    assert frames_from(desktop, desktop.node_id), desktop.log_text()


class CountingConsumer:
    """A consumer of the node that counts the buffers reaching its sink."""

    def __init__(self, desktop, node_id):
        env = desktop.service_env()
        env.pop("GST_PLUGIN_PATH", None)
        env["GST_REGISTRY"] = os.path.join(desktop.root, "gst-registry-consumer.bin")
        self.proc = subprocess.Popen(["gst-launch-1.0", "-v", "pipewiresrc", f"path={node_id}", "!", "videoconvert",
                                      "!", "fakesink", "silent=false"], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.count = 0
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if b"last-message = chain" in line:
                with self.lock:
                    self.count += 1

    def buffers(self):
        with self.lock:
            return self.count

    def wait_buffers(self, least, timeout):
        deadline = time.monotonic() + timeout
        while self.buffers() < least and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.buffers()

    def end(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)


@pytest.mark.parametrize("first_picture", [True, False], ids=["first-picture", "held"])
def test_the_still_screen_sends_only_while_its_picture_moves(first_picture):
    if missing_tools():
        peer_unavailable(missing_tools())
    if still_screen_program() is None:
        peer_unavailable("the still screen (tests/peers/still_screen) is not built")
    with DesktopSession(screen="still", first_picture=first_picture) as desktop:
        consumer = CountingConsumer(desktop, desktop.node_id)
        try:
            # Streaming starts with the current picture once (or nothing, when
            # held), then nothing while the picture stands still.
            first = 1 if first_picture else 0
            assert consumer.wait_buffers(first, 15) == first, desktop.log_text()
            time.sleep(2)
            assert consumer.buffers() == first
            assert desktop.screen_frames() == {"sent": first, "skipped": 0}

            # Moving: a frame every tick of about 30 Hz.
            moving_from = desktop.move()["sent"]
            time.sleep(2)
            still = desktop.hold_still()
            assert 40 <= still["sent"] - moving_from <= 62, still

            # Still again: every frame sent arrived, and none follows.
            assert consumer.wait_buffers(still["sent"], 5) == still["sent"]
            time.sleep(2)
            assert consumer.buffers() == still["sent"]
            assert desktop.screen_frames()["sent"] == still["sent"]
        finally:
            consumer.end()


def test_stop_ends_everything(desktop):
    pids = [p.pid for _, p in desktop._procs]
    assert len(pids) == 4 and all(alive(pid) for pid in pids)
    desktop.stop()
    assert not any(alive(pid) for pid in pids)
    assert not os.path.exists(desktop.root)


def test_process_form_stops_when_its_input_closes():
    if missing_tools():
        peer_unavailable(missing_tools())
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "desktop_session.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        lines = []
        for line in proc.stdout:
            lines.append(line.rstrip("\n"))
            if line.startswith(("READY", "UNAVAILABLE")):
                break
        if lines and lines[-1].startswith("UNAVAILABLE"):
            peer_unavailable(lines[-1])
        assert lines[-1] == "READY", lines
        env = dict(l[4:].split("=", 1) for l in lines if l.startswith("ENV "))
        root = next(l[5:] for l in lines if l.startswith("ROOT "))
        assert set(env) == {"XDG_RUNTIME_DIR", "XDG_STATE_HOME", "DBUS_SESSION_BUS_ADDRESS"}
        assert any(l.startswith("NODE ") and int(l[5:]) > 0 for l in lines)
        assert os.path.exists(os.path.join(env["XDG_RUNTIME_DIR"], "pipewire-0"))
        proc.stdin.close()
        assert proc.wait(30) == 0
        assert not os.path.exists(root)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
