"""Duplink as a labgrid driver: the radio module's firmware flashed through
its boot ROM on a SerialPort, or on a NetworkSerialPort that an exporter
shares through ser2net's RFC 2217.

An environment imports this file (`imports: [duplink_labgrid.py]`) and gives
a target a DuplinkDriver beside its console driver:

    drivers:
      SerialDriver: {}
      DuplinkDriver:
        platform: bench.toml    # duplink's platform settings, "COM1:" set here
        images: radio-fw        # a key of the environment's images: a folder

The flash (`flash()`) runs `duplink --update --events -`, with "COM1:" the
bound port (`rfc2217://HOST:PORT` for a network port). The console drivers on
the same port are deactivated for it and activated again after, so that the
two never hold the port at once. Progress goes to the driver's logger; the
outcome (`DuplinkOutcome`) is kept in `outcome` for a strategy, and a failed
flash raises DuplinkError with the cause name and duplink's exit status, the
names of duplink's event stream and of duplink-station's summary.
"""

import json
import logging
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
import tomllib

import attr

from labgrid.binding import BindingState
from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.protocol import ConsoleProtocol
from labgrid.resource import NetworkSerialPort
from labgrid.step import step
from labgrid.strategy import Strategy, StrategyError
from labgrid.util.proxy import proxymanager

# duplink's exit statuses of an update and their cause names; any other
# status is "exit-N", as duplink-station names it.
CAUSES = {
    0: "done",
    20: "refused",
    21: "no-answer",
    22: "went-away",
    23: "no-ac",
    24: "radio",
    25: "port",
    26: "attempts",
    27: "reset",
    28: "interrupted",
    29: "unverified",
    255: "instance",
}


def cause_of_status(status):
    if status < 0:
        return "signal-%d" % -status
    return CAUSES.get(status, "exit-%d" % status)


@attr.s(frozen=True)
class DuplinkOutcome:
    """How a flash ended: duplink's cause name and exit status, its
    standard-error line ("Update done", "Update failed: ..."), the stage and
    the firmware block it ended at, and how long it took."""

    cause = attr.ib()
    status = attr.ib()
    text = attr.ib()
    stage = attr.ib(default=None)
    block = attr.ib(default=None)
    duration_s = attr.ib(default=0.0)

    @property
    def done(self):
        return self.status == 0


class DuplinkError(Exception):
    """A flash that did not update the module; `cause` and `status` say why."""

    def __init__(self, outcome):
        super().__init__("the module was not updated: %s (duplink status %d): %s" %
                         (outcome.cause, outcome.status, outcome.text))
        self.outcome = outcome
        self.cause = outcome.cause
        self.status = outcome.status


def settings_with_device(text, device):
    """The platform settings `text` with "COM1:" set to `device`: the line in
    [devices] replaced, or added at the table's head (or the table added).
    The result is read back to be sure it says what was meant."""
    entry = '"COM1:" = %s' % json.dumps(device)
    out, table, placed = [], None, False
    for line in text.splitlines():
        header = re.match(r"\s*\[([^\[\]]+)\]\s*(#.*)?$", line)
        if header:
            table = header.group(1).strip()
            out.append(line)
            if table == "devices" and not placed:
                out.append(entry)
                placed = True
            continue
        if table == "devices" and re.match(r"""\s*["']COM1:["']\s*=""", line):
            continue
        out.append(line)
    if not placed:
        out += ["", "[devices]", entry]
    result = "\n".join(out) + "\n"
    try:
        parsed = tomllib.loads(result)
    except tomllib.TOMLDecodeError as e:
        raise ValueError("cannot set COM1: in the platform settings: %s" % e) from e
    if parsed.get("devices", {}).get("COM1:") != device:
        raise ValueError("cannot set COM1: in the platform settings (is [devices] written inline?)")
    return result


def instance_of_device(device):
    """A duplink instance name for a device: one copy of duplink runs per
    instance, so flashes of two ports on one host run side by side and two of
    the same port never do."""
    name = re.sub(r"[^A-Za-z0-9._-]+", "-", device).strip("-.") or "com1"
    return name[-64:].lstrip(".")


