#!/usr/bin/python3
"""Measured starts of DLNA mirroring through the real vorlacastd, on the road
of the whole-service tests (tests/e2e/mirroring.py): the PipeWire test
desktop, the stand-in encoder, and gmediarender in a network namespace of its
own.

    dlna_mirror_road.py --binary BUILD/daemon/vorlacastd [--runs 3] [--screen still]

Each run sends start_cast and, in the same run, watches the session's
playlist file every 5 ms. Prints one line "RESULT <json>" with, per run and
as medians over the runs:
  start_to_play_s: start_cast sent -> its answer, which comes right after
      gmediarender answered Play;
  start_to_3_segments_s: start_cast sent -> the playlist lists its first 3
      segments (what the start has to wait for);
  play_after_segments_s: the difference, the start's own cost (goal: at
      most 1 s).
Each run ends with stop_cast, which empties the directory for the next.
With --screen still the desktop is the still test screen
(tests/peers/still_screen), which sends its first picture when a session's
capture starts and nothing after it: the start of a desktop where nothing
moves.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))


def count_segments(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for line in f.read().split(b"\n") if line.startswith(b"#EXTINF"))
    except OSError:
        return 0


def one_run(road):
    found = {}
    done = threading.Event()
    playlist_dir = road.hls_dir() or os.path.join(road.desktop.runtime_dir, "vorlacast",
                                                  f"dlna-mirror-{road.daemon.proc.pid}")
    playlist = os.path.join(playlist_dir, "playlist.m3u8")

    def watch():
        while not done.is_set():
            if count_segments(playlist) >= 3 and "segments" not in found:
                found["segments"] = time.monotonic()
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    began = time.monotonic()
    watcher.start()
    response = road.request("start_cast", {"device_id": road.device_id}, timeout=60)
    answered = time.monotonic()
    done.set()
    watcher.join()
    if "error" in response:
        raise RuntimeError(f"start_cast failed: {response}")
    if "segments" not in found:
        raise RuntimeError("the playlist never listed 3 segments before the answer")
    road.request("stop_cast")
    return {"start_to_play_s": answered - began, "start_to_3_segments_s": found["segments"] - began,
            "play_after_segments_s": answered - found["segments"]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--screen", choices=("default", "still"), default="default")
    a = p.parse_args()
    os.environ["VORLACASTD_BINARY"] = a.binary
    from mirroring import DlnaRoad, TwoHosts

    root = tempfile.mkdtemp(prefix="vorlacast-dlna-bench-")
    os.chmod(root, 0o700)
    try:
        with TwoHosts("vbd") as hosts:
            road = DlnaRoad(hosts.host, hosts.peer, root)
            try:
                road.start_desktop(screen=a.screen)
                road.start_gmediarender()
                road.start_daemon(log_filter="info")
                road.wait_device()
                runs = [one_run(road) for _ in range(a.runs)]
            finally:
                road.close()
    except BaseException as e:  # a missing peer raises pytest's outcome exceptions
        print(f"the road did not run: {type(e).__name__}: {e}", flush=True)
        sys.exit(1)
    result = {"runs": runs, "screen": a.screen}
    for key in ("start_to_play_s", "start_to_3_segments_s", "play_after_segments_s"):
        result[key] = statistics.median(r[key] for r in runs)
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
