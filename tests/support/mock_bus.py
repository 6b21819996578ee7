#!/usr/bin/python3
"""A private system bus with mock services, for the tests of the system-bus backends.

    mock_bus.py DIR SERVICE...

Starts a dbus-daemon of its own (configuration DIR/bus.conf, socket DIR/bus) and
the asked mock services on it, with python3-dbusmock:

    mm          the modem manager with one modem: UID "usb-q731", port ttyUSB2,
                equipment identifier 356938035643809, revision Q731-R1.2,
                Voice.HangupAll, Simple.Disconnect and InhibitDevice
    mm-refuse   the same, but InhibitDevice and HangupAll are refused
    mm-empty    the modem manager with no modem
    mm-stuck    the same as mm, but InhibitDevice and HangupAll never answer
    logind      logind (dbusmock's template)

Each service logs its method calls to DIR/<service>.log. Prints "ready ADDRESS"
once all are on the bus, then runs until its standard input closes, and takes
everything down with it. Nothing here touches the machine's own buses.
"""
import os
import subprocess
import sys
import time

import dbus

MM = "org.freedesktop.ModemManager1"
MM_PATH = "/org/freedesktop/ModemManager1"
MODEM_PATH = MM_PATH + "/Modem/0"
REFUSED = 'raise dbus.exceptions.DBusException("not now", name="org.freedesktop.ModemManager1.Error.Core.Unauthorized")'
# Longer than any caller waits; the service is taken down with the bus.
STUCK = '__import__("time").sleep(120)'

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""


def wait_for_name(bus, name, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if bus.name_has_owner(name):
            return
        time.sleep(0.05)
    raise SystemExit(f"mock_bus: {name} did not appear on the bus")


def start_mm(directory, kind, children, bus):
    log = os.path.join(directory, kind + ".log")
    children.append(subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--system", "-m", "-l", log, MM, MM_PATH, MM],
        stdout=subprocess.DEVNULL))
    wait_for_name(bus, MM)
    manager = dbus.Interface(bus.get_object(MM, MM_PATH), "org.freedesktop.DBus.Mock")
    refuse = kind == "mm-refuse"
    code = REFUSED if refuse else STUCK if kind == "mm-stuck" else ""
    manager.AddMethod(MM, "InhibitDevice", "sb", "", code)
    if kind == "mm-empty":
        return
    manager.AddObject(MODEM_PATH, MM + ".Modem", {
        "Device": dbus.String("usb-q731", variant_level=1),
        "PrimaryPort": dbus.String("cdc-wdm0", variant_level=1),
        "EquipmentIdentifier": dbus.String("356938035643809", variant_level=1),
        "Revision": dbus.String("Q731-R1.2", variant_level=1),
        "Ports": dbus.Array([dbus.Struct(("cdc-wdm0", dbus.UInt32(6))), dbus.Struct(("ttyUSB2", dbus.UInt32(3)))],
                            signature="(su)", variant_level=1),
    }, [])
    modem = dbus.Interface(bus.get_object(MM, MODEM_PATH), "org.freedesktop.DBus.Mock")
    modem.AddMethod(MM + ".Modem.Voice", "HangupAll", "", "", code)
    modem.AddMethod(MM + ".Modem.Simple", "Disconnect", "o", "", "")


def start_logind(directory, children, bus):
    log = os.path.join(directory, "logind.log")
    children.append(subprocess.Popen(
        ["/usr/bin/python3", "-m", "dbusmock", "--system", "-l", log, "-t", "logind"], stdout=subprocess.DEVNULL))
    wait_for_name(bus, "org.freedesktop.login1")


def main():
    directory, services = sys.argv[1], sys.argv[2:]
    socket = os.path.join(directory, "bus")
    config = os.path.join(directory, "bus.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(socket=socket))
    daemon = subprocess.Popen(["dbus-daemon", "--nofork", "--nopidfile", "--print-address", "--config-file=" + config],
                              stdout=subprocess.PIPE, stderr=open(os.path.join(directory, "bus.err"), "w"), text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        raise SystemExit("mock_bus: dbus-daemon did not start")
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = address
    children = []
    try:
        bus = dbus.bus.BusConnection(address)
        for service in services:
            if service.startswith("mm"):
                start_mm(directory, service, children, bus)
            elif service == "logind":
                start_logind(directory, children, bus)
            else:
                raise SystemExit(f"mock_bus: unknown service {service}")
        print("ready " + address, flush=True)
        sys.stdin.read()
    finally:
        for child in children:
            child.terminate()
        for child in children:
            child.wait()
        daemon.terminate()
        daemon.wait()


if __name__ == "__main__":
    main()
