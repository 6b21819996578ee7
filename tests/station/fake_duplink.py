#!/usr/bin/env python3
"""A stand-in for `duplink --update --events -` in the station's tests.

It keeps duplink's side of the contract the station relies on (the command
line, the platform settings file with "COM1:" and [instance], the event lines
of docs/events.schema.json on standard output, the "Update failed: " line on
standard error, the exit statuses 0 and 20-28) and plays a script instead of a
module, so the station's supervision is tested in well under a second a run.

The script is the content of the "COM1:" device file, one word a run (the
last one repeats): a status (0, 20, 21, ...) ends the run with it; "gone"
waits until the device path is gone and ends as went-away; "hold" waits for
SIGINT or SIGTERM and ends as interrupted; "release" waits until the file
DEVICE.release exists and ends as done. A word "imei:N" anywhere makes each
run tell the module's identity N (a "module" event, revision "R1"). Each run appends its instance name
and its words to DEVICE.runs, the record the tests read.
"""
import json
import os
import signal
import sys
import time
import tomllib

CAUSES = {0: "done", 20: "refused", 21: "no-answer", 22: "went-away", 23: "no-ac", 24: "radio",
          25: "port", 26: "attempts", 27: "reset", 28: "interrupted"}


def event(kind, **fields):
    t = time.time()
    stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int(t % 1 * 1000)
    sys.stdout.write(json.dumps({"v": 1, "time": stamp, "event": kind, **fields}) + "\n")
    sys.stdout.flush()


def end(status, started, block):
    cause = CAUSES[status]
    text = "Update done" if status == 0 else "Update failed: " + cause + " (fake)"
    if status:
        sys.stderr.write(text + "\n")
    event("done" if status == 0 else "failed", cause=cause, status=status, text=text, stage="firmware",
          block=block, duration_s=round(time.monotonic() - started, 3), dropped=0)
    sys.exit(status)


def main():
    args = sys.argv[1:]
    if "--update" not in args or args[args.index("--events") + 1] != "-":
        sys.stderr.write("fake duplink: expected --update --events -\n")
        return 2
    with open(args[args.index("--platform") + 1], "rb") as f:
        settings = tomllib.load(f)
    device = settings["devices"]["COM1:"]
    instance = settings["instance"]["name"]
    started = time.monotonic()
    event("start", version="fake", instance=instance, pid=os.getpid(),
          device={"name": "COM1:", "path": os.path.realpath(device), "links": [], "serial": "FAKE-" + instance},
          images={"source": "built in", "files": [{"name": "firmware.bin", "bytes": 4, "sha256": "ab" * 32}]})
    if not os.path.exists(device):
        sys.stderr.write("Update failed: Open Comport fail!! (" + device + ")\n")
        end(25, started, None)
    with open(device) as f:
        words = f.read().split()
    imei = [w[5:] for w in words if w.startswith("imei:")]
    words = [w for w in words if not w.startswith("imei:")] or ["0"]
    with open(device + ".runs", "a+") as f:
        f.seek(0)
        run = len(f.read().splitlines())
        word = words[min(run, len(words) - 1)]
        f.write(instance + " " + word + "\n")
    if imei:
        event("module", identity=imei[0], revision="R1", source="at")
    event("attempt", number=1, previous="none")
    event("stage", name="firmware")
    for n in (1, 317, 633):
        event("block", n=n, of=633, bytes=n * 4000, rate=11000.0, left_s=(633 - n) / 2.75)
    if word == "gone":
        while os.path.exists(device):
            time.sleep(0.02)
        end(22, started, 633)
    if word == "release":
        open(device + ".holding", "a").close()
        while not os.path.exists(device + ".release"):
            time.sleep(0.02)
        end(0, started, 633)
    if word == "hold":
        signal.signal(signal.SIGINT, lambda *_: end(28, started, 633))
        signal.signal(signal.SIGTERM, lambda *_: end(28, started, 633))
        open(device + ".holding", "a").close()
        while True:
            signal.pause()
    end(int(word), started, 633)


if __name__ == "__main__":
    sys.exit(main())
