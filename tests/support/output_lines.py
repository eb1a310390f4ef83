"""The lines a child process writes on a stream (its standard output),
collected by a thread of their own so that tests can wait for one without
blocking on the pipe.

    lines = OutputLines(proc.stdout)
    lines.snapshot()                                   # every line so far
    lines.wait_line(lambda l: l.startswith("READY"))   # or None after the time-out
"""

import threading
import time


class OutputLines:
    def __init__(self, stream):
        self._lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._reader.start()

    def _read(self, stream):
        for raw in stream:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def snapshot(self):
        with self._cond:
            return list(self._lines)

    def count(self):
        with self._cond:
            return len(self._lines)

    def wait_line(self, match, timeout=10.0, start=0, gone=None):
        """The first line at index `start` or later that `match` accepts, or
        None after `timeout` seconds, or as soon as `gone()` (when given) says
        the writer has ended."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines[start:]:
                    if match(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (gone is not None and gone()):
                    return None
                self._cond.wait(min(left, 0.2) if gone is not None else left)

    def join(self, timeout):
        self._reader.join(timeout)
