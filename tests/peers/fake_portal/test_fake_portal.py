"""The fake portal's Python interface as whole-daemon tests use it: on a
private bus or on a bus they already run, scripted, recording, and leaving
nothing running behind."""

import os
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from fake_portal import FakePortal, PrivateBus  # noqa: E402
from peer_required import peer_unavailable  # noqa: E402

Gio = pytest.importorskip("gi.repository.Gio")
GLib = pytest.importorskip("gi.repository.GLib")

PORTAL = ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast")


@pytest.fixture(autouse=True)
def needs_dbus_daemon():
    if not os.access("/usr/bin/dbus-daemon", os.X_OK):
        peer_unavailable("dbus-daemon is not installed")


class Client:
    """A portal client written here: subscribe, call, wait for the Response."""

    def __init__(self, address):
        self.connection = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.sender = self.connection.get_unique_name()[1:].replace(".", "_")

    def request(self, method, signature, args, token):
        path = f"/org/freedesktop/portal/desktop/request/{self.sender}/{token}"
        got = []
        loop = GLib.MainLoop()

        def on_response(_c, _sender, _path, _iface, _signal, params):
            got.append(params.unpack())
            loop.quit()

        sub = self.connection.signal_subscribe(PORTAL[0], "org.freedesktop.portal.Request", "Response", path, None,
                                               Gio.DBusSignalFlags.NONE, on_response)
        reply = self.connection.call_sync(*PORTAL, method, GLib.Variant(signature, args), None,
                                          Gio.DBusCallFlags.NONE, 5000, None)
        assert reply.unpack() == (path,)
        GLib.timeout_add(5000, loop.quit)
        loop.run()
        self.connection.signal_unsubscribe(sub)
        assert got, f"no Response to {method}"
        return got[0]

    def close(self):
        self.connection.close_sync(None)


def test_a_scripted_capture_is_answered_and_recorded():
    with FakePortal(script={"Start": {"streams": [7, 8], "restore_token": "tok"}}) as portal:
        client = Client(portal.address)
        code, results = client.request("CreateSession", "(a{sv})", ({
            "handle_token": GLib.Variant("s", "h1"), "session_handle_token": GLib.Variant("s", "s1")},), "h1")
        session = f"/org/freedesktop/portal/desktop/session/{client.sender}/s1"
        assert (code, results) == (0, {"session_handle": session})
        code, results = client.request("SelectSources", "(oa{sv})", (session, {
            "handle_token": GLib.Variant("s", "h2"), "types": GLib.Variant("u", 3),
            "multiple": GLib.Variant("b", False)}), "h2")
        assert code == 0
        code, results = client.request("Start", "(osa{sv})", (session, "", {"handle_token": GLib.Variant("s", "h3")}),
                                       "h3")
        assert code == 0
        assert [s[0] for s in results["streams"]] == [7, 8]
        assert results["restore_token"] == "tok"
        client.connection.call_sync(PORTAL[0], session, "org.freedesktop.portal.Session", "Close", None, None,
                                    Gio.DBusCallFlags.NONE, 5000, None)

        assert [r["method"] for r in portal.records()] == ["CreateSession", "SelectSources", "Start", "Close"]
        select = portal.calls("SelectSources")[0]
        assert select["session_handle"] == session
        assert select["options"] == {"handle_token": ["s", "h2"], "types": ["u", 3], "multiple": ["b", False]}
        assert portal.wait_for_calls("Close", 1)[0]["session_handle"] == session

        # A new script clears the records; a cancelled step answers 1 with no results.
        portal.set_script({"CreateSession": {"response": 1}})
        assert portal.records() == []
        code, results = client.request("CreateSession", "(a{sv})", ({"handle_token": GLib.Variant("s", "h4")},), "h4")
        assert (code, results) == (1, {})
        client.close()


def test_runs_on_a_bus_it_was_given_and_leaves_it_running():
    with tempfile.TemporaryDirectory() as directory:
        bus = PrivateBus(directory)
        try:
            portal = FakePortal(address=bus.address).start()
            child = portal.proc
            portal.set_script({"version": 4})
            client = Client(bus.address)
            version = client.connection.call_sync(
                PORTAL[0], PORTAL[1], "org.freedesktop.DBus.Properties", "Get",
                GLib.Variant("(ss)", (PORTAL[2], "version")), None, Gio.DBusCallFlags.NONE, 5000, None)
            assert version.unpack() == (4,)
            portal.stop()
            assert child.poll() is not None
            assert bus.proc.poll() is None, "the given bus was ended with the fake"
            client.close()
        finally:
            bus.stop()
        assert bus.proc.poll() is not None


def test_a_hostile_script_sends_an_odd_handle_and_extra_streams():
    script = {"CreateSession": {"session_handle": "not a path"}, "Start": {"streams": [5], "extra_streams": 3}}
    with FakePortal(script=script) as portal:
        client = Client(portal.address)
        code, results = client.request("CreateSession", "(a{sv})", ({
            "handle_token": GLib.Variant("s", "h1"), "session_handle_token": GLib.Variant("s", "s1")},), "h1")
        assert (code, results) == (0, {"session_handle": "not a path"})
        # The session is made all the same, where the token names it.
        session = f"/org/freedesktop/portal/desktop/session/{client.sender}/s1"
        code, results = client.request("Start", "(osa{sv})", (session, "", {"handle_token": GLib.Variant("s", "h2")}),
                                       "h2")
        assert code == 0
        assert [s[0] for s in results["streams"]] == [5, 1000, 1001, 1002]
        client.close()
