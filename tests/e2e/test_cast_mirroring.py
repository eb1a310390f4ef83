"""Cast mirroring end to end through the real vorlacastd: the screen of a
PipeWire test desktop, picked through a fake portal, encoded by the stand-in
encoder and streamed to a Cast receiver made of the test peers, announced by
avahi in a network namespace of its own. The receiver decrypts, reassembles
and decodes every frame, so the test can tell that each arrived intact."""

import json
import re
import signal
import time

import pytest

from cast_road import NS_CONNECTION, NS_RECEIVER, NS_WEBRTC, CastRoad, require_tools
from conftest import wait_for

APP_ID = "0F5096E8"
TRANSPORT_ID = "web-5"  # what the fake receiver hands out


@pytest.fixture
def road(two_hosts, workdir):
    require_tools()
    host, peer = two_hosts
    r = CastRoad(host, peer, workdir[0])
    yield r
    r.close()


def start(road, **daemon_args):
    road.start_daemon(**daemon_args)
    road.wait_device()
    return road.request("start_cast", {"device_id": road.device_id})


def wait_idle(road, timeout=10.0):
    return wait_for(lambda: road.state() == {"state": "idle"}, timeout, step=0.1)


def expect_intact(stats, frames):
    """Every frame of the session arrived (ids without a gap), was decoded,
    and was what its key flag says; the first one opens the stream."""
    assert frames, "no frame arrived"
    ids = [f["id"] for f in frames]
    assert sorted(ids) == list(range(len(ids))), ids
    first = min(frames, key=lambda f: f["id"])
    assert first["key"] and first["idr"], first
    assert 7 in first["nals"] and 8 in first["nals"], first  # SPS and PPS before the first picture
    assert all(f["key"] == f["idr"] for f in frames)
    assert stats["key_mismatch"] == 0 and stats["empty"] == 0, stats
    assert stats["decoding"], stats
    assert stats["decode_errors"] == 0, stats
    # Every frame went to the decoder in order; the decoder may still hold
    # the newest one back.
    assert stats["pushed"] == stats["frames"], stats
    assert stats["frames"] - 1 <= stats["decoded"] <= stats["frames"], stats


def bitrate_lines(output):
    return [(int(k), int(e)) for k, e in re.findall(r"encoder bit rate set kbps=(\d+) estimate_bps=(-?\d+)", output)]


