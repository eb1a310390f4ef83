"""The HLS server of a DLNA session against a hostile host on the
renderer's link, end to end through the real vorlacastd: the DLNA road of
test_dlna_mirroring.py (PipeWire test desktop, fake portal, stand-in
encoder, gmediarender in its own namespace), the service held to the
descriptor limit of a user service (1,024), and an attacker at a second
address of the renderer's namespace (tests/peers/hls_flood).

What must hold whatever the attacker does: the renderer is served and keeps
playing, the session lives on, the log stays short, and stop_cast answers
at once and leaves no file behind."""

import json
import os
import re
import subprocess
import time

import pytest

from conftest import Daemon, wait_for
from mirroring import HOST_ADDRESS, PEER_ADDRESS, PEERS, DlnaRoad, require

ATTACKER_ADDRESS = "10.77.0.3"
FLOOD = os.path.join(PEERS, "hls_flood", "hls_flood.py")
STREAM_URL = re.compile(r"^http://" + re.escape(HOST_ADDRESS) + r":(\d+)/([0-9a-f]{32})/playlist\.m3u8$")
DESCRIPTOR_LIMIT = 1024


class LimitedDlnaRoad(DlnaRoad):
    """The DLNA road with the service under a user service's descriptor
    limit."""

    def start_daemon(self, with_encoder=True, log_filter="info", extra_env=None):
        env = self.daemon_env(with_encoder)
        env["VORLACAST_LOG"] = log_filter
        env.update(extra_env or {})
        self.daemon = Daemon(self.desktop.runtime_dir, self.home, extra_env=env,
                             wrapper=["ip", "netns", "exec", self.host_ns, "prlimit",
                                      f"--nofile={DESCRIPTOR_LIMIT}:{DESCRIPTOR_LIMIT}", "--"])
        assert self.daemon.wait_listening(), self.daemon.output()
        return self.daemon


@pytest.fixture
def road(two_hosts, workdir):
    require("gmediarender", "curl", "ss", "prlimit")
    host, peer = two_hosts
    subprocess.run(["ip", "-n", peer, "addr", "add", ATTACKER_ADDRESS + "/24", "dev", "eth0"], check=True,
                   capture_output=True, timeout=20)
    r = LimitedDlnaRoad(host, peer, workdir[0])
    yield r
    r.close()


class Flood:
    """hls_flood.py hold, from `source` in the renderer's namespace: its
    connections stay up until close()."""

    def __init__(self, road, port, source=ATTACKER_ADDRESS, connections=1100, trickle=2.0, seconds=90):
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", road.peer_ns, "/usr/bin/python3", FLOOD, "hold", "--source", source,
             "--target", f"{HOST_ADDRESS}:{port}", "--connections", str(connections), "--trickle", str(trickle),
             "--seconds", str(seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("READY "), (line, self.proc.stderr.read().decode() if self.proc.poll() is not None else "")
        self.ready = json.loads(line[6:])

    def close(self):
        """The attacker's count at the end; it lets go of everything."""
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        line = self.proc.stdout.readline().decode()
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return json.loads(line[4:]) if line.startswith("END ") else None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.close()


def run_peer(road, mode, *args):
    """hls_flood.py `mode` in the renderer's namespace, to its end; its
    RESULT."""
    r = subprocess.run(["ip", "netns", "exec", road.peer_ns, "/usr/bin/python3", FLOOD, mode] + list(args),
                       capture_output=True, timeout=120)
    for line in r.stdout.decode().splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[7:])
    raise AssertionError(r.stderr.decode())


def start_casting(road, **daemon_args):
    road.start_desktop()
    road.start_gmediarender()
    road.start_daemon(**daemon_args)
    road.wait_device()
    response = road.request("start_cast", {"device_id": road.device_id})
    assert "error" not in response, (response, road.daemon.output())
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()
    url = road.current_uri()
    match = STREAM_URL.match(url or "")
    assert match, (url, road.gmediarender_output())
    return match.group(1), match.group(2)


def test_a_connection_flood_from_another_host_leaves_the_renderer_served(road):
    port, token = start_casting(road)
    playlist = f"/{token}/playlist.m3u8"
    with Flood(road, port) as flood:
        # Before: 1,019 of them accepted and held.
        assert flood.ready["connected"] > 0, flood.ready
        assert flood.ready["open_after_2s"] == 0, flood.ready
        # Fresh connections from the renderer's own address are all served
        # (before: 5 of 19).
        probe = run_peer(road, "fetch", "--source", PEER_ADDRESS, "--target", f"{HOST_ADDRESS}:{port}",
                         "--path", playlist, "--count", "19", "--timeout", "5")
        print(f"flood: {flood.ready}; renderer's own fetches: {probe}")
        assert probe["ok"] == probe["count"], probe
        # The session lives on through the attack.
        time.sleep(4)
        assert road.state()["state"] == "casting"
        assert road.transport_state() == "PLAYING"
        end = flood.close()
        assert end == {"open_at_end": 0}, end
    out = road.daemon.output()
    assert f"WARN vorlacast_core::http_server: HLS connection from {ATTACKER_ADDRESS} refused: only the renderer " \
        f"({PEER_ADDRESS}) is served remote={ATTACKER_ADDRESS}:" in out
    for fault in ("Got no output stream", "Too many open files", "DLNA transport state poll failed",
                  "mirror session ended on its own"):
        assert fault not in out, out

    # stop_cast while the attacker holds what it can: an answer at once, the
    # output emptied with it, the renderer stopped.
    with Flood(road, port, connections=900, trickle=0) as flood:
        began = time.monotonic()
        response = road.request("stop_cast", timeout=20)
        took = time.monotonic() - began
        files = road.hls_files()
        print(f"stop_cast with {flood.ready['connected']} attacker connections: {took:.3f} s")
    assert response.get("result", "missing") is None, response
    assert took < 2.0, took  # wanted: within a second (before: 5.0 s and a step timed out)
    assert files == []
    out = road.daemon.output()
    assert "failed to remove the HLS output" not in out, out
    assert " WARN vorlacastd::dlna_mirror" not in out, out
    assert road.transport_state() == "STOPPED", road.gmediarender_output()
    assert road.tcp_listeners() == []


def test_a_request_flood_with_the_token_is_logged_in_a_few_lines(road):
    port, token = start_casting(road)
    served = re.compile(r" INFO vorlacast_core::http_server: HLS request ")

    def lines():
        return [line for line in road.daemon.output().splitlines() if served.search(line)]

    before = len(lines())
    result = run_peer(road, "requests", "--source", PEER_ADDRESS, "--target", f"{HOST_ADDRESS}:{port}",
                      "--path", f"/{token}/playlist.m3u8", "--clients", "4", "--seconds", "5")
    logged = lines()[before:]
    print(f"request flood: {result}; info lines: {len(logged)} ({sum(len(x) + 1 for x in logged)} bytes)")
    assert result["answered"] > 500, result
    # One line per kind and 10 s window (the renderer's own requests share
    # them); before: one line per request.
    assert len(logged) <= 3, logged
    assert road.state()["state"] == "casting"
