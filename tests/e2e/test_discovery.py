"""Discovery through the real binary: a real DLNA renderer (gmediarender) in
a network namespace of its own, joined to the service's namespace by a veth
pair; nothing leaves the two namespaces."""

import os
import shutil
import signal
import subprocess
import time

from conftest import Client, wait_for
from peer_required import peer_unavailable
from test_bus import FakeBus


def test_a_renderer_is_listed_published_once_and_pushed(two_hosts, workdir, start_daemon):
    if shutil.which("gmediarender") is None:
        peer_unavailable("gmediarender is not installed")
    host, peer = two_hosts
    d_root, runtime, _ = workdir
    log = os.path.join(d_root, "gmr.log")
    renderer = subprocess.Popen(
        ["ip", "netns", "exec", peer, "gmediarender", "-I", "eth0", "-p", "49494",
         "-u", "6b3f1c2e-0000-4000-8000-000000000001", "-f", 'Test "TV" <1>',
         "--gstout-videosink=fakesink", "--gstout-audiosink=fakesink", f"--logfile={log}"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    bus = FakeBus(runtime)
    try:
        assert wait_for(lambda: os.path.exists(log) and "Ready for rendering" in open(log, errors="replace").read(),
                        timeout=20), "gmediarender did not come up"
        # The renderer answers the service's first search within milliseconds,
        # before a client could connect: hold it while the watcher connects,
        # so the search is answered (within its 3 s window) after that.
        renderer.send_signal(signal.SIGSTOP)
        try:
            # No session bus: the start below must not reach a real portal.
            d = start_daemon(wrapper=["ip", "netns", "exec", host],
                             extra_env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=" + os.path.join(d_root, "no-bus")})
            assert d.wait_listening(), d.output()
            watcher = Client(d.socket_path)
        finally:
            renderer.send_signal(signal.SIGCONT)
        url = "http://10.77.0.2:49494/description.xml"
        entry = ('{"id":"%s","model":"DLNA renderer","name":"Test \\"TV\\" <1>","protocol":"dlna"}' % url)

        def pushed():
            line = watcher.read_line(timeout=15)
            return line == '{"type":"event","event":"device_list_changed","data":[%s]}' % entry
        assert pushed(), d.output()

        c = Client(d.socket_path)
        c.send('{"id":1,"method":"list_devices"}\n')
        assert c.next_response() == '{"type":"response","id":1,"result":[%s]}' % entry
        assert "DLNA device found" in d.output()

        # The fake bus reads its connections on a thread of its own.
        assert wait_for(lambda: any('"vorla.cast.device_found"' in l for l in bus.lines())), (bus.lines(), d.output())
        found = [l for l in bus.lines() if '"vorla.cast.device_found"' in l]
        assert found == ['{"id":"0","method":"emit","params":{"data":{"id":"%s","model":"DLNA renderer",'
                         '"name":"Test \\"TV\\" <1>","protocol":"dlna"},"event":"vorla.cast.device_found",'
                         '"kind":"vorla.cast.device_found","source":"cast"}}' % url]

        # Without a desktop session the start fails at the screen capture,
        # and the failure is published.
        c.send('{"id":2,"method":"start_cast","params":{"device_id":"%s"}}\n' % url)
        assert c.next_response(timeout=30) == ('{"type":"response","id":2,'
                                               '"error":"failed to start portal screen capture"}')
        assert wait_for(lambda: any('"vorla.cast.mirroring_failed"' in l for l in bus.lines()))
        failed = [l for l in bus.lines() if '"vorla.cast.mirroring_failed"' in l]
        assert failed == ['{"id":"0","method":"emit","params":{"data":{"device_id":"%s",'
                          '"error":"failed to start portal screen capture"},"event":"vorla.cast.mirroring_failed",'
                          '"kind":"vorla.cast.mirroring_failed","source":"cast"}}' % url]
    finally:
        renderer.terminate()
        try:
            renderer.wait(5)
        except subprocess.TimeoutExpired:
            renderer.kill()
        bus.close()
