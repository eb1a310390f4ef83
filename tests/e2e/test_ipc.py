"""The control protocol against the real binary."""

import json
import os
import socket
import stat

from conftest import Client, wait_for

PROBE = '{"id":999,"method":"get_state"}\n'
PROBE_ANSWER = '{"type":"response","id":999,"result":{"state":"idle"}}'

# One line in, the exact line out, or None: no answer, and the connection
# goes on (the probe after each case proves it).
CASES = [
    ('{"id":1,"method":"get_state"}', '{"type":"response","id":1,"result":{"state":"idle"}}'),
    ('{"method":"list_devices","id":2,"params":{"x":1},"extra":true}', '{"type":"response","id":2,"result":[]}'),
    ('[3,"get_state"]', '{"type":"response","id":3,"result":{"state":"idle"}}'),
    ('[3,"list_devices",{"any":"thing"}]', '{"type":"response","id":3,"result":[]}'),
    ('  {"id":0,"method":"get_state"}\t', '{"type":"response","id":0,"result":{"state":"idle"}}'),
    ('{"id":18446744073709551615,"method":"get_state"}',
     '{"type":"response","id":18446744073709551615,"result":{"state":"idle"}}'),
    ('{"id":4,"method":"Get_State"}', '{"type":"response","id":4,"error":"unknown method \\"Get_State\\""}'),
    ('{"id":4,"method":"caf\u00e9 \\"x\\""}', '{"type":"response","id":4,"error":"unknown method \\"caf\u00e9 \\"x\\"\\""}'),
    ('{"id":5,"method":"start_cast"}',
     '{"type":"response","id":5,"error":"start_cast requires a string \\"device_id\\" param"}'),
    ('{"id":5,"method":"start_cast","params":{"device_id":7}}',
     '{"type":"response","id":5,"error":"start_cast requires a string \\"device_id\\" param"}'),
    ('{"id":5,"method":"start_cast","params":["a"]}',
     '{"type":"response","id":5,"error":"start_cast requires a string \\"device_id\\" param"}'),
    ('{"id":6,"method":"start_cast","params":{"device_id":"nope","other":1}}',
     '{"type":"response","id":6,"error":"unknown device id \\"nope\\""}'),
    ('{"id":6,"method":"start_cast","params":{"device_id":"tab\\there\\u0001"}}',
     '{"type":"response","id":6,"error":"unknown device id \\"tab\\there\\u0001\\""}'),
    ('{"id":7,"method":"stop_cast"}', '{"type":"response","id":7,"result":null}'),
    ('[3]', None),
    ('[3,"get_state",null,4]', None),
    ('[]', None),
    ('{"id":-1,"method":"get_state"}', None),
    ('{"id":-0,"method":"get_state"}', None),
    ('{"id":1.5,"method":"get_state"}', None),
    ('{"id":1e0,"method":"get_state"}', None),
    ('{"id":"1","method":"get_state"}', None),
    ('{"id":18446744073709551616,"method":"get_state"}', None),
    ('{"id":99999999999999999999999999999,"method":"get_state"}', None),
    ('{"method":"get_state"}', None),
    ('{"id":1}', None),
    ('{"id":1,"method":null}', None),
    ('{"id":1,"id":2,"method":"get_state"}', None),
    ('{"id":1,"method":"get_state","method":"list_devices"}', None),
    ('{"id":1,"method":"get_state","params":{},"params":{}}', None),
    ('{"id":1,"method":"get_state"} x', None),
    ('{"id":1,"method":"get_state"}{"id":2,"method":"get_state"}', None),
    ('not json', None),
    # The whole line is the value: a NUL byte or a byte-order mark makes it no request.
    ('{"id":1,"method":"get_state"}\x00', None),
    ('{"id":1,"method":"get_state"}\x00{"id":2,"method":"get_state"}', None),
    ('\ufeff{"id":1,"method":"get_state"}', None),
    ('\ufeff[1,"get_state"]', None),
    ('"get_state"', None),
    ('', None),
    ('   \t ', None),
    ('\u00a0\u2003\u3000', None),  # Unicode white space only
    ('[' * 5000 + ']' * 5000, None),
]


def test_protocol_table(daemon):
    c = Client(daemon.socket_path)
    for line, expected in CASES:
        c.send(line + "\n" + PROBE)
        got = c.next_response()
        if expected is None:
            assert got == PROBE_ANSWER, f"{line!r} was answered: {got!r}"
        else:
            assert got == expected, line
            assert c.next_response() == PROBE_ANSWER, line
    c.close()
    out = daemon.output()
    assert "INFO vorlacastd: vorlacastd started, browsing for Cast and DLNA devices" in out
    # Lines that are not requests are logged at debug level with the line.
    assert "DEBUG vorlacastd::ipc: malformed IPC request, ignoring error=" in out
    assert "line=not json" in out


