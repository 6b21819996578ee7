"""The lab of the lab tests: simulated handhelds behind ser2net, each a bench
as a remote bench's host serves it (a telnet(rfc2217) accepter on loopback),
and the LAVA and labgrid pieces of dist/ run against them.

The paths come from the environment that tests/lab/run-lab sets:
DUPLINK_BUILD (the build folder) and DUPLINK_SOURCE (the tree).
"""

import json
import os
import signal
import socket
import subprocess
import threading
import time
import tomllib
import uuid

import jinja2
import yaml

SOURCE = os.environ.get("DUPLINK_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD = os.environ.get("DUPLINK_BUILD", os.path.join(SOURCE, "build"))
DUPLINK = os.path.join(BUILD, "duplink")
SIM = os.path.join(BUILD, "sim", "q731-sim")
STATION = os.path.join(BUILD, "duplink-station")
IMAGES = os.path.join(BUILD, "resources", "images")
DIST = os.path.join(SOURCE, "dist")
DUPLINK_LAVA = os.path.join(DIST, "lava", "duplink-lava")
SER2NET = "/usr/sbin/ser2net" if os.access("/usr/sbin/ser2net", os.X_OK) else "ser2net"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    # Listening shows in /proc/net/tcp (state 0A); a probe connection would
    # make ser2net open the module's line for nothing.
    local = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == local and fields[3] == "0A":
                return True
    return False


class Bench:
    """One bench: a simulated handheld (q731-sim with `sim_args`, its faults)
    and ser2net serving its module's line on a loopback port."""

    def __init__(self, root, name, sim_args=()):
        self.name = name
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.sim_args = list(sim_args)
        self.sim = None
        self.ser2net = None
        self.ser2net_pid = None
        self.port = None

    @classmethod
    def serving(cls, info):
        """A bench that run-lab started, from its description (`describe`)."""
        bench = cls(os.path.dirname(info["dir"]), info["name"])
        bench.platform, bench.tty, bench.port = info["platform"], info["tty"], info["port"]
        bench.ser2net_pid = info["ser2net_pid"]
        return bench

    def describe(self):
        return {"name": self.name, "dir": self.dir, "platform": self.platform, "tty": self.tty, "port": self.port,
                "ser2net_pid": self.ser2net_pid}

    def wait_line_free(self, timeout=10):
        """Waits until ser2net has closed the module's line: it closes it a
        moment after its client has gone, and a local user of the line is
        refused while ser2net holds it."""
        folder = "/proc/%d/fd" % self.ser2net_pid
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                held = [fd for fd in os.listdir(folder) if os.readlink(os.path.join(folder, fd)) == self.tty]
            except OSError:
                held = []  # an fd closed while looking, or ser2net gone
            if not held:
                return
            time.sleep(0.05)
        raise AssertionError("%s: ser2net still holds %s" % (self.name, self.tty))

    def start(self):
        self._start_sim()
        for _ in range(5):  # a port taken between the choice and ser2net's bind
            if self._start_ser2net():
                return self
        raise RuntimeError("%s: ser2net did not listen: %s" % (self.name, self.ser2net_log()))

    def _start_sim(self):
        log = open(os.path.join(self.dir, "sim.log"), "w")
        self.sim = subprocess.Popen([SIM, "--dir", os.path.join(self.dir, "handheld")] + self.sim_args,
                                    stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, text=True)
        log.close()
        line = self.sim.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("%s: q731-sim did not start: %r" % (self.name, line))
        self.platform = line.split(" ", 1)[1].strip()
        # The report comes on stdout at the end: read it away so the
        # simulator never blocks on a full pipe.
        threading.Thread(target=self.sim.stdout.read, daemon=True).start()
        with open(self.platform, "rb") as f:
            self.tty = tomllib.load(f)["devices"]["COM1:"]

    def _start_ser2net(self):
        self.port = free_port()
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &%s\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,115200n81,local\n"
                    "  options:\n"
                    "    kickolduser: true\n"
                    "    chardelay: false\n" % (self.name, self.port, self.tty))
        with open(os.path.join(self.dir, "ser2net.log"), "a") as log:
            self.ser2net = subprocess.Popen([SER2NET, "-n", "-c", config], stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, start_new_session=True)
        self.ser2net_pid = self.ser2net.pid
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if listening(self.port):
                return True
            if self.ser2net.poll() is not None:
                return False
            time.sleep(0.01)
        self.ser2net.kill()
        self.ser2net.wait()
        return False

    @property
    def address(self):
        return "rfc2217://127.0.0.1:%d" % self.port

    def ser2net_log(self):
        with open(os.path.join(self.dir, "ser2net.log")) as f:
            return f.read()

    def stop_ser2net(self):
        if self.ser2net and self.ser2net.poll() is None:
            self.ser2net.kill()
            self.ser2net.wait()

    def stop(self):
        self.stop_ser2net()
        if self.sim and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(30)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()

    def report(self):
        with open(os.path.join(self.dir, "handheld", "report.json")) as f:
            return json.load(f)

    def __enter__(self):
        return self.start()

    def __exit__(self, *_):
        self.stop()


