"""DLNA mirroring end to end through the real vorlacastd: the screen of a
PipeWire test desktop, picked through a fake portal and encoded by the
stand-in encoder into HLS, served to gmediarender, which the service found by
SSDP discovery in a network namespace of its own and drives over UPnP
AVTransport."""

import os
import re
import time

import pytest

from conftest import wait_for
from mirroring import HOST_ADDRESS, PEER_ADDRESS, DlnaRoad, require

STREAM_URL = re.compile(r"^http://" + re.escape(HOST_ADDRESS) + r":(\d+)/([0-9a-f]{32})/playlist\.m3u8$")


@pytest.fixture
def road(two_hosts, workdir):
    require("gmediarender", "curl", "ss")
    host, peer = two_hosts
    r = DlnaRoad(host, peer, workdir[0])
    yield r
    r.close()


def start_road(road, screen="default", **daemon_args):
    road.start_desktop(screen=screen)
    road.start_gmediarender()
    road.start_daemon(**daemon_args)
    road.wait_device()


def cast(road):
    response = road.request("start_cast", {"device_id": road.device_id})
    if "error" in response:
        notable = [line for line in road.daemon.output().splitlines()
                   if " WARN " in line or " ERROR " in line or "pipeline" in line or "dlna_mirror" in line]
        pytest.fail(f"start_cast failed: {response}\n" + "\n".join(notable[-60:]) + "\n" + road.desktop.log_text())
    return response


def drain(client):
    """Every line the client has been sent so far."""
    lines = []
    try:
        while True:
            line = client.read_line(0.5)
            if line is None:
                return lines
            lines.append(line)
    except OSError:
        return lines


def assert_nothing_left(road, sessions=1):
    """Every portal session closed, no HLS server listening, no file in the
    output directory, and the service idle."""
    assert road.portal_sessions() == (sessions, sessions)
    assert road.tcp_listeners() == []
    assert road.hls_files() == []
    assert road.state() == {"state": "idle"}


def stream_url(road):
    url = road.current_uri()
    assert url and STREAM_URL.match(url), (url, road.gmediarender_output())
    return url


def test_mirroring_plays_on_the_renderer_and_stops(road):
    start_road(road)
    watcher = road.client()
    cast(road)
    assert road.state() == {"state": "casting", "device_id": road.device_id, "device_name": road.name,
                            "protocol": "dlna"}
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_started") == [
        {"device_id": road.device_id, "device_name": road.name, "protocol": "dlna"}], 5), road.bus.lines()

    # SetAVTransportURI carried the stream URL: this host's address on the
    # renderer's link, the server's port and its token.
    url = stream_url(road)
    port, token = STREAM_URL.match(url).groups()
    assert road.tcp_listeners() == [f"{HOST_ADDRESS}:{port}"]
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()

    # The renderer fetches the playlist and segments from the service.
    def fetched():
        paths = road.renderer_fetches()
        return "/<token>/playlist.m3u8" in paths and any(re.match(r"/<token>/segment\d+\.ts$", p) for p in paths)
    assert wait_for(fetched, 20), road.daemon.output()
    status, playlist = road.fetch(url)
    assert status == 200 and playlist.count("#EXTINF") >= 3 and "#EXT-X-ENDLIST" not in playlist, playlist
    assert road.fetch(f"http://{HOST_ADDRESS}:{port}/playlist.m3u8")[0] == 404
    assert "DLNA mirroring started" in road.daemon.output()
    assert token not in road.daemon.output()

    response = road.request("stop_cast")
    assert response["result"] is None, response
    assert road.state() == {"state": "idle"}
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_stopped") == [{}], 5), road.bus.lines()
    # Stop reached the renderer, the portal session is closed, the server is
    # gone with its token and the directory is empty.
    assert road.transport_state() == "STOPPED", road.gmediarender_output()
    assert road.portal_sessions() == (1, 1)
    assert road.tcp_listeners() == []
    assert road.fetch(url)[0] == 0
    assert road.hls_files() == []
    assert " WARN vorlacastd::dlna_mirror" not in road.daemon.output(), road.daemon.output()
    assert '{"type":"event","event":"state_changed","data":{"state":"idle"}}' in drain(watcher)


def test_the_renderer_stopping_ends_the_session(road):
    start_road(road)
    cast(road)
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()
    # Someone else stops the renderer: the poll sees it within one period.
    road.soap("Stop")
    assert road.wait_state({"state": "idle"}, 15), road.daemon.output()
    out = road.daemon.output()
    assert "DLNA renderer ended playback on its own" in out and "state=STOPPED" in out
    assert "mirror session ended on its own, returning to idle" in out
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_stopped") == [{}], 5)
    assert_nothing_left(road)


# A desktop's screen cast sends a buffer only when its picture changes: the
# still screen sends its first picture once and then nothing until it moves.

def test_a_start_on_a_still_screen_plays(road):
    start_road(road, screen="still")
    cast(road)
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()
    # The segments the start waited for were made from the one picture the
    # screen sent.
    assert road.desktop.screen_frames()["sent"] == 1
    assert road.request("stop_cast")["result"] is None