def test_crlf_and_unterminated_last_line(daemon):
    c = Client(daemon.socket_path)
    c.send('{"id":1,"method":"get_state"}\r\n{"id":2,"method":"get_state"}')
    assert c.next_response() == '{"type":"response","id":1,"result":{"state":"idle"}}'
    c.sock.shutdown(socket.SHUT_WR)
    # The unterminated last line still counts; then the stream ends.
    assert c.next_response() == '{"type":"response","id":2,"result":{"state":"idle"}}'
    assert c.read_line() is None


def test_requests_written_back_to_back_are_answered_in_order(daemon):
    c = Client(daemon.socket_path)
    c.send("".join(f'{{"id":{i},"method":"{m}"}}\n' for i, m in enumerate(["list_devices", "get_state"] * 50)))
    ids = [json.loads(c.next_response())["id"] for _ in range(100)]
    assert ids == list(range(100))


def test_invalid_utf8_ends_the_connection(daemon):
    c = Client(daemon.socket_path)
    c.send(b'{"id":1,"method":"get_state"}\n{"id":2,"method":"\xff"}\n{"id":3,"method":"get_state"}\n')
    assert c.next_response() == '{"type":"response","id":1,"result":{"state":"idle"}}'
    assert c.read_line() is None
    assert wait_for(lambda: "IPC connection ended" in daemon.output())
    # The service goes on for others.
    other = Client(daemon.socket_path)
    other.send(PROBE)
    assert other.next_response() == PROBE_ANSWER


def test_a_line_longer_than_one_mebibyte_ends_the_connection(daemon):
    c = Client(daemon.socket_path)
    c.send('{"id":1,"method":"get_state","params":"' + "x" * (1024 * 1024) + '"}\n')
    assert c.read_line(timeout=10) is None
    near = Client(daemon.socket_path)  # a long line within the limit is fine
    near.send('{"id":2,"method":"get_state","params":"' + "x" * (1000 * 1000) + '"}\n')
    assert near.next_response() == '{"type":"response","id":2,"result":{"state":"idle"}}'


def test_events_reach_connected_clients_only(daemon):
    before = Client(daemon.socket_path)
    before.send(PROBE)
    assert before.next_response() == PROBE_ANSWER  # surely accepted by now
    actor = Client(daemon.socket_path)
    actor.send('{"id":1,"method":"stop_cast"}\n')
    event = '{"type":"event","event":"state_changed","data":{"state":"idle"}}'
    lines = [actor.read_line(), actor.read_line()]
    assert sorted(lines) == sorted([event, '{"type":"response","id":1,"result":null}'])
    assert before.read_line() == event
    after = Client(daemon.socket_path)
    assert after.nothing_pending()
    assert before.nothing_pending()


def test_socket_and_directory_are_private(daemon):
    assert stat.S_IMODE(os.stat(os.path.dirname(daemon.socket_path)).st_mode) == 0o700
    st = os.lstat(daemon.socket_path)
    assert stat.S_ISSOCK(st.st_mode)
    assert stat.S_IMODE(st.st_mode) == 0o600


def test_a_second_instance_exits_with_the_first_ones_pid(daemon, start_daemon):
    pid_file = os.path.join(daemon.runtime_dir, "cast.pid")
    with open(pid_file) as f:
        first = f.read()
    assert first == str(daemon.proc.pid)
    second = start_daemon()
    assert second.proc.wait(10) == 1
    assert f"vorlacastd already running, exiting pid={daemon.proc.pid}" in second.output()
    with open(pid_file) as f:
        assert f.read() == first
    c = Client(daemon.socket_path)  # the first one serves on
    c.send(PROBE)
    assert c.next_response() == PROBE_ANSWER


def test_without_runtime_dir_the_service_runs_on_without_a_socket(start_daemon):
    d = start_daemon(extra_env={"XDG_RUNTIME_DIR": ""})
    from conftest import wait_for
    assert wait_for(lambda: "IPC server ended unexpectedly" in d.output())
    assert "error=XDG_RUNTIME_DIR is not set" in d.output()
    assert d.proc.poll() is None
    # Without a runtime directory the pid file falls back to /tmp (never the
    # current directory); a service ended by a signal leaves it behind.
    pid_file = "/tmp/cast.pid"
    assert wait_for(lambda: os.path.exists(pid_file))
    d.stop()
    with open(pid_file) as f:
        if f.read().strip() == str(d.proc.pid):
            os.unlink(pid_file)


def test_a_socket_directory_that_cannot_be_made_ends_the_server_only(start_daemon, workdir):
    _, runtime, _ = workdir
    with open(os.path.join(runtime, "vorlacast"), "w") as f:
        f.write("not a directory")
    d = start_daemon()
    assert wait_for(lambda: "IPC server ended unexpectedly" in d.output())
    expected = f"ERROR vorlacastd: IPC server ended unexpectedly error=failed to create socket dir {runtime}/vorlacast"
    assert expected in d.output()
    assert "Caused by:" in d.output()
    assert d.proc.poll() is None
