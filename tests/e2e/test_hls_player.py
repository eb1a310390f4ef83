"""The HLS server of a DLNA session against what real players do, end to end
through the real vorlacastd, with gmediarender playing (the road of
test_hls_flood.py, a second host on the renderer's link): a dozen
connections at once from the renderer's address, a browser player's
preflight, an idle keep-alive connection, and the log lines that refused
connections leave, for another host and for one address over its limit."""

import re
import time

from conftest import wait_for
from mirroring import HOST_ADDRESS, PEER_ADDRESS
from test_hls_flood import ATTACKER_ADDRESS, road, run_peer, start_casting  # noqa: F401 (road: the fixture)

SERVER_LINE = re.compile(r" (ERROR|WARN|INFO|DEBUG) vorlacast_core::http_server: (.*)$")


def server_lines(road):
    """(level, message and fields) of the HLS server's log lines."""
    out = []
    for line in road.daemon.output().splitlines():
        m = SERVER_LINE.search(line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def test_a_players_connections_preflight_and_idle_keep_alive_are_served(road):
    port, token = start_casting(road, log_filter="info,vorlacast_core::http_server=debug")
    target = f"{HOST_ADDRESS}:{port}"
    playlist = f"/{token}/playlist.m3u8"

    # A player that opens a connection per request while older ones linger
    # (before: 7 of 12 answered, 5 closed without a word).
    burst = run_peer(road, "burst", "--source", PEER_ADDRESS, "--target", target, "--path", playlist,
                     "--connections", "12", "--timeout", "5")
    print(f"12 connections at once from the renderer's address: {burst}")
    assert burst["connected"] == 12 and burst["answered"] == 12, burst

    # A browser player's preflight before a ranged GET (before: 405 without
    # the CORS headers).
    segment = next(name for name in road.hls_files() if name.endswith(".ts"))
    preflight = run_peer(road, "preflight", "--source", PEER_ADDRESS, "--target", target,
                         "--path", f"/{token}/{segment}")
    assert preflight["status"] is not None and 200 <= preflight["status"] < 300, preflight
    headers = preflight["headers"]
    assert headers.get("access-control-allow-origin") == "*", preflight
    assert headers.get("access-control-allow-headers") == "Range, Accept-Encoding", preflight
    assert headers.get("access-control-expose-headers") == "Content-Length, Content-Range", preflight
    assert headers.get("allow") == "GET, HEAD, OPTIONS", preflight

    # A kept-alive connection on which nothing more comes: closed after the
    # head time-out, and logged at debug only (before: at info, as if the
    # renderer had trickled a head).
    idle = run_peer(road, "idle", "--source", PEER_ADDRESS, "--target", target, "--path", playlist,
                    "--timeout", "15")
    print(f"idle keep-alive connection: {idle}")
    assert idle["status"] == 200, idle
    assert idle["closed_after_s"] is not None and 4.5 < idle["closed_after_s"] < 8, idle
    remote = f"remote={PEER_ADDRESS}:{idle['port']}"
    assert wait_for(lambda: ("DEBUG", f"HLS connection closed (idle, no request within 5 s) {remote}")
                    in server_lines(road), 5), road.daemon.output()
    lines = server_lines(road)
    closed_at_info = [m for level, m in lines if level == "INFO" and m.startswith("HLS connection closed")]
    assert closed_at_info == [], closed_at_info
    refused = [m for level, m in lines if "refused" in m]
    assert refused == [], refused
    assert road.state()["state"] == "casting"
    assert road.transport_state() == "PLAYING", road.gmediarender_output()


def test_refused_connections_name_the_address_and_the_rule(road):
    port, token = start_casting(road)
    target = f"{HOST_ADDRESS}:{port}"
    playlist = f"/{token}/playlist.m3u8"

    # Another host on the renderer's link.
    other = run_peer(road, "fetch", "--source", ATTACKER_ADDRESS, "--target", target, "--path", playlist,
                     "--count", "1", "--timeout", "5")
    assert other["ok"] == 0, other
    rule = f"HLS connection from {ATTACKER_ADDRESS} refused: only the renderer ({PEER_ADDRESS}) is served " \
           f"remote={ATTACKER_ADDRESS}:"
    assert wait_for(lambda: any(level == "WARN" and m.startswith(rule) for level, m in server_lines(road)), 5), (
        road.daemon.output())

    # More connections at once from the renderer's address than it may hold
    # (gmediarender may hold one or two of the 16 itself).
    over = run_peer(road, "burst", "--source", PEER_ADDRESS, "--target", target, "--path", playlist,
                    "--connections", "24", "--timeout", "5")
    print(f"24 connections at once from the renderer's address: {over}")
    assert over["connected"] == 24 and 14 <= over["answered"] <= 16, over
    limit = f"HLS connection from {PEER_ADDRESS} refused: 16 connections from that address are open (the limit) " \
            f"remote={PEER_ADDRESS}:"
    warned = [m for level, m in server_lines(road) if level == "WARN" and m.startswith(limit)]
    assert len(warned) == 1, road.daemon.output()
    assert int(warned[0][len(limit):].split()[0]) in over["ports"], (warned, over)
    # The rest of the window's refusals are counted at debug, not written.
    time.sleep(0.5)
    assert sum(1 for level, m in server_lines(road) if m.startswith(limit)) == 1
