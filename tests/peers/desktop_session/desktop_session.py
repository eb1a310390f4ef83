"""A PipeWire test desktop: a private runtime directory with a session bus,
pipewire, wireplumber and a producer node that stands for the screen a
portal would hand out (see README.md).

As a module:

    from desktop_session import DesktopSession, DesktopUnavailable
    with DesktopSession() as desktop:           # raises DesktopUnavailable
        desktop.node_id                         # PipeWire id of "fake-screen"
        desktop.env                             # XDG_RUNTIME_DIR, XDG_STATE_HOME, DBUS_SESSION_BUS_ADDRESS
        desktop.service_env(plugin_dir)         # env + GST_PLUGIN_PATH/GST_REGISTRY

    with DesktopSession(screen="still") as desktop:   # the still screen (../still_screen)
        desktop.move()                          # the picture moves: a frame every tick
        desktop.hold_still()                    # nothing on screen moves: no frame at all
        desktop.screen_frames()                 # {"sent": frames queued, "skipped": ticks without a buffer}

As a process (for tests in other languages):

    /usr/bin/python3 desktop_session.py [--root DIR] [--timeout S] [--framerate N/D] [--screen still]

prints `ENV NAME=value` lines, `NODE <id>` and `READY`, then runs until its
standard input closes (or SIGTERM/SIGINT) and stops everything. When the
desktop cannot start it prints `UNAVAILABLE <reason>` and exits with 2.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from output_lines import OutputLines  # noqa: E402

PRODUCER_NODE_NAME = "fake-screen"
TOOLS = ("dbus-daemon", "pipewire", "wireplumber", "pw-cli", "pw-dump", "gst-launch-1.0")
SCREENS = ("default", "still")
STILL_SCREEN_IN_BUILD = os.path.join("tests", "peers", "still_screen", "still-screen")


def still_screen_program():
    """The built still screen: VORLACAST_STILL_SCREEN, else the one in the
    build tree named by VORLACAST_BINARY_DIR (set for every CTest test);
    None when neither names an existing program."""
    path = os.environ.get("VORLACAST_STILL_SCREEN")
    if not path and os.environ.get("VORLACAST_BINARY_DIR"):
        path = os.path.join(os.environ["VORLACAST_BINARY_DIR"], STILL_SCREEN_IN_BUILD)
    return path if path and os.access(path, os.X_OK) else None


def runtime_like_base():
    """Where a runtime directory would be: memory-backed /dev/shm when there
    is one (like /run/user/<uid> on a desktop), else the temporary directory.
    Files the service writes under XDG_RUNTIME_DIR (HLS segments) then never
    wait for a busy disk."""
    if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK | os.X_OK):
        return "/dev/shm"
    return None


class DesktopUnavailable(Exception):
    """The desktop could not be started (a tool or plugin missing, or a part
    did not come up within its time limit). The text says which."""


def missing_tools():
    """The reason the desktop cannot run here, or None."""
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        return "missing programs: " + ", ".join(missing)
    return None


class StillScreen:
    """The still screen's control: its answer lines are read by a thread, and
    each command waits for its own answer, after which the new state is in
    force."""

    def __init__(self, proc):
        self.proc = proc
        self.output = OutputLines(proc.stdout)

    def command(self, command, answer, timeout=10.0):
        """Sends `command` and returns its answer's counts as a dict
        ({"sent": n, "skipped": m})."""
        start = self.output.count()
        try:
            self.proc.stdin.write((command + "\n").encode())
            self.proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            raise DesktopUnavailable(f"the still screen has ended ({e})")
        line = self.output.wait_line(lambda l: l.startswith(answer + " "), timeout, start,
                                     gone=lambda: self.proc.poll() is not None)
        if line is None:
            raise DesktopUnavailable(
                f"the still screen did not answer {command!r}: {self.output.snapshot()[-10:]}")
        return {k: int(v) for k, v in (f.split("=", 1) for f in line.split()[1:])}

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass


class DesktopSession:
    """One private desktop. Every process it starts is ended by its pid in
    stop(), which also removes the directory it made (a `root` given by the
    caller is left in place, only its contents made here are removed).

    `screen` picks the producer: "default" (videotestsrc ! pipewiresink,
    always sending at `framerate`) or "still" (the still screen, which sends
    a frame only while its picture moves; it starts still, after sending
    its first picture, or nothing at all with `first_picture=False`)."""

    def __init__(self, root=None, timeout=20.0, framerate="10/1", screen="default", first_picture=True,
                 screen_program=None):
        if screen not in SCREENS:
            raise ValueError(f"unknown screen {screen!r}")
        self.timeout = timeout
        self.framerate = framerate
        self.screen = screen
        self.first_picture = first_picture
        self.screen_program = screen_program
        self._still = None  # StillScreen of the running still screen
        self._own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="vorlacast-desktop-", dir=runtime_like_base())
        self.runtime_dir = os.path.join(self.root, "xdg")
        self.state_dir = os.path.join(self.root, "state")
        self.bus_address = "unix:path=" + os.path.join(self.runtime_dir, "bus")
        self.node_id = None
        self._node_serial = None  # tells a restarted producer's node from the old one
        self._procs = []  # (name, Popen), in start order
        self._logs = []

    # ---- what callers use

    @property
    def env(self):
        """The variables a client of this desktop needs."""
        return {
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "XDG_STATE_HOME": self.state_dir,
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
        }

    def service_env(self, plugin_dir=None, base=None):
        """A full environment for a process that captures from this desktop:
        `base` (default: this process's environment) with env; with
        `plugin_dir`, GStreamer also loads the stand-in plugin from there and
        keeps its registry in a private file of this desktop."""
        out = dict(os.environ if base is None else base)
        out.update(self.env)
        if plugin_dir:
            out["GST_PLUGIN_PATH"] = plugin_dir
            out["GST_REGISTRY"] = os.path.join(self.root, "gst-registry-service.bin")
        return out

    # ---- the still screen

    def move(self):
        """The still screen's picture moves from now on (a frame every tick);
        its counts so far."""
        return self._still_screen().command("move", "MOVING")

    def hold_still(self):
        """Nothing on the still screen moves from now on: it queues no frame
        after this returns. Its counts so far."""
        return self._still_screen().command("still", "STILL")

    def screen_frames(self):
        """{"sent": frames the still screen queued, "skipped": ticks it
        skipped for want of a free buffer}."""
        return self._still_screen().command("frames", "FRAMES")

    def _still_screen(self):
        if self._still is None:
            raise RuntimeError("this desktop runs no still screen")
        return self._still

    def log_text(self):
        """What the desktop's processes wrote, for failure messages."""
        parts = []
        for path in self._logs:
            try:
                with open(path, "rb") as f:
                    parts.append(f"== {os.path.basename(path)}\n" + f.read()[-4000:].decode("utf-8", "replace"))
            except OSError:
                pass
        return "\n".join(parts)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    # ---- start and stop

    def start(self):
        reason = missing_tools()
        if reason:
            raise DesktopUnavailable(reason)
        if self.screen == "still":
            self.screen_program = self.screen_program or still_screen_program()
            if not self.screen_program:
                raise DesktopUnavailable("the still screen (tests/peers/still_screen) is not built: it needs "
                                         "libpipewire-0.3-dev, and VORLACAST_STILL_SCREEN or VORLACAST_BINARY_DIR "
                                         "to find it")
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        os.makedirs(self.runtime_dir, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)
        os.makedirs(self.state_dir, mode=0o700, exist_ok=True)
        deadline = time.monotonic() + self.timeout

        bus = self._spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=" + self.bus_address, "--print-address=1"],
                          stdout=subprocess.PIPE)
        if not bus.stdout.readline():
            raise DesktopUnavailable("dbus-daemon did not start:\n" + self.log_text())
        bus.stdout.close()

        self._spawn("pipewire", ["pipewire"])
        self._wait(deadline, "pipewire", lambda: self._run(["pw-cli", "info", "0"]) is not None)
        self._spawn("wireplumber", ["wireplumber"])
        self._wait(deadline, "wireplumber",
                   lambda: 'metadata.name = "default"' in (self._run(["pw-cli", "ls", "Metadata"]) or ""))

        self._start_producer(deadline)

    def restart_producer(self):
        """Replaces the producer with a fresh one and returns its node id.
        A consumer that was killed instead of leaving cleanly (its pipeline
        never set to NULL) leaves the producer stalled for every later
        consumer; a new producer serves again."""
        for entry in [e for e in self._procs if e[0] == "producer"]:
            self._end(entry[1])
            self._procs.remove(entry)
        if self._still is not None:
            self._still.close()
            self._still = None
        self.node_id = None
        self._start_producer(time.monotonic() + self.timeout)
        return self.node_id

    def _start_producer(self, deadline):
        if self.screen == "still":
            argv = [self.screen_program, "--name", PRODUCER_NODE_NAME] + ([] if self.first_picture else ["--hold"])
            proc = self._spawn("producer", argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self._still = StillScreen(proc)
        else:
            # The producer runs on the system's plugins only: a GST_PLUGIN_PATH
            # meant for the process under test must not change it, and its
            # registry stays in this desktop.
            producer_env = self._env()
            producer_env.pop("GST_PLUGIN_PATH", None)
            producer_env["GST_REGISTRY"] = os.path.join(self.root, "gst-registry-producer.bin")
            self._spawn("producer", [
                "gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "!",
                f"video/x-raw,format=BGRx,width=1280,height=720,framerate={self.framerate}", "!",
                "pipewiresink", "mode=provide",
                f"stream-properties=props,media.class=Video/Source,node.name={PRODUCER_NODE_NAME}",
            ], env=producer_env)
        previous = self._node_serial
        found = self._wait(deadline, "the producer node", lambda: self._find_node(previous))
        self.node_id, self._node_serial = found

    def stop(self):
        for name, proc in reversed(self._procs):
            self._end(proc)
        self._procs = []
        if self._still is not None:
            self._still.close()
            self._still = None
        if self._own_root:
            shutil.rmtree(self.root, ignore_errors=True)
        else:
            for sub in (self.runtime_dir, self.state_dir):
                shutil.rmtree(sub, ignore_errors=True)

    # ---- helpers

    @staticmethod
    def _end(proc):
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def _env(self):
        env = dict(os.environ)
        env.update(self.env)
        return env

    def _spawn(self, name, argv, env=None, stdin=subprocess.DEVNULL, stdout=None):
        log_path = os.path.join(self.root, name + ".log")
        self._logs.append(log_path)
        with open(log_path, "wb") as log:
            proc = subprocess.Popen(argv, env=env or self._env(), stdin=stdin,
                                    stdout=stdout or log, stderr=log, cwd=self.root)
        self._procs.append((name, proc))
        return proc

    def _run(self, argv):
        """Output of a short client command, or None when it failed."""
        try:
            r = subprocess.run(argv, env=self._env(), stdin=subprocess.DEVNULL, capture_output=True, timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            return None
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else None

    def _wait(self, deadline, what, probe):
        while True:
            for name, proc in self._procs:
                if proc.poll() is not None:
                    raise DesktopUnavailable(f"{name} exited with {proc.returncode}:\n" + self.log_text())
            value = probe()
            if value is not None and value is not False:
                return value
            if time.monotonic() > deadline:
                raise DesktopUnavailable(f"{what} did not come up within {self.timeout} s:\n" + self.log_text())
            time.sleep(0.05)

    def _find_node(self, not_serial):
        """(id, serial) of the producer's node, skipping the node with serial
        `not_serial` (a producer being replaced); None while there is none."""
        out = self._run(["pw-dump"])
        if not out:
            return None
        try:
            # While objects change, pw-dump may write further documents
            # after the first: read the first alone.
            objects, _ = json.JSONDecoder().raw_decode(out.lstrip())
        except ValueError:
            return None
        for obj in objects:
            if obj.get("type") != "PipeWire:Interface:Node":
                continue
            props = (obj.get("info") or {}).get("props") or {}
            serial = props.get("object.serial")
            if props.get("node.name") == PRODUCER_NODE_NAME and serial != not_serial:
                return int(obj["id"]), serial
        return None


def main(argv):
    import argparse

    parser = argparse.ArgumentParser(description="Run a PipeWire test desktop until stdin closes.")
    parser.add_argument("--root", help="directory to work in (default: a new temporary directory)")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds allowed for the start")
    parser.add_argument("--framerate", default="10/1", help="the producer's frame rate (a fraction)")
    parser.add_argument("--screen", default="default", choices=SCREENS,
                        help="the producer: default (always sends) or still (sends its first picture only)")
    args = parser.parse_args(argv)

    desktop = DesktopSession(root=args.root, timeout=args.timeout, framerate=args.framerate, screen=args.screen)
    stopping = []

    def on_signal(signum, frame):
        stopping.append(signum)
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    try:
        desktop.start()
    except DesktopUnavailable as e:
        print("UNAVAILABLE " + str(e).replace("\n", " | "), flush=True)
        return 2
    except KeyboardInterrupt:
        return 1
    try:
        for name, value in desktop.env.items():
            print(f"ENV {name}={value}")
        print(f"ROOT {desktop.root}")
        print(f"NODE {desktop.node_id}")
        print("READY", flush=True)
        while sys.stdin.buffer.read(4096):
            pass
    except (KeyboardInterrupt, BrokenPipeError):
        pass
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        desktop.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