def test_a_screen_is_mirrored_to_a_cast_receiver_until_stopped(road):
    road.start_desktop()
    receiver = road.start_receiver()
    road.start_daemon()
    road.wait_device()
    watcher = road.client()
    sockets_idle = road.daemon_sockets()

    answer = road.request("start_cast", {"device_id": road.device_id})
    assert answer.get("error") is None, (answer, road.daemon.output())
    assert road.state() == {"state": "casting", "device_id": road.device_id, "device_name": road.name,
                            "protocol": "cast"}
    # The fake bus reads its connections on a thread of its own.
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_started") == [
        {"device_id": road.device_id, "device_name": road.name, "protocol": "cast"}], 5), road.bus.lines()

    # The control channel: CONNECT, LAUNCH of the mirroring application,
    # CONNECT to its transport, then the OFFER to it.
    kinds = [k for k in receiver.kinds() if k[0] != "urn:x-cast:com.google.cast.tp.heartbeat"]
    assert kinds[:4] == [(NS_CONNECTION, "receiver-0", "CONNECT"), (NS_RECEIVER, "receiver-0", "LAUNCH"),
                         (NS_CONNECTION, TRANSPORT_ID, "CONNECT"), (NS_WEBRTC, TRANSPORT_ID, "OFFER")], kinds
    launch = [m for m in receiver.received() if (m["json"] or {}).get("type") == "LAUNCH"][0]
    assert launch["json"]["appId"] == APP_ID

    # The session has its own connection to the receiver and media socket.
    assert len(road.daemon_sockets() - sockets_idle) >= 2, (road.daemon_sockets(), sockets_idle)

    # Frames flow, a key frame first.
    frames = receiver.wait_frames(45)
    assert len(frames) >= 45, (receiver.snapshot()[-20:], road.daemon.output()[-4000:])

    # A picture-loss report brings a key frame well before the encoder's
    # own interval (60 frames) would.
    last_natural = max(f["id"] for f in frames if f["key"])
    wait_for(lambda: max(f["id"] for f in receiver.frames()) >= last_natural + 10, 10)
    asked_at = max(f["id"] for f in receiver.frames())
    receiver.send("pli")
    assert wait_for(lambda: any(f["key"] and f["id"] > asked_at for f in receiver.frames()), 10)
    recovered = min(f["id"] for f in receiver.frames() if f["key"] and f["id"] > asked_at)
    assert recovered - asked_at < 30, (asked_at, recovered, last_natural)

    # The encoder's bit rate follows the sender's estimate from the
    # receiver's feedback: 85 % of it, within 500 and 8000 kbit/s.
    assert wait_for(lambda: any(e != 2000000 for _, e in bitrate_lines(road.daemon.output())), 15), \
        bitrate_lines(road.daemon.output())
    for kbps, estimate in bitrate_lines(road.daemon.output()):
        assert kbps == min(max(int(estimate * 0.85 / 1000), 500), 8000), (kbps, estimate)

    # Stop: STOP and CLOSE on the wire, the portal session closed, idle.
    stopped = road.request("stop_cast")
    assert stopped.get("error") is None, stopped
    assert road.state() == {"state": "idle"}
    kinds = receiver.kinds()
    assert (NS_RECEIVER, "receiver-0", "STOP") in kinds, kinds
    assert kinds.index((NS_CONNECTION, TRANSPORT_ID, "CLOSE")) > kinds.index((NS_RECEIVER, "receiver-0", "STOP"))
    assert receiver.wait_line(lambda l: l == "CLOSED", 10)
    assert road.portal_sessions() == (1, 1)
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_stopped") == [{}], 5), road.bus.lines()
    assert not road.bus_events("vorla.cast.mirroring_failed")
    # The watcher saw casting, then idle.
    states = []
    while states[-1:] != [{"state": "idle"}]:
        line = watcher.read_line(timeout=5)
        assert line is not None, states
        event = json.loads(line)
        if event.get("event") == "state_changed":
            states.append(event["data"])
    assert states[0]["state"] == "casting", states

    # Every frame came through intact and was decoded.
    time.sleep(0.5)
    expect_intact(receiver.stats(), receiver.frames())

    # Nothing of the session is left open in the service.
    assert not road.sockets_opened_since(sockets_idle)
    assert "mirroring started" in road.daemon.output()
    assert "mirror session stopped on request, returning to idle" in road.daemon.output()
    assert road.daemon.proc.poll() is None


FAILURES = [
    # (name, portal script, receiver options, daemon arguments, error text, receiver contacted,
    #  longest time the start may take, in seconds, or None)
    ("portal cancelled", {"Start": {"response": 1}}, (), {}, "failed to start portal screen capture", False, None),
    ("no encoder element", {}, (), {"with_encoder": False}, "failed to build the encode pipeline", False, None),
    ("receiver refuses the launch", {}, ("--launch", "error"), {},
     "failed to connect and launch the Mirroring receiver", True, None),
    ("receiver never answers the OFFER", {}, ("--offer", "silent"), {},
     "never received an ANSWER from Test TV (negotiation timed out)", True, None),
    # A refused ANSWER ends the start as soon as it is known, not after the
    # 10 s wait for an ANSWER.
    ("receiver answers with an unusable SSRC", {}, ("--offer", "bad-ssrc"), {},
     "the ANSWER from Test TV was rejected: Derived an invalid SessionConfig from the ANSWER", True, 5.0),
]


