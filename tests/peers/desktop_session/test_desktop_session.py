"""The PipeWire test desktop itself: a consumer gets frames from its
producer, a restarted producer serves again, and stopping it (as a class or
as a process whose input closes) ends every process it started and removes
its directory."""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))

from desktop_session import DesktopSession, DesktopUnavailable, missing_tools  # noqa: E402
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
