"""Cast discovery through the real binary: a Cast receiver announced by a real
mDNS responder (avahi-daemon with a private system bus, tests/peers/discovery/
avahi-peer) in a network namespace of its own, joined to the service's
namespace by a veth pair; nothing leaves the two namespaces."""

import os
import re
import shutil
import signal
import subprocess

import pytest

from conftest import Client, wait_for
from peer_required import peer_unavailable
from test_bus import FakeBus

AVAHI_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers", "discovery", "avahi-peer")

# TXT strings as avahi-publish takes them, and whether the receiver also has
# an IPv6 (link-local) address -> the device entry the service lists, pushes
# and publishes (name from fn=, model from md=, "Chromecast" without one).
RECEIVERS = [
    (["id=5a1c0ffee0000001", 'fn=Living "Room" <1> \u00fc', "md=Test Model", "ve=05"], False,
     '{"id":"5a1c0ffee0000001","model":"Test Model","name":"Living \\"Room\\" <1> \u00fc","protocol":"cast"}'),
    (["id=5a1c0ffee0000002", "fn=Kitchen"], False,
     '{"id":"5a1c0ffee0000002","model":"Chromecast","name":"Kitchen","protocol":"cast"}'),
    # Both addresses: the receiver may first be resolved with the IPv6 one
    # alone and then, the IPv4 one preferred, change its host; each change is
    # published again (the bus data has no host, so the lines are alike).
    (["id=5a1c0ffee0000003", "fn=Dual", "md=Stack"], True,
     '{"id":"5a1c0ffee0000003","model":"Stack","name":"Dual","protocol":"cast"}'),
]


def end(proc, timeout=5):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def found_lines(bus):
    return [line for line in bus.lines() if '"vorla.cast.device_found"' in line]


def announced_hosts(output):
    """The hosts of the devices logged as new or changed, in order."""
    return re.findall(r'INFO vorlacastd: Cast device found device=CastDevice \{.*host: "([^"]*)"', output)


@pytest.mark.parametrize("txt,ipv6,entry", RECEIVERS, ids=["fn-md", "fn-only", "dual-stack"])
def test_a_cast_receiver_is_listed_published_once_pushed_and_lost(two_hosts, workdir, start_daemon, txt, ipv6,
                                                                  entry):
    for tool in ("avahi-daemon", "avahi-publish", "dbus-daemon", "nsenter"):
        if shutil.which(tool) is None:
            peer_unavailable(f"{tool} is not installed")
    host, peer = two_hosts
    d_root, runtime, _ = workdir
    state = os.path.join(d_root, "avahi")
    os.mkdir(state, 0o700)
    avahi_log_path = os.path.join(d_root, "avahi.log")
    avahi_log = open(avahi_log_path, "wb")
    avahi = publisher = bus = None
    dbus_pid_file = os.path.join(state, "dbus.pid")

    def avahi_output():
        with open(avahi_log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    try:
        if not ipv6:
            subprocess.run(["ip", "netns", "exec", peer, "sysctl", "-q", "-w", "net.ipv6.conf.eth0.disable_ipv6=1"],
                           check=True, capture_output=True, timeout=20)
        avahi = subprocess.Popen(["sh", AVAHI_PEER, peer, state], stdout=avahi_log, stderr=subprocess.STDOUT)
        assert wait_for(lambda: "Server startup complete" in avahi_output() or avahi.poll() is not None,
                        timeout=20) and avahi.poll() is None, avahi_output()

        bus = FakeBus(runtime)
        d = start_daemon(wrapper=["ip", "netns", "exec", host])
        assert d.wait_listening(), d.output()
        # A receiver announced before a client connects would be pushed to
        # nobody: announce only once the watcher is connected.
        watcher = Client(d.socket_path)
        publisher = subprocess.Popen(
            ["nsenter", "-t", str(avahi.pid), "-m", "-n", "avahi-publish", "-s", "Test TV", "_googlecast._tcp",
             "8009"] + txt, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        listed = '{"type":"event","event":"device_list_changed","data":[%s]}' % entry
        line = watcher.read_line(timeout=15)
        assert line == listed, (line, d.output(), avahi_output())

        c = Client(d.socket_path)
        c.send('{"id":1,"method":"list_devices"}\n')
        assert c.next_response() == '{"type":"response","id":1,"result":[%s]}' % entry
        assert "Cast device found" in d.output()

        # The fake bus reads its connections on a thread of its own.
        published = ('{"id":"0","method":"emit","params":{"data":%s,"event":"vorla.cast.device_found",'
                     '"kind":"vorla.cast.device_found","source":"cast"}}' % entry)
        assert wait_for(lambda: found_lines(bus)), (bus.lines(), d.output())
        if not ipv6:
            assert found_lines(bus) == [published], (bus.lines(), d.output())

        # Ending the publisher makes avahi send goodbyes: the receiver is
        # dropped. Announcements repeated meanwhile may push the same list
        # again, but nothing else.
        publisher.send_signal(signal.SIGTERM)
        publisher.wait(10)
        while True:
            line = watcher.read_line(timeout=10)
            if line != listed:
                break
        assert line == '{"type":"event","event":"device_list_changed","data":[]}', (line, d.output())
        c.send('{"id":2,"method":"list_devices"}\n')
        assert c.next_response() == '{"type":"response","id":2,"result":[]}'
        assert "Cast device lost" in d.output()

        # Repeated announcements were not published again: one publish per
        # new or changed device, the IPv4 address preferred in the end.
        hosts = announced_hosts(d.output())
        if ipv6:
            assert hosts[-1:] == ["10.77.0.2"] and all(h.startswith("fe80::") for h in hosts[:-1]), hosts
            assert len(hosts) <= 2, hosts
        else:
            assert hosts == ["10.77.0.2"], hosts
        assert found_lines(bus) == [published] * len(hosts), (bus.lines(), d.output())
        assert not any('"vorla.cast.' in line and '"vorla.cast.device_found"' not in line for line in bus.lines())
        assert d.proc.poll() is None
    finally:
        end(publisher)
        end(avahi)
        avahi_log.close()
        try:
            with open(dbus_pid_file) as f:
                dbus_pid = int(f.read().split()[0])
            os.kill(dbus_pid, signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            pass
        if bus is not None:
            bus.close()