@pytest.mark.parametrize("name,script,receiver_options,daemon_args,error,contacted,within", FAILURES,
                         ids=[f[0].replace(" ", "-") for f in FAILURES])
def test_a_failed_start_leaves_nothing_open(road, name, script, receiver_options, daemon_args, error, contacted,
                                            within):
    road.start_desktop(script)
    receiver = road.start_receiver(*receiver_options)
    road.start_daemon(**daemon_args)
    road.wait_device()
    sockets_idle = road.daemon_sockets()

    began = time.monotonic()
    answer = road.request("start_cast", {"device_id": road.device_id})
    took = time.monotonic() - began
    assert answer.get("error") == error, (answer, road.daemon.output()[-4000:])
    if within is not None:
        assert took < within, took
    # The journal tells why, with the whole chain of causes.
    failed_lines = [l for l in road.daemon.output().splitlines() if " WARN vorlacastd: failed to start mirroring" in l]
    assert len(failed_lines) == 1, road.daemon.output()[-4000:]
    assert error in failed_lines[0] and "device=" in failed_lines[0], failed_lines[0]
    assert road.state() == {"state": "idle"}
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_failed") == [
        {"device_id": road.device_id, "error": error}], 5), road.bus.lines()
    assert not road.bus_events("vorla.cast.mirroring_started")

    created, closed = road.portal_sessions()
    assert created == closed, (created, closed)
    if contacted:
        # The receiver's connection was closed; once the application had
        # been launched and the OFFER sent, the application was stopped too.
        assert receiver.wait_line(lambda l: l == "CLOSED", 10), receiver.snapshot()
        if "ANSWER" in error:
            kinds = receiver.kinds()
            assert (NS_WEBRTC, TRANSPORT_ID, "OFFER") in kinds
            assert kinds.index((NS_CONNECTION, TRANSPORT_ID, "CLOSE")) > kinds.index((NS_RECEIVER, "receiver-0", "STOP"))
    else:
        assert not any(l.startswith("CONNECTED") for l in receiver.snapshot())
    assert not road.sockets_opened_since(sockets_idle)

    # The service is ready for the next start: a working receiver is
    # mirrored to right away.
    if name != "no encoder element":
        road.set_portal_script({})
        road.retire_receiver()
        fresh = road.start_receiver(device_id="5a1c0ffee0c0ff02")
        road.wait_device()
        answer = road.request("start_cast", {"device_id": road.device_id})
        assert answer.get("error") is None, (answer, road.daemon.output()[-4000:])
        assert len(fresh.wait_frames(5)) >= 5
        assert road.request("stop_cast").get("error") is None


def test_a_receiver_that_vanishes_ends_the_session(road):
    road.start_desktop()
    receiver = road.start_receiver()
    answer = start(road)
    assert answer.get("error") is None, (answer, road.daemon.output()[-4000:])
    watcher = road.client()
    assert len(receiver.wait_frames(10)) >= 10

    receiver.end(signal.SIGKILL)
    # Back to idle within a few seconds, with the session torn down.
    assert wait_idle(road, 5), road.daemon.output()[-4000:]
    assert "mirror session ended on its own, returning to idle" in road.daemon.output()
    assert wait_for(lambda: road.bus_events("vorla.cast.mirroring_stopped") == [{}], 5), road.bus.lines()
    assert road.portal_sessions() == (1, 1)
    line = watcher.read_line(timeout=5)
    assert json.loads(line) == {"type": "event", "event": "state_changed", "data": {"state": "idle"}}, line
    # One end of the session, one teardown.
    assert road.daemon.output().count("mirror session ended on its own") == 1


