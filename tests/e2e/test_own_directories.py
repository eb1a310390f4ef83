"""The service's own directories as a real user's session leaves them: made
under a umask of 002 (group-writable) before the service ever ran, they are
the user's and are narrowed to 0700 and used, through the real vorlacastd on
the DLNA road (gmediarender in a network namespace, the fake portal handing
out a restore token)."""

import os
import stat
import uuid

from conftest import wait_for
from test_dlna_mirroring import road  # noqa: F401 (the DLNA road with gmediarender)


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def make_group_writable(path):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o2775)


def test_group_writable_directories_of_ours_are_narrowed_and_used(road):
    token = str(uuid.uuid4())
    road.start_desktop(portal_script={"Start": {"restore_token": token}})
    cache_dir = os.path.join(road.home, ".cache", "vorlacast")
    runtime_dir = os.path.join(road.desktop.runtime_dir, "vorlacast")
    for path in (cache_dir, runtime_dir):
        make_group_writable(path)
    road.start_gmediarender()
    road.start_daemon()  # its socket is bound in the runtime directory
    assert mode_of(runtime_dir) == 0o700
    road.wait_device()

    response = road.request("start_cast", {"device_id": road.device_id})
    assert "error" not in response, (response, road.daemon.output())
    assert wait_for(lambda: road.transport_state() == "PLAYING", 15), road.gmediarender_output()

    token_file = os.path.join(cache_dir, "portal-restore-token")
    assert mode_of(cache_dir) == 0o700
    with open(token_file) as f:
        assert f.read() == token
    assert mode_of(token_file) == 0o600
    output = road.daemon.output()
    assert "not a private directory" not in output, output
    assert token not in output  # the token never reaches the log