@target_factory.reg_driver
@attr.s(eq=False)
class DuplinkDriver(Driver):
    """Flashes the radio module on the bound port with duplink.

    Args:
        platform (str): duplink's platform settings, whose "COM1:" the driver
            sets to the bound port (resolved against the environment file)
        images (str): a key of the environment's images naming a folder with
            boot1.bin, boot2.bin, file_size.bin and firmware.bin; none for
            duplink's own images
        attempts (int): duplink --attempts (handshake attempts)
        wait_ac (int): duplink --wait-ac, seconds to wait for AC power
        resume_radio (bool): duplink --resume-radio: the radio interface is
            given back however the update ends
    """

    bindings = {"port": {"SerialPort", "NetworkSerialPort"}}

    platform = attr.ib(validator=attr.validators.instance_of(str))
    images = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    attempts = attr.ib(default=10, validator=attr.validators.instance_of(int))
    wait_ac = attr.ib(default=0, validator=attr.validators.instance_of(int))
    resume_radio = attr.ib(default=True, validator=attr.validators.instance_of(bool))

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.logger = logging.getLogger(f"{self}:{self.target}")
        self.outcome = None
        env = self.target.env
        self.tool = (env.config.get_tool("duplink") if env else None) or "duplink"

    def on_activate(self):
        pass

    def on_deactivate(self):
        pass

    def device(self):
        """"COM1:" for duplink: the port's device, or rfc2217://HOST:PORT."""
        if not isinstance(self.port, NetworkSerialPort):
            return self.port.port
        if self.port.protocol != "rfc2217":
            raise ValueError("duplink reaches a network port through RFC 2217 only, not %r" % self.port.protocol)
        host, port = proxymanager.get_host_and_port(self.port)
        if ":" in host:
            host = "[%s]" % host
        return "rfc2217://%s:%s" % (host, port)

    def _resolve(self, path):
        env = self.target.env
        return env.config.resolve_path(path) if env else os.path.abspath(path)

    def _images_dir(self):
        if self.images is None:
            return None
        env = self.target.env
        if env is None:
            return os.path.abspath(self.images)
        return env.config.get_image_path(self.images)

    @Driver.check_active
    @step(result=True)
    def flash(self, progress=None):
        """Updates the module; returns the DuplinkOutcome of a done update and
        raises DuplinkError with it otherwise. `progress`, if given, is called
        with each of duplink's events (a dict) as it comes."""
        consoles = [c for c in self.port.clients
                    if c is not self and isinstance(c, ConsoleProtocol) and c.state is BindingState.active]
        for console in consoles:
            self.target.deactivate(console)
        try:
            self.outcome = self._run(progress)
        finally:
            for console in consoles:
                self.target.activate(console)
        if not self.outcome.done:
            raise DuplinkError(self.outcome)
        return self.outcome

    def _run(self, progress):
        with open(self._resolve(self.platform)) as f:
            settings = settings_with_device(f.read(), self.device())
        with tempfile.TemporaryDirectory(prefix="duplink-") as work:
            platform = os.path.join(work, "platform.toml")
            with open(platform, "w") as f:
                f.write(settings)
            device = self.device()
            argv = [self.tool, "--update", "--platform", platform, "--instance", instance_of_device(device),
                    "--attempts", str(self.attempts), "--events", "-"]
            if self.wait_ac:
                argv += ["--wait-ac", str(self.wait_ac)]
            if self.resume_radio:
                argv.append("--resume-radio")
            images = self._images_dir()
            if images:
                argv += ["--images", images]
            self.logger.info("flashing %s: %s", device, " ".join(argv))
            return self._watch(argv, progress)

    def _watch(self, argv, progress):
        started = time.monotonic()
        child = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, errors="replace")
        last = {"update": None, "any": None}

        def pane():
            for line in child.stderr:
                line = line.rstrip("\r\n")
                if not line.strip("#").strip():
                    continue
                self.logger.debug("duplink: %s", line)
                if line.startswith(("Update failed: ", "Update done")):
                    last["update"] = line
                last["any"] = line

        reader = threading.Thread(target=pane, daemon=True)
        reader.start()
        end = {}
        try:
            for line in child.stdout:
                try:
                    ev = json.loads(line)
                except ValueError:
                    continue
                if not isinstance(ev, dict):
                    continue
                self._log_event(ev)
                if progress:
                    progress(ev)
                if ev.get("event") in ("done", "failed"):
                    end = ev
            status = child.wait()
        finally:
            # An interrupted test (Ctrl-C, a failed fixture) stops duplink the
            # way its own SIGTERM does: it ends the update and says where.
            if child.poll() is None:
                child.send_signal(signal.SIGTERM)
                child.wait()
            reader.join()
        text = end.get("text") or last["update"] or \
            ("Update failed: " + last["any"] if last["any"] else "Update failed: duplink ended with status %d" % status)
        return DuplinkOutcome(cause=cause_of_status(status), status=status, text=text, stage=end.get("stage"),
                              block=end.get("block"), duration_s=round(time.monotonic() - started, 3))

    def _log_event(self, ev):
        kind = ev.get("event")
        if kind == "attempt":
            self.logger.info("handshake attempt %s", ev.get("number"))
        elif kind == "stage":
            self.logger.info("stage %s", ev.get("name"))
        elif kind == "block":
            self.logger.info("firmware block %s of %s", ev.get("n"), ev.get("of"))
        elif kind == "wait":
            self.logger.info("waiting for %s, %.0f s", ev.get("for"), ev.get("seconds", 0))
        elif kind in ("done", "failed"):
            self.logger.info("%s", ev.get("text"))


@target_factory.reg_driver
@attr.s(eq=False)
class DuplinkStrategy(Strategy):
    """A module that is flashed once, then used through its console: the
    states "unknown", "flashed" (the flash done, its outcome in `outcome`) and
    "console" (the console driver active on the same port). A failed flash
    leaves the strategy in "unknown" with the outcome kept, and raises."""

    bindings = {"duplink": "DuplinkDriver", "console": ConsoleProtocol}

    status = attr.ib(default="unknown")

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self.outcome = None

    def transition(self, status):
        if status not in ("unknown", "flashed", "console"):
            raise StrategyError("no state %r (unknown, flashed, console)" % status)
        if status == "unknown":
            if self.status != "unknown":
                raise StrategyError("a flashed module does not become unknown again")
            return
        if self.status == "unknown":
            self.target.activate(self.duplink)
            try:
                self.outcome = self.duplink.flash()
            except DuplinkError as e:
                self.outcome = e.outcome
                raise
        # Activated again even when the state says so already: a test may have
        # deactivated the console since (activating an active driver is nothing).
        if status == "console":
            self.target.activate(self.console)
        self.status = status
