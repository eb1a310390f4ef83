#!/usr/bin/python3
"""One measured run of Cast mirroring through the real vorlacastd, on the
road of the whole-service tests (tests/e2e/cast_road.py): the PipeWire test
desktop at 1280x720, 30 frames per second, the stand-in encoder, and the
test receiver in a network namespace of its own, optionally dropping a share
of the RTP packets at random.

    cast_mirror_road.py --binary BUILD/daemon/vorlacastd [--seconds 20] [--warmup 3] [--loss 0.01]
                        [--cpu-only [--screen still]]

Prints one line "RESULT <json>" with:
  latency_ms_median, latency_ms_p99: capture time stamp of a frame (as the
      service hands it to the sender) to the moment the receiver has the
      whole frame, on the shared monotonic clock;
  capture_to_enqueue_ms_median: the part of it spent before the frame was
      handed to the sender (capture, conversion, encoding);
  frames_enqueued, frames_delivered, delivered_share: frames the service
      handed to the sender within the window, and of those the frames the
      receiver completed;
  cpu_service_per_s, cpu_pipeline_per_s, cpu_total_per_s: CPU seconds per
      second of mirroring of the service's threads, split into the encode
      pipeline (the GStreamer streaming threads, named "<element>:<pad>", the
      encoder's own threads, which inherit that name, and PipeWire's) and
      everything else;
  threads: CPU seconds per second by thread name.
With --cpu-only the service logs at info level (no line per frame) and only
the CPU figures are reported. --screen still runs the still test screen
(tests/peers/still_screen) instead: its picture moves through the warm-up,
then stands still for the whole window, so the figures are what a desktop
where nothing moves costs (screen_frames_in_window, the frames the screen
sent within the window, is 0; frames_received_in_window counts what the
receiver got meanwhile).
The capture time of each received frame is the first enqueued frame's
capture time plus the frame's RTP time stamp (90 kHz), both of which the
service logs (vorlacastd::cast_mirror at trace level: "frame enqueued").
"""

import argparse
import collections
import json
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))

TICKS = os.sysconf("SC_CLK_TCK")


def thread_ticks(pid):
    """{tid: (name, utime + stime in ticks)} of a process."""
    out = {}
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{task_dir}/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            out[tid] = (name, int(fields[11]) + int(fields[12]))
        except (OSError, IndexError, ValueError):
            pass
    return out


def is_pipeline_thread(name):
    return ":" in name or name.startswith("pipewire") or name.startswith("pw-") or name.startswith("data-loop")


def percentile(values, share):
    ordered = sorted(values)
    if not ordered:
        return None
    index = min(len(ordered) - 1, max(0, int(round(share * (len(ordered) - 1)))))
    return ordered[index]