# ---- LAVA ----------------------------------------------------------------------

def example_job(images=IMAGES):
    """dist/lava's example job with its images on this machine."""
    with open(os.path.join(DIST, "lava", "duplink-flash-job.yaml")) as f:
        job = yaml.safe_load(f)
    for action in job["actions"]:
        if "deploy" in action:
            for key, image in action["deploy"]["images"].items():
                image["url"] = "file://" + os.path.join(images, os.path.basename(image["url"]))
                image.pop("sha256sum", None)
    return job


def device_config(bench, folder, **variables):
    """The device configuration that LAVA's server would render from the
    device-type template and this bench's device dictionary."""
    dictionary = {
        "duplink": DUPLINK,
        "duplink_lava": DUPLINK_LAVA,
        "duplink_platform": bench.platform,
        "duplink_device": bench.address,
        "duplink_outcome": os.path.join(folder, "outcome", "%s.json" % bench.name),
    }
    dictionary.update(variables)
    lines = ["{% extends 'duplink-module.jinja2' %}"]
    lines += ["{%% set %s = %s %%}" % (k, json.dumps(v)) for k, v in dictionary.items()]
    env = jinja2.Environment(loader=jinja2.ChoiceLoader([
        jinja2.DictLoader({"device.jinja2": "\n".join(lines)}),
        jinja2.FileSystemLoader(os.path.join(DIST, "lava")),
    ]), trim_blocks=True, autoescape=False)
    return env.get_template("device.jinja2").render()


class LavaRun:
    """One job run with lava-run on this worker: the log's lines as LAVA
    records them (level and message), its results and its exit status."""

    def __init__(self, bench, folder, job=None, **variables):
        self.folder = os.path.join(folder, "lava-" + bench.name)
        os.makedirs(self.folder, exist_ok=True)
        self.device = os.path.join(self.folder, "device.yaml")
        with open(self.device, "w") as f:
            f.write(device_config(bench, folder, **variables))
        self.job = os.path.join(self.folder, "job.yaml")
        with open(self.job, "w") as f:
            yaml.safe_dump(job or example_job(), f)
        self.process = None
        self.log = []

    def start(self):
        # lava-run keeps its job's files in /var/lib/lava/dispatcher/tmp/ID:
        # an id of its own for every run, so that runs side by side never
        # share (or remove) each other's.
        job_id = "duplink-lab-" + uuid.uuid4().hex[:12]
        self.process = subprocess.Popen(
            ["lava-run", "--job-id", job_id, "--output-dir", os.path.join(self.folder, "out"),
             "--device", self.device, self.job],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return self

    def wait(self, timeout=600):
        out, _ = self.process.communicate(timeout=timeout)
        with open(os.path.join(self.folder, "lava.log"), "w") as f:
            f.write(out)
        for line in out.splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if isinstance(entry, dict) and "lvl" in entry:
                self.log.append(entry)
        return self.process.returncode

    def run(self, timeout=600):
        return self.start().wait(timeout)

    def results(self, definition, case):
        return [e["msg"] for e in self.log
                if e["lvl"] == "results" and e["msg"].get("definition") == definition and e["msg"].get("case") == case]

    def lines(self, level):
        return [e["msg"] for e in self.log if e["lvl"] == level and isinstance(e["msg"], str)]

    def text(self):
        return "\n".join("%s: %s" % (e["lvl"], e["msg"]) for e in self.log)
