#!/usr/bin/python3
"""A fake desktop ScreenCast portal on a session bus, for tests only.

Command line (used by the C++ tests through fake_portal.h):

  fake_portal.py (--address ADDRESS | --private-bus DIR) [--script FILE]
                 [--record FILE] [--log FILE] [--exit-on-stdin-eof] [--bus-only]

  --address       serve on the bus at this D-Bus address
  --private-bus   start a private session dbus-daemon (no service
                  activation) listening on DIR/bus, and end it on exit;
                  prints "ADDRESS <address>" first
  --script        a JSON script (see portal_template.py and README.md)
  --record        append every recorded call to FILE as one JSON line
  --log           the mock's own call log (default: discarded)
  --exit-on-stdin-eof  end when standard input closes (the parent died)
  --bus-only      with --private-bus: serve no portal, only the bus (a
                  session where the portal is not running)

Prints "READY <unique name>" once org.freedesktop.portal.Desktop is owned,
then serves until SIGTERM/SIGINT, the end of the bus or (with the flag) the
end of standard input. At run time the script is replaced with the mock
method SetScript(s) and the records are read with GetRecords() -> s
(interface org.freedesktop.DBus.Mock on /org/freedesktop/portal/desktop).

Python (used by whole-daemon tests; Debian's /usr/bin/python3):

  from fake_portal import FakePortal
  with FakePortal() as portal:                 # or FakePortal(address=...)
      env["DBUS_SESSION_BUS_ADDRESS"] = portal.address
      portal.set_script({"Start": {"streams": [node_id]}})
      ...
      portal.calls("SelectSources")            # records of one method
      portal.wait_for_calls("Close", 1)
"""

import argparse
import json
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATE = os.path.join(HERE, "portal_template.py")
PORTAL_NAME = "org.freedesktop.portal.Desktop"
PORTAL_PATH = "/org/freedesktop/portal/desktop"
MOCK_IFACE = "org.freedesktop.DBus.Mock"

BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def _end(proc):
    """Ends a child: SIGTERM, then SIGKILL when it is still there after 5 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def _die_with_parent():
    """Child side of Popen: end with SIGTERM when the parent dies."""
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class PrivateBus:
    """A private session dbus-daemon in `directory` (its socket is
    directory/bus, its messages go to directory/dbus-daemon.log). It offers
    no service activation, so nothing real is started on demand."""

    def __init__(self, directory):
        self.directory = directory
        self.config = os.path.join(directory, "bus.conf")
        socket = os.path.join(directory, "bus")
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(BUS_CONFIG.format(socket=socket))
        with open(os.path.join(directory, "dbus-daemon.log"), "ab") as log:
            self.proc = subprocess.Popen(
                ["dbus-daemon", "--nofork", "--print-address=1", f"--config-file={self.config}"],
                stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, stderr=log, preexec_fn=_die_with_parent)
        line = self.proc.stdout.readline().decode().strip()
        if not line:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")
        self.address = line

    def stop(self):
        _end(self.proc)
        self.proc.stdout.close()


class FakePortal:
    """The fake portal in a child process, on a private bus of its own
    (address=None) or on the bus at `address`."""

    def __init__(self, address=None, script=None, workdir=None):
        self._own_dir = None
        if workdir is None:
            self._own_dir = tempfile.TemporaryDirectory(prefix="fake-portal-")
            workdir = self._own_dir.name
        self.workdir = workdir
        self.bus = None
        self.address = address
        self.proc = None
        self._connection = None
        self._initial_script = script

    def start(self):
        try:
            if self.address is None:
                self.bus = PrivateBus(self.workdir)
                self.address = self.bus.address
            command = ["/usr/bin/python3", "-u", os.path.abspath(__file__), "--address", self.address,
                       "--exit-on-stdin-eof", "--log", os.path.join(self.workdir, "portal-mock.log")]
            if self._initial_script is not None:
                path = os.path.join(self.workdir, "portal-script.json")
                with open(path, "w", encoding="utf-8") as f:
                    json.dump(self._initial_script, f)
                command += ["--script", path]
            self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            ready, _, _ = select.select([self.proc.stdout], [], [], 20)
            line = self.proc.stdout.readline().decode() if ready else ""
            if not line.startswith("READY "):
                raise RuntimeError(f"the fake portal did not start: {line!r}")
            self.unique_name = line.split()[1]
        except BaseException:
            self.stop()
            raise
        return self

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def env(self):
        """Environment entries that point a client at this bus."""
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def _mock(self):
        import dbus
        if self._connection is None:
            self._connection = dbus.bus.BusConnection(self.address)
        return dbus.Interface(self._connection.get_object(PORTAL_NAME, PORTAL_PATH), MOCK_IFACE)

    def set_script(self, script):
        """Replaces the script (merged over the defaults) and clears the records."""
        self._mock().SetScript(json.dumps(script))

    def records(self):
        """Every recorded call since the last set_script, in order."""
        return json.loads(str(self._mock().GetRecords()))

    def calls(self, method=None):
        return [r for r in self.records() if method is None or r["method"] == method]

    def wait_for_calls(self, method, count, timeout=10.0):
        """The calls of `method` once there are at least `count` (or what
        there is when `timeout` has passed)."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.calls(method)
            if len(found) >= count or time.monotonic() > deadline:
                return found
            time.sleep(0.02)

    def stop(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None
        if self.proc is not None:
            _end(self.proc)
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.proc = None
        if self.bus is not None:
            self.bus.stop()
            self.bus = None
        if self._own_dir is not None:
            self._own_dir.cleanup()
            self._own_dir = None


def serve(args):
    import dbus
    import dbus.mainloop.glib
    import dbus.service
    from gi.repository import GLib

    import dbusmock.mockobject

    bus = None
    if args.private_bus:
        bus = PrivateBus(args.private_bus)
        args.address = bus.address
        print(f"ADDRESS {bus.address}", flush=True)
    try:
        dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
        connection = dbus.bus.BusConnection(args.address)
        loop = GLib.MainLoop()
        connection.call_on_disconnection(lambda _c: loop.quit())
        if not args.bus_only:
            name = dbus.service.BusName(PORTAL_NAME, connection, allow_replacement=False, replace_existing=False,
                                        do_not_queue=True)
            main = dbusmock.mockobject.DBusMockObject(name, PORTAL_PATH, "org.freedesktop.portal.ScreenCast", {},
                                                      args.log or os.devnull, False)
            parameters = {"record_file": args.record}
            if args.script:
                with open(args.script, encoding="utf-8") as f:
                    parameters["script"] = json.load(f)
            main.AddTemplate(TEMPLATE, parameters)
            dbusmock.mockobject.objects[PORTAL_PATH] = main
        for sig in (signal.SIGTERM, signal.SIGINT):
            GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, lambda: (loop.quit(), False)[1])
        if args.exit_on_stdin_eof:
            GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                              lambda fd, _cond: (loop.quit(), False)[1] if not os.read(fd, 4096) else True)
        print(f"READY {connection.get_unique_name()}", flush=True)
        loop.run()
    finally:
        if bus is not None:
            bus.stop()


def main():
    parser = argparse.ArgumentParser(description="fake desktop ScreenCast portal for tests")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--address", help="D-Bus address of the bus to serve on")
    where.add_argument("--private-bus", metavar="DIR", help="start a private session bus with its socket in DIR")
    parser.add_argument("--script", metavar="FILE", help="JSON script")
    parser.add_argument("--record", metavar="FILE", help="append every record as a JSON line")
    parser.add_argument("--log", metavar="FILE", help="the mock's call log")
    parser.add_argument("--exit-on-stdin-eof", action="store_true", help="end when standard input closes")
    parser.add_argument("--bus-only", action="store_true", help="with --private-bus: no portal, only the bus")
    args = parser.parse_args()
    if args.bus_only and not args.private_bus:
        parser.error("--bus-only needs --private-bus")
    serve(args)


if __name__ == "__main__":
    main()
