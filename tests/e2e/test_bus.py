"""Bus commands from a fake bus daemon reach the service's actor, and its
events reach the bus."""

import json
import os
import socket
import threading

from conftest import Client, wait_for


class FakeBus:
    """Listens where the service looks for the bus daemon; records every line
    of every connection and can push lines to them."""

    def __init__(self, runtime_dir):
        os.makedirs(os.path.join(runtime_dir, "vorla"), mode=0o700, exist_ok=True)
        self.path = os.path.join(runtime_dir, "vorla", "vorlad.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(self.path)
        self.server.listen(16)
        self.lock = threading.Lock()
        self.connections = []  # [socket, lines]
        self.threads = []
        self.accept_thread = threading.Thread(target=self._accept, daemon=True)
        self.accept_thread.start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            entry = [conn, []]
            with self.lock:
                self.connections.append(entry)
            reader = threading.Thread(target=self._read, args=(entry,), daemon=True)
            with self.lock:
                self.threads.append(reader)
            reader.start()

    def _read(self, entry):
        buf = b""
        while True:
            try:
                chunk = entry[0].recv(65536)
            except OSError:
                return
            if not chunk:
                return
            buf += chunk
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                with self.lock:
                    entry[1].append(line.decode())

    def lines(self):
        with self.lock:
            return [line for _, lines in self.connections for line in lines]

    def subscriber(self):
        with self.lock:
            for conn, lines in self.connections:
                if lines and json.loads(lines[0]).get("method") == "events.subscribe":
                    return conn
        return None

    def close(self):
        # Wake the threads with shutdown and let them end before the
        # descriptors are closed: a thread that re-entered accept() or recv()
        # on a closed descriptor number could otherwise take over whatever the
        # next test opens under that number.
        for sock in [self.server] + [conn for conn, _ in self.connections]:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self.accept_thread.join(5)
        with self.lock:
            threads = list(self.threads)
        for t in threads:
            t.join(5)
        self.server.close()
        with self.lock:
            for conn, _ in self.connections:
                conn.close()


def test_bus_commands_reach_the_actor(workdir, start_daemon):
    _, runtime, _ = workdir
    bus = FakeBus(runtime)
    try:
        d = start_daemon()
        assert d.wait_listening(), d.output()
        sub = wait_for(bus.subscriber)
        assert sub is not None, bus.lines()
        assert bus.lines()[0] == '{"id":"sub","method":"events.subscribe","params":{"filter":"vorla.command.cast.**"}}'

        c = Client(d.socket_path)
        c.send('{"id":1,"method":"get_state"}\n')
        assert c.next_response() == '{"type":"response","id":1,"result":{"state":"idle"}}'

        # A stop while idle pushes the idle state to connected clients.
        sub.sendall(b'{"event":"vorla.command.cast.stop","timestamp":1,"data":{}}\r\n')
        assert c.read_line() == '{"type":"event","event":"state_changed","data":{"state":"idle"}}'

        # A start for an unknown device is refused by the actor: nothing is
        # published. Malformed starts and unknown verbs are logged.
        sub.sendall(b'{"event":"vorla.command.cast.start","data":{"device_id":"nope"}}\n'
                    b'{"event":"vorla.command.cast.start","data":{"device_id":7}}\n'
                    b'{"event":"vorla.command.cast.restart"}\n'
                    b'{"event":"vorla.other.stop"}\n')
        assert wait_for(lambda: "ignoring unknown vorla.command.cast verb verb=restart" in d.output())
        assert 'vorla.command.cast.start missing a string "device_id", ignoring' in d.output()
        c.send('{"id":2,"method":"get_state"}\n')
        assert c.next_response() == '{"type":"response","id":2,"result":{"state":"idle"}}'
        assert c.nothing_pending()
        assert not any('"method":"emit"' in line for line in bus.lines())
    finally:
        bus.close()
