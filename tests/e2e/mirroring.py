"""Pieces of the mirroring roads for whole-service tests and benchmarks: a
test desktop (PipeWire with a producer node and a fake ScreenCast portal on
its session bus), the GStreamer stand-in encoder, a fake bus daemon that
records what the service publishes, and vorlacastd itself in the host
namespace of a two-host pair (conftest.two_hosts).

MirroringRoad holds what every road shares (CastRoad in cast_road.py adds the
Cast receiver side); DlnaRoad adds the renderer side:
gmediarender (or the scripted fake renderer) at 10.77.0.2:49494 in the peer
namespace, and a small UPnP control point of the test's own to look at the
renderer.

    road = DlnaRoad(host_ns, peer_ns, root)
    road.start_desktop(); road.start_gmediarender(); road.start_daemon()
    road.wait_device()
    road.request("start_cast", {"device_id": road.device_id})
    road.transport_state()           # "PLAYING"
    road.close()

A piece that cannot run here (no root, a program missing, the stand-in
plugin not built, the desktop not starting) calls peer_unavailable.
"""

import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
PEERS = os.path.join(SOURCE, "tests", "peers")
for sub in ("fake_portal", "desktop_session", "fake_renderer"):
    sys.path.insert(0, os.path.join(PEERS, sub))
sys.path.insert(0, os.path.join(SOURCE, "tests", "support"))

from conftest import Client, Daemon, wait_for  # noqa: E402
from peer_required import peer_unavailable  # noqa: E402
from test_bus import FakeBus  # noqa: E402

HOST_ADDRESS = "10.77.0.1"
PEER_ADDRESS = "10.77.0.2"
RENDERER_PORT = 49494
AVT = "urn:schemas-upnp-org:service:AVTransport:1"
FAKE_RENDERER = os.path.join(PEERS, "fake_renderer", "fake_renderer.py")


def build_dir():
    binary = os.environ.get("VORLACASTD_BINARY")
    if not binary:
        return None
    return os.path.dirname(os.path.dirname(os.path.abspath(binary)))


def still_screen_program():
    """The still test screen (tests/peers/still_screen) in the build tree, or
    None when it is not built."""
    build = build_dir()
    path = os.path.join(build, "tests", "peers", "still_screen", "still-screen") if build else ""
    return path if os.access(path, os.X_OK) else None


def standin_plugin_dir():
    path = os.environ.get("VORLACAST_TEST_GST_PLUGIN_DIR")
    if not path and build_dir():
        path = os.path.join(build_dir(), "tests", "peers", "gst_standins", "plugin")
    return path if path and os.path.isdir(path) else None


def require(*tools, plugin=True):
    """Skips (or fails under CI) when a piece of a road is missing here."""
    if os.geteuid() != 0:
        peer_unavailable("the mirroring road needs root for its network namespaces")
    for tool in ("ip", "dbus-daemon", "pipewire", "wireplumber") + tools:
        if shutil.which(tool) is None:
            peer_unavailable(f"{tool} is not installed")
    if plugin and standin_plugin_dir() is None:
        peer_unavailable("the GStreamer stand-in plugin is not built")


class TwoHosts:
    """The namespace pair of conftest.two_hosts for code outside pytest (the
    benchmarks): eth0 at HOST_ADDRESS and PEER_ADDRESS, multicast routed on
    the pair."""

    def __init__(self, prefix="vb"):
        tag = uuid.uuid4().hex[:8]
        self.host, self.peer = f"{prefix}h-{tag}", f"{prefix}p-{tag}"

    def __enter__(self):
        def run(*argv):
            subprocess.run(argv, check=True, capture_output=True, timeout=20)
        try:
            run("ip", "netns", "add", self.host)
            run("ip", "netns", "add", self.peer)
            run("ip", "link", "add", "eth0", "netns", self.host, "type", "veth", "peer", "name", "eth0", "netns",
                self.peer)
            run("ip", "-n", self.host, "addr", "add", HOST_ADDRESS + "/24", "dev", "eth0")
            run("ip", "-n", self.peer, "addr", "add", PEER_ADDRESS + "/24", "dev", "eth0")
            for n in (self.host, self.peer):
                run("ip", "-n", n, "link", "set", "lo", "up")
                run("ip", "-n", n, "link", "set", "eth0", "up")
                run("ip", "-n", n, "route", "add", "224.0.0.0/4", "dev", "eth0")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        for n in (self.host, self.peer):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)