def measure(args):
    from cast_road import CastRoad
    from mirroring import TwoHosts

    root = tempfile.mkdtemp(prefix="vorlacast-bench-")
    with TwoHosts() as ns:
        road = CastRoad(ns.host, ns.peer, root)
        try:
            if args.screen == "still":
                road.start_desktop(screen="still")
                road.desktop.move()
            else:
                road.start_desktop(framerate="30/1")
            options = ["--loss", str(args.loss), "--seed", str(args.seed)] if args.loss else []
            receiver = road.start_receiver(*options)
            road.start_daemon(log_filter="info" if args.cpu_only else "info,vorlacastd::cast_mirror=trace")
            road.wait_device()
            answer = road.request("start_cast", {"device_id": road.device_id})
            if answer.get("error") is not None:
                raise SystemExit(f"start_cast failed: {answer}\n{road.daemon.output()[-3000:]}")
            time.sleep(args.warmup)
            if args.screen == "still":
                sent = road.desktop.hold_still()["sent"]
                # Frames of the moving picture still in the pipeline go first.
                time.sleep(1.0)

            pid = road.daemon.proc.pid
            window_start_us = time.monotonic_ns() // 1000
            before = thread_ticks(pid)
            received_before = len(receiver.frames())
            time.sleep(args.seconds)
            after = thread_ticks(pid)
            received_in_window = len(receiver.frames()) - received_before
            window_end_us = time.monotonic_ns() // 1000
            if road.state().get("state") != "casting":
                raise SystemExit("the session ended during the window:\n" + road.daemon.output()[-3000:])
            still = {"screen": "still", "screen_frames_in_window": road.desktop.screen_frames()["sent"] - sent,
                     "frames_received_in_window": received_in_window} if args.screen == "still" else {}
            # Frames captured near the end of the window still travel.
            time.sleep(1.0)
            output = road.daemon.output()
            frames = receiver.frames()
            road.request("stop_cast")
        finally:
            road.close()

    cpu = cpu_figures(before, after, (window_end_us - window_start_us) / 1e6)
    if args.cpu_only:
        return dict(loss=args.loss, **still, **cpu)
    lines = re.findall(r"TRACE vorlacastd::cast_mirror: frame enqueued capture_us=(\d+) age_us=(\d+)", output)
    if not lines:
        raise SystemExit("no frame enqueued:\n" + output[-3000:])
    if not any(window_start_us <= int(c) < window_end_us for c, _ in lines):
        raise SystemExit("no frame enqueued within the window:\n" + output[-3000:])
    enqueued = [int(c) for c, _ in lines]
    ages = [int(a) / 1000.0 for c, a in lines if window_start_us <= int(c) < window_end_us]
    origin = enqueued[0]
    in_window = {c for c in enqueued if window_start_us <= c < window_end_us}
    latencies, delivered = [], 0
    for frame in frames:
        capture = origin + round(frame["rtp"] * 1_000_000 / 90_000)
        # The RTP time stamp is the capture time in 90 kHz ticks: match within
        # one tick.
        match = next((c for c in (capture - 11, capture, capture + 11) if c in in_window), None)
        if match is None:
            near = [c for c in in_window if abs(c - capture) <= 12]
            match = near[0] if near else None
        if match is None:
            continue
        delivered += 1
        latencies.append((frame["completed_us"] - match) / 1000.0)

    return dict({
        "loss": args.loss,
        "frames_enqueued": len(in_window),
        "frames_delivered": delivered,
        "delivered_share": delivered / len(in_window) if in_window else 0.0,
        "latency_ms_median": percentile(latencies, 0.5),
        "latency_ms_p99": percentile(latencies, 0.99),
        "capture_to_enqueue_ms_median": percentile(ages, 0.5),
    }, **cpu)


def cpu_figures(before, after, elapsed):
    per_name = collections.Counter()
    pipeline = service = 0
    for tid, (name, ticks) in after.items():
        used = ticks - before.get(tid, (name, 0))[1]
        per_name[name] += used
        if is_pipeline_thread(name):
            pipeline += used
        else:
            service += used

    def per_second(ticks):
        return ticks / TICKS / elapsed

    return {
        "window_s": round(elapsed, 3),
        "cpu_service_per_s": per_second(service),
        "cpu_pipeline_per_s": per_second(pipeline),
        "cpu_total_per_s": per_second(service + pipeline),
        "threads": {name: round(per_second(t), 4) for name, t in per_name.most_common() if t},
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--binary", required=True, help="the built vorlacastd")
    p.add_argument("--seconds", type=float, default=20.0)
    p.add_argument("--warmup", type=float, default=3.0)
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--cpu-only", action="store_true",
                   help="log at info level only (no line per frame) and measure the CPU alone")
    p.add_argument("--screen", choices=("default", "still"), default="default",
                   help="still: the still test screen, standing still through the window (with --cpu-only)")
    args = p.parse_args()
    if args.screen == "still" and not args.cpu_only:
        p.error("--screen still measures the CPU only: give --cpu-only")
    os.environ["VORLACASTD_BINARY"] = args.binary
    result = measure(args)
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