def test_a_start_right_after_a_stop_works(road):
    road.start_desktop()
    receiver = road.start_receiver()
    answer = start(road)
    assert answer.get("error") is None, (answer, road.daemon.output()[-4000:])
    assert len(receiver.wait_frames(10)) >= 10

    # The second start follows the stop at once, on the same connection:
    # the previous streaming sender may still be shutting down.
    c = road.client()
    c.send('{"id":1,"method":"stop_cast"}\n{"id":2,"method":"start_cast","params":{"device_id":"%s"}}\n'
           % road.device_id)
    first, second = json.loads(c.next_response(30)), json.loads(c.next_response(30))
    assert first == {"type": "response", "id": 1, "result": None}, first
    assert second.get("error") is None, (second, road.daemon.output()[-4000:])

    # The second session negotiates anew and its frames flow from id 0.
    assert wait_for(lambda: receiver.snapshot().count("OFFER-SEEN") == 2, 10)
    second_offer = max(i for i, l in enumerate(receiver.snapshot()) if l == "OFFER-SEEN")
    assert receiver.wait_line(lambda l: l.startswith("FRAME ") and json.loads(l[6:])["id"] >= 10, 20,
                              start=second_offer)
    assert road.request("stop_cast").get("error") is None
    assert road.portal_sessions() == (2, 2)
    assert wait_for(lambda: len(road.bus_events("vorla.cast.mirroring_started")) == 2, 5), road.bus.lines()


NO_FRAME_WARNING = "WARN vorlacastd::cast_mirror: the encode pipeline has produced no frame for 10 s"


@pytest.mark.slow
def test_frames_keep_coming_through_a_still_screen(road):
    road.start_desktop(screen="still")
    road.desktop.move()
    receiver = road.start_receiver()
    answer = start(road)
    assert answer.get("error") is None, (answer, road.daemon.output()[-4000:])
    assert len(receiver.wait_frames(30)) >= 30

    # Nothing on screen moves for 20 s. The screen sends nothing, but the
    # capture resends its last picture every second: the receiver keeps
    # getting frames, and the journal has no reason to warn.
    sent = road.desktop.hold_still()["sent"]
    began = time.monotonic()
    counts = []  # (seconds into the still, frames received so far)
    while time.monotonic() - began < 20:
        counts.append((time.monotonic() - began, len(receiver.frames())))
        time.sleep(0.25)
    counts.append((time.monotonic() - began, len(receiver.frames())))
    received = counts[-1][1] - counts[0][1]
    assert received >= 200, counts
    # No second of the still went without a frame.
    changes = [t for (t, n), (_, before) in zip(counts[1:], counts) if n > before]
    gaps = [b - a for a, b in zip([0.0] + changes, changes + [counts[-1][0]])]
    assert max(gaps) < 2.5, counts
    assert road.desktop.screen_frames()["sent"] == sent
    assert NO_FRAME_WARNING not in road.daemon.output()
    assert road.request("stop_cast").get("error") is None
    time.sleep(0.5)
    expect_intact(receiver.stats(), receiver.frames())


# A screen whose stream really stalls: one that streams but never delivers
# its first picture, so the capture has nothing it could resend. (A frozen
# producer is not one: its last picture keeps being resent. Nor, reliably,
# is a producer that goes away: the capture mostly stopped resending then,
# but once under load it went on, and the receiver kept its last picture.)
@pytest.mark.slow
def test_a_screen_that_sends_nothing_is_reported_once(road):
    road.start_desktop(screen="still", first_picture=False)
    receiver = road.start_receiver()
    road.start_daemon()
    road.wait_device()
    stalled_at = time.monotonic()
    answer = road.request("start_cast", {"device_id": road.device_id})
    assert answer.get("error") is None, (answer, road.daemon.output()[-4000:])

    # The session gets neither frames nor an end: the journal says so once,
    # after 10 s.
    assert wait_for(lambda: NO_FRAME_WARNING in road.daemon.output(), 20), road.daemon.output()[-4000:]
    assert time.monotonic() - stalled_at >= 9.5
    assert road.state()["state"] == "casting"
    assert receiver.frames() == []
    time.sleep(2)
    assert receiver.frames() == []
    assert road.request("stop_cast").get("error") is None
    assert road.daemon.output().count(NO_FRAME_WARNING) == 1