def segments_listed(road, url):
    """The segment names of the playlist the renderer is served."""
    status, playlist = road.fetch(url)
    assert status == 200, (status, playlist)
    return re.findall(r"segment\d+\.ts", playlist)


@pytest.mark.slow
def test_the_playlist_keeps_growing_through_a_still_screen(road):
    start_road(road, screen="still")
    road.desktop.move()
    cast(road)
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()
    url = stream_url(road)

    # Nothing on screen moves for 20 s: the capture resends the last picture
    # every second, so a new 2 s segment keeps coming.
    sent = road.desktop.hold_still()["sent"]
    before = set(segments_listed(road, url))
    began = time.monotonic()
    appeared = {}  # segment name -> seconds into the still when first listed
    while time.monotonic() - began < 20:
        for name in segments_listed(road, url):
            if name not in before:
                appeared.setdefault(name, time.monotonic() - began)
        time.sleep(0.5)
    times = sorted(appeared.values())
    assert len(times) >= 6, appeared
    gaps = [b - a for a, b in zip([0.0] + times, times + [20.0])]
    assert max(gaps) < 6.0, appeared
    # The screen really sent nothing meanwhile, the renderer fetched the new
    # segments and still plays.
    assert road.desktop.screen_frames()["sent"] == sent
    fetched = {path.rsplit("/", 1)[-1] for path in road.renderer_fetches()}
    assert fetched & set(appeared), (sorted(appeared), sorted(fetched))
    assert road.transport_state() == "PLAYING", road.gmediarender_output()
    assert road.request("stop_cast")["result"] is None


@pytest.mark.slow
def test_two_sessions_never_serve_an_old_playlist(road):
    start_road(road)
    cast(road)
    first = stream_url(road)
    # gmediarender can crash on a Stop that comes while its player is still
    # starting (seen once, 25 ms after Play): stop once it plays.
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()
    road.request("stop_cast")
    assert road.hls_dir() is None  # removed with the session
    assert road.portal_sessions() == (1, 1)
    road.new_screen()  # the portal's records start again here

    # A finished playlist left behind (a crash, say) must not satisfy the
    # wait for segments nor reach the renderer.
    with open(os.path.join(road.desktop.runtime_dir, "cast.pid")) as f:
        stale = os.path.join(road.desktop.runtime_dir, "vorlacast", f"dlna-mirror-{f.read().strip()}")
    os.makedirs(stale, mode=0o700)
    with open(os.path.join(stale, "playlist.m3u8"), "w") as f:
        f.write("#EXTM3U\n#EXT-X-TARGETDURATION:2\n" +
                "".join(f"#EXTINF:2.0,\nsegment9999{i}.ts\n" for i in range(3)) + "#EXT-X-ENDLIST\n")
    for i in range(3):
        with open(os.path.join(stale, f"segment9999{i}.ts"), "wb") as f:
            f.write(b"\x47" * 188)
    began = time.monotonic()
    cast(road)
    took = time.monotonic() - began
    assert took > 2.0, took  # it waited for segments of its own
    second = stream_url(road)
    assert second != first
    assert road.fetch(first)[0] == 0
    status, playlist = road.fetch(second)
    assert status == 200 and "segment9999" not in playlist and "#EXT-X-ENDLIST" not in playlist, playlist
    assert not any("segment9999" in name for name in road.hls_files())
    # gmediarender stops within one of its polls at the end of a finished
    # playlist: it keeps playing this one.
    time.sleep(5)
    assert road.transport_state() == "PLAYING"
    assert road.state()["state"] == "casting"
    road.request("stop_cast")
    assert road.portal_sessions() == (1, 1)


def test_a_failed_start_leaves_nothing_behind(road):
    start_road(road)
    # The renderer that discovery found is replaced by one that refuses to
    # play: the start fails after the stream was loaded.
    road.stop_gmediarender()
    road.start_fake_renderer({"actions": {"Play": [{"fault": [701, "Transition not available"]}]}})
    response = road.request("start_cast", {"device_id": road.device_id})
    assert response.get("error") == "renderer rejected the stream load", (response, road.daemon.output())
    assert road.state() == {"state": "idle"}
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_failed") == [
        {"device_id": road.device_id, "error": "renderer rejected the stream load"}], 5), road.bus.lines()
    assert road.bus_events("vorla.cast.mirroring_started") == []
    # The stream was loaded, so it is stopped again; nothing of the start is
    # left: no portal session, no server, no segment.
    assert road.fake_actions() == ["SetAVTransportURI", "Play", "Stop"]
    assert_nothing_left(road)


@pytest.mark.slow
def test_a_renderer_gone_before_the_stream_loads(road):
    start_road(road)
    road.stop_gmediarender()
    response = road.request("start_cast", {"device_id": road.device_id})
    assert response.get("error") == "failed to connect to the DLNA renderer", (response, road.daemon.output())
    assert_nothing_left(road)


def test_without_the_encoder_the_start_fails_plainly(road):
    road.start_desktop()
    road.start_gmediarender()
    road.start_daemon(with_encoder=False)
    road.wait_device()
    response = road.request("start_cast", {"device_id": road.device_id})
    assert response.get("error") == "failed to build the encode pipeline", (response, road.daemon.output())
    assert_nothing_left(road)