def end_process(proc, sig=signal.SIGTERM, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class MirroringRoad:
    """Desktop, portal, bus and service; close() ends everything it started.

    A road sets how long a request and the wait for its device may take by
    default (request_timeout, device_timeout) and names the output of its
    peer for failed waits (peer_output)."""

    request_timeout = 60.0
    device_timeout = 40.0

    def __init__(self, host_ns, peer_ns, root):
        self.host_ns, self.peer_ns, self.root = host_ns, peer_ns, root
        self.home = os.path.join(root, "home")
        os.makedirs(self.home, mode=0o700, exist_ok=True)
        self.desktop = self.portal = self.bus = self.daemon = None
        self.clients = []
        self.control = None
        self._request_id = 0

    # ---- the desktop side

    def start_desktop(self, portal_script=None, framerate=None, screen="default", first_picture=True):
        """The desktop, its portal and the bus; `framerate` is the screen's
        (a fraction; the desktop's default when None). `screen` "still" is
        the still screen, which sends a frame only while its picture moves
        (self.desktop.move(), hold_still()): its first picture once, or
        nothing at all with `first_picture` False."""
        from desktop_session import DesktopSession, DesktopUnavailable
        from fake_portal import FakePortal
        # A directory of the desktop's own: on memory-backed storage, like a
        # real runtime directory, so the HLS files never wait for a busy disk.
        options = {"framerate": framerate} if framerate else {}
        if screen == "still":
            program = still_screen_program()
            if program is None:
                peer_unavailable("the still test screen (tests/peers/still_screen, libpipewire-0.3-dev) is not built")
            options.update(screen="still", first_picture=first_picture, screen_program=program)
        self.desktop = DesktopSession(**options)
        try:
            self.desktop.start()
        except DesktopUnavailable as e:
            peer_unavailable(f"the PipeWire test desktop does not start: {e}")
        self.portal = FakePortal(address=self.desktop.bus_address)
        self.portal.start()
        self.set_portal_script(portal_script or {})
        self.bus = FakeBus(self.desktop.runtime_dir)

    def set_portal_script(self, script):
        self._portal_script = script
        merged = {"Start": {"streams": [self.desktop.node_id]}}
        for key, value in script.items():
            if isinstance(value, dict):
                merged.setdefault(key, {}).update(value)
            else:
                merged[key] = value
        self.portal.set_script(merged)

    def new_screen(self):
        """A fresh screen stream for the next portal session, as a real
        portal makes one per session: PipeWire 0.3 can leave a producer
        stalled for the consumers that follow one that left."""
        self.desktop.restart_producer()
        self.set_portal_script(self._portal_script)

    def portal_sessions(self):
        """(sessions created, sessions closed) as the fake portal saw them."""
        return len(self.portal.calls("CreateSession")), len(self.portal.calls("Close"))

    # ---- the service

    def daemon_env(self, with_encoder=True):
        env = self.desktop.service_env(standin_plugin_dir() if with_encoder else None)
        if not with_encoder:
            # The system's plugins only (no vah264enc on these machines),
            # with a registry of its own.
            env.pop("GST_PLUGIN_PATH", None)
            env["GST_REGISTRY"] = os.path.join(self.root, "gst-registry-no-encoder.bin")
        env.update({"HOME": self.home, "NO_COLOR": "1", "VORLACAST_LOG": "debug",
                    "VORLACAST_WORKER_THREADS": "2"})
        env.pop("XDG_CACHE_HOME", None)
        return env

    def start_daemon(self, with_encoder=True, log_filter="debug", extra_env=None):
        env = self.daemon_env(with_encoder)
        env["VORLACAST_LOG"] = log_filter
        env.update(extra_env or {})
        self.daemon = Daemon(self.desktop.runtime_dir, self.home, extra_env=env,
                             wrapper=["ip", "netns", "exec", self.host_ns])
        assert self.daemon.wait_listening(), self.daemon.output()
        return self.daemon

    def client(self):
        c = Client(self.daemon.socket_path)
        self.clients.append(c)
        return c

    def request(self, method, params=None, client=None, timeout=None):
        """One request, by default on one connection kept for it; the
        response as a dict."""
        if timeout is None:
            timeout = self.request_timeout
        if client is None:
            if self.control is None:
                self.control = self.client()
            client = self.control
        self._request_id += 1
        request = {"id": self._request_id, "method": method}
        if params is not None:
            request["params"] = params
        client.send(json.dumps(request) + "\n")
        line = client.next_response(timeout)
        assert line is not None, self.daemon.output()
        return json.loads(line)

    def peer_output(self):
        """What the road's peer printed, for the message of a failed wait."""
        return ""

    def wait_device(self, timeout=None):
        """Waits until the service lists the road's device."""
        def listed():
            return any(d["id"] == self.device_id for d in self.request("list_devices")["result"])
        assert wait_for(listed, self.device_timeout if timeout is None else timeout, step=0.2), (
            self.daemon.output(), self.peer_output())

    def state(self):
        return self.request("get_state")["result"]

    def wait_state(self, state, timeout=15.0):
        return wait_for(lambda: self.state() == state, timeout, step=0.1)

    def bus_topics(self):
        """The topic of every event published, in order."""
        topics = []
        for line in self.bus.lines():
            try:
                topics.append(json.loads(line)["params"]["event"])
            except (ValueError, KeyError, TypeError):
                pass
        return topics

    def bus_events(self, topic):
        """The data of every event published on `topic`, in order."""
        out = []
        for line in self.bus.lines():
            try:
                msg = json.loads(line)
                if msg["params"]["event"] == topic:
                    out.append(msg["params"]["data"])
            except (ValueError, KeyError, TypeError):
                pass
        return out

    def tcp_listeners(self):
        """Local addresses ("a.b.c.d:port") of the service's listening TCP
        sockets, read in its namespace."""
        out = subprocess.run(["ip", "netns", "exec", self.host_ns, "ss", "-Hltn4p"], capture_output=True,
                             timeout=10).stdout.decode()
        pid = f"pid={self.daemon.proc.pid},"
        return [line.split()[3] for line in out.splitlines() if pid in line]

    # ---- end

    def close(self):
        for c in self.clients:
            try:
                c.close()
            except OSError:
                pass
        if self.daemon is not None:
            self.daemon.stop()
        self.close_peers()
        if self.bus is not None:
            self.bus.close()
        if self.portal is not None:
            self.portal.stop()
        if self.desktop is not None:
            self.desktop.stop()

    def close_peers(self):
        """Ends the road's own peers, after the service and before the
        desktop."""


class DlnaRoad(MirroringRoad):
    """The DLNA road: a renderer at PEER_ADDRESS:RENDERER_PORT."""

    def __init__(self, host_ns, peer_ns, root, name='Test "TV" <1>'):
        super().__init__(host_ns, peer_ns, root)
        self.name = name
        self.device_id = f"http://{PEER_ADDRESS}:{RENDERER_PORT}/description.xml"
        self.renderer = None
        self.fake = None
        self.renderer_log = os.path.join(root, "gmr.log")

    # ---- renderers

    def start_gmediarender(self):
        if shutil.which("gmediarender") is None:
            peer_unavailable("gmediarender is not installed")
        if os.path.exists(self.renderer_log):
            os.remove(self.renderer_log)
        self.renderer = subprocess.Popen(
            ["ip", "netns", "exec", self.peer_ns, "gmediarender", "-I", "eth0", "-p", str(RENDERER_PORT),
             "-u", "6b3f1c2e-0000-4000-8000-000000000001", "-f", self.name,
             "--gstout-videosink=fakesink", "--gstout-audiosink=fakesink", f"--logfile={self.renderer_log}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ok = wait_for(lambda: "Ready for rendering" in self.gmediarender_output() or self.renderer.poll() is not None,
                      timeout=20)
        if not ok or self.renderer.poll() is not None:
            peer_unavailable("gmediarender does not start in the namespace:\n" + self.gmediarender_output())

    def gmediarender_output(self):
        try:
            with open(self.renderer_log, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def stop_gmediarender(self):
        end_process(self.renderer)
        self.renderer = None

    def start_fake_renderer(self, script=None):
        """The scripted fake renderer in the renderer's place (same address,
        port and description URL); its requests are kept in a file."""
        record = os.path.join(self.root, "fake-renderer.jsonl")
        if os.path.exists(record):
            os.remove(record)
        script_path = os.path.join(self.root, "fake-renderer.json")
        with open(script_path, "w") as f:
            json.dump(dict({"friendly_name": self.name}, **(script or {})), f)
        self.fake = subprocess.Popen(
            ["ip", "netns", "exec", self.peer_ns, "/usr/bin/python3", FAKE_RENDERER, "--host", PEER_ADDRESS,
             "--port", str(RENDERER_PORT), "--script", script_path, "--record", record],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.fake.stdout.readline().decode()
        assert line.startswith("PORT "), line
        self.fake_record = record

    def fake_requests(self):
        try:
            with open(self.fake_record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def fake_actions(self):
        out = []
        for r in self.fake_requests():
            soap = r["headers"].get("soapaction")
            if soap:
                out.append(soap.strip('"').split("#", 1)[-1])
        return out

    # ---- the test's own control point (in the host namespace)

    def soap(self, action, arguments="<InstanceID>0</InstanceID>"):
        """Sends an AVTransport action to the renderer; its answer's text."""
        body = ('<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
                's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
                f'<u:{action} xmlns:u="{AVT}">{arguments}</u:{action}></s:Body></s:Envelope>')
        url = f"http://{PEER_ADDRESS}:{RENDERER_PORT}/upnp/control/rendertransport1"
        r = subprocess.run(["ip", "netns", "exec", self.host_ns, "curl", "-s", "--max-time", "10", "-H",
                            'Content-Type: text/xml; charset="utf-8"', "-H", f'SOAPAction: "{AVT}#{action}"',
                            "--data-binary", body, url], capture_output=True, timeout=20)
        return r.stdout.decode("utf-8", "replace")

    def transport_state(self):
        m = re.search(r"<CurrentTransportState>([^<]*)</CurrentTransportState>", self.soap("GetTransportInfo"))
        return m.group(1) if m else None

    def current_uri(self):
        m = re.search(r"<CurrentURI>([^<]*)</CurrentURI>", self.soap("GetMediaInfo"))
        if not m:
            return None
        return m.group(1).replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")

    def fetch(self, url):
        """(HTTP status, body) of a GET from the renderer's host (the
        service's HLS server serves no other); status 0 when the connection
        failed."""
        r = subprocess.run(["ip", "netns", "exec", self.peer_ns, "curl", "-s", "--max-time", "10", "-o", "-",
                            "-w", "\n%{http_code}", url], capture_output=True, timeout=20)
        text = r.stdout.decode("utf-8", "replace")
        body, _, code = text.rpartition("\n")
        return int(code or 0), body

    # ---- the service's side

    def peer_output(self):
        return self.gmediarender_output()

    def hls_dir(self):
        dirs = glob.glob(os.path.join(self.desktop.runtime_dir, "vorlacast", "dlna-mirror-*"))
        return dirs[0] if dirs else None

    def hls_files(self):
        d = self.hls_dir()
        return sorted(os.listdir(d)) if d else []

    def renderer_fetches(self):
        """Paths the renderer fetched from the service's HLS server with an
        answer of 200 or 206 (from its log lines)."""
        found = re.findall(r"HLS request remote=" + re.escape(PEER_ADDRESS) + r":\d+ path=(\S+) status=(20[06])",
                           self.daemon.output())
        return [path for path, _ in found]

    def close(self):
        super().close()
        end_process(self.renderer)
        if self.fake is not None:
            try:
                self.fake.stdin.close()
            except OSError:
                pass
            end_process(self.fake)
