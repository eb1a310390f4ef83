#!/usr/bin/python3
"""A Cast receiver for mirroring tests: the fake control channel of
fake_cast_receiver.py, which launches the mirroring application, with the
streaming receiver program (tests/peers/cast_streaming_receiver, built as
cast-streaming-receiver) behind it: the application's OFFER goes to that
program and its ANSWER goes back on the webrtc namespace, so the sender
streams RTP to it.

Output: the lines of fake_cast_receiver.py ("PORT <n>", "RECV <json>",
"CLOSED", "DONE <command>"), "MEDIA-PORT <n>" once the streaming receiver
listens, "OFFER-SEEN" for each OFFER, and the streaming receiver's own lines
("FRAME <json>", "STATS <json>").

Commands on standard input: those of fake_cast_receiver.py, and
  pli              the streaming receiver sends a picture-loss indication
  stats            the streaming receiver prints its counters
  feedback on|off  the streaming receiver starts or stops its RTCP feedback

Options: those of fake_cast_receiver.py (--answer is implied), and
  --streaming-receiver PATH  the program (required)
  --offer answer|silent|bad-ssrc
                             answer OFFERs, never answer them, or answer
                             them naming SSRC 0 (which the sender must refuse)
  --loss SHARE --seed N      random loss of RTP packets at the streaming receiver
"""
import argparse
import json
import os
import queue
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fake_cast_receiver as fake  # noqa: E402


class MirroringReceiver(fake.Receiver):
    def __init__(self, args):
        super().__init__(args)
        command = [args.streaming_receiver, "--bind", args.bind]
        if args.loss:
            command += ["--loss", str(args.loss), "--seed", str(args.seed)]
        self.media = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answers = queue.Queue()
        self.media_lock = threading.Lock()
        ready = self.media.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "READY":
            raise SystemExit("the streaming receiver did not start: %r" % ready)
        threading.Thread(target=self.media_reader, daemon=True).start()
        self.emit("MEDIA-PORT " + ready[1])

    def media_reader(self):
        for line in self.media.stdout:
            line = line.rstrip("\n")
            if line.startswith("ANSWER ") or line == "NOANSWER":
                self.answers.put(line)
            else:
                self.emit(line)
        # The streaming receiver ended: so does this receiver.
        os._exit(1)

    def to_media(self, line):
        with self.media_lock:
            self.media.stdin.write(line + "\n")
            self.media.stdin.flush()

    def on_message(self, msg):
        if msg["ns"] == fake.NS_WEBRTC and msg["type"] == "text":
            try:
                payload = json.loads(msg["payload"])
            except ValueError:
                payload = None
            if isinstance(payload, dict) and payload.get("type") == "OFFER":
                self.emit("OFFER-SEEN")
                if self.args.offer == "silent":
                    return
                self.to_media("OFFER " + json.dumps(payload, separators=(",", ":")))
                answer = self.answers.get(timeout=10)
                if answer.startswith("ANSWER "):
                    body = answer[len("ANSWER "):]
                    if self.args.offer == "bad-ssrc":
                        spoilt = json.loads(body)
                        spoilt["answer"]["ssrcs"] = [0]
                        body = json.dumps(spoilt, separators=(",", ":"))
                    self.send(fake.NS_WEBRTC, fake.TRANSPORT_ID, msg["src"], body)
                return
        super().on_message(msg)

    def command(self, parts):
        cmd = parts[0]
        if cmd == "pli":
            self.to_media("PLI")
        elif cmd == "stats":
            self.to_media("STATS")
        elif cmd == "feedback":
            self.to_media("FEEDBACK " + (parts[1] if len(parts) > 1 else "on"))
        else:
            super().command(parts)
            return
        self.emit("DONE " + cmd)


def main():
    p = argparse.ArgumentParser()
    fake.add_options(p)
    p.add_argument("--streaming-receiver", required=True)
    p.add_argument("--offer", default="answer", choices=["answer", "silent", "bad-ssrc"])
    p.add_argument("--loss", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=1)
    args = p.parse_args()
    args.answer = False  # OFFERs are answered here, by the streaming receiver
    MirroringReceiver(args).run()


if __name__ == "__main__":
    main()
