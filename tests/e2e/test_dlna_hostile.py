"""The DLNA road of the real vorlacastd against hostile parties of our own: a
renderer whose description nests its devices as deep as the fetch cap
allows, a local user who makes the service's runtime directory writable by
others and plants a link to the user's documents in place of the HLS output,
and output directories that killed runs of the service left behind."""

import os
from xml.sax.saxutils import escape

import pytest

from conftest import wait_for
from mirroring import DlnaRoad, require

# The description fetch takes at most this much of a renderer's answer.
DESCRIPTION_CAP = 1 << 20


@pytest.fixture
def road(two_hosts, workdir):
    require("gmediarender", "ss")
    host, peer = two_hosts
    r = DlnaRoad(host, peer, workdir[0])
    yield r
    r.close()


def daemon_pid(road):
    with open(os.path.join(road.desktop.runtime_dir, "cast.pid")) as f:
        return int(f.read().strip())


def output_dir(road):
    return os.path.join(road.desktop.runtime_dir, "vorlacast", f"dlna-mirror-{daemon_pid(road)}")


def nested_description(name, levels):
    """A description whose device holds `levels` embedded devices, each
    inside the one before, and no AVTransport service anywhere."""
    head = ('<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0"><device>'
            f"<friendlyName>{escape(name)}</friendlyName>")
    return head + "<deviceList><device>" * levels + "</device></deviceList>" * levels + "</device></root>"


def deepest_levels(name):
    """The deepest nesting whose description still fits under the cap."""
    one_level = len("<deviceList><device></device></deviceList>")
    return (DESCRIPTION_CAP - len(nested_description(name, 0))) // one_level


def discovered_then_replaced(road, script):
    """The service knows the renderer from discovery (gmediarender); then the
    scripted renderer takes its place, as any renderer the user picks can
    show discovery one description and the start another."""
    road.start_desktop()
    road.start_gmediarender()
    road.start_daemon()
    road.wait_device()
    road.stop_gmediarender()
    road.start_fake_renderer(script)


def assert_start_undone(road, sessions):
    """The service runs on, idle, every portal session closed, no server
    listening and no output directory."""
    assert road.daemon.proc.poll() is None, road.daemon.output()
    assert road.state() == {"state": "idle"}
    assert road.portal_sessions() == (sessions, sessions)
    assert road.tcp_listeners() == []
    assert road.hls_dir() is None, os.listdir(road.hls_dir())


def test_a_description_nested_as_deep_as_the_cap_allows(road):
    levels = deepest_levels(road.name)
    assert levels >= 24000
    discovered_then_replaced(road, {"description": nested_description(road.name, levels)})
    response = road.request("start_cast", {"device_id": road.device_id})
    assert response.get("error") == "failed to connect to the DLNA renderer", (response, road.daemon.output())
    assert [r["path"] for r in road.fake_requests()] == ["/description.xml"]
    assert_start_undone(road, 1)
    # The service still answers and starts again: the renderer is the same
    # deep one, and so is the answer.
    road.new_screen()
    response = road.request("start_cast", {"device_id": road.device_id})
    assert response.get("error") == "failed to connect to the DLNA renderer", response
    assert_start_undone(road, 1)


def test_a_runtime_directory_others_can_write_is_refused(road):
    road.start_desktop()
    road.start_gmediarender()
    road.start_daemon()
    road.wait_device()
    documents = os.path.join(road.root, "Documents")
    os.makedirs(documents)
    for name in ("thesis.odt", "taxes.pdf"):
        with open(os.path.join(documents, name), "w") as f:
            f.write("precious")
    # Another local user got the service's directory opened to everyone and
    # put a link to the documents where the output goes.
    shared = os.path.join(road.desktop.runtime_dir, "vorlacast")
    os.chmod(shared, 0o777)
    os.symlink(documents, output_dir(road))
    response = road.request("start_cast", {"device_id": road.device_id})
    assert response.get("error") == f"failed to create HLS output dir {output_dir(road)}", (
        response, road.daemon.output())
    assert sorted(os.listdir(documents)) == ["taxes.pdf", "thesis.odt"]
    assert os.path.islink(output_dir(road))
    assert road.state() == {"state": "idle"}
    assert road.portal_sessions() == (1, 1)
    assert road.tcp_listeners() == []


def test_outputs_of_killed_runs_are_swept_at_start(road):
    road.start_desktop()
    shared = os.path.join(road.desktop.runtime_dir, "vorlacast")
    os.makedirs(shared, mode=0o700, exist_ok=True)
    # A run killed while casting left its playlist and segments; a process
    # that still runs keeps its directory.
    gone = subprocess_pid_that_ended()
    left = os.path.join(shared, f"dlna-mirror-{gone}")
    os.makedirs(left)
    for name in ("playlist.m3u8", "segment00000.ts"):
        with open(os.path.join(left, name), "w") as f:
            f.write("old")
    alive = os.path.join(shared, f"dlna-mirror-{os.getpid()}")
    os.makedirs(alive)
    road.start_daemon()
    assert wait_for(lambda: not os.path.exists(left), 5), road.daemon.output()
    assert os.path.isdir(alive)
    assert " WARN " not in road.daemon.output(), road.daemon.output()


def subprocess_pid_that_ended():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    return pid
