"""dist/labgrid's DuplinkDriver and DuplinkStrategy in the lab's labgrid
environment (--lg-env, written by run-lab): "main" is bench-1 through its
ser2net, "bench-2" the other bench the same way, "bench-2-local" bench-2's
line as a local serial port."""

import os
import time

import pexpect
import pytest
import yaml

import lab

# The environment's imports load the driver's module; without an environment
# the labgrid tests have nothing to run on.
duplink_labgrid = pytest.importorskip("duplink_labgrid", reason="needs the lab's environment (make test-lab)")
labgrid = pytest.importorskip("labgrid")

ACTIVE = labgrid.binding.BindingState.active


def console_answers(console):
    # The update ends with the module restarted; its firmware starts shortly
    # after and answers a command line with OK. The line is sent again until
    # then: through the console it reaches the module and the answer comes back.
    end = time.monotonic() + 20
    while time.monotonic() < end:
        console.write(b"AT\r")
        try:
            console.expect("OK", timeout=1.0)
            return
        except pexpect.TIMEOUT:
            pass
    pytest.fail("no answer from the module through the console")


def flash_watching_console(target):
    console = target.get_driver("SerialDriver")
    duplink = target.get_driver("DuplinkDriver")
    held = []
    outcome = duplink.flash(progress=lambda ev: held.append(console.state is ACTIVE))
    assert held and not any(held), "the console held the port during the flash"
    return console, duplink, outcome


def test_a_flash_gives_the_port_back_to_the_console(target):
    console, duplink, outcome = flash_watching_console(target)
    assert (outcome.cause, outcome.status, outcome.text) == ("done", 0, "Update done")
    assert duplink.outcome == outcome
    assert console.state is ACTIVE
    console_answers(console)


@pytest.mark.parametrize("name", ["main", "bench-2", "bench-2-local"])
def test_every_bench_flashes_on_its_port(env, benches, name):
    if name.endswith("-local"):
        benches[1].wait_line_free()
    target = env.get_target(name)
    console, _, outcome = flash_watching_console(target)
    assert outcome.done, outcome
    console_answers(console)
    target.deactivate(console)


def test_the_strategy_keeps_the_outcome_and_opens_the_console(strategy):
    # dist/labgrid's example test has flashed through the strategy; the tests
    # since have used the console and let it go.
    strategy.transition("console")
    assert strategy.status == "console"
    assert strategy.outcome is not None and strategy.outcome.done, strategy.outcome
    assert strategy.console.state is ACTIVE
    with pytest.raises(labgrid.strategy.StrategyError):
        strategy.transition("unknown")


def test_a_refused_flash_raises_with_its_cause(faulty_bench, folder):
    bench = faulty_bench("bench-refused", "--bad-checksum")
    # The classes are registered already (the session's environment imported
    # them): this environment names them without importing them again.
    config = os.path.join(folder, "env.yaml")
    with open(config, "w") as f:
        yaml.safe_dump({
            "tools": {"duplink": lab.DUPLINK},
            "targets": {"main": {
                "resources": [{"NetworkSerialPort": {"host": "127.0.0.1", "port": bench.port}}],
                "drivers": [{"SerialDriver": {}}, {"DuplinkDriver": {"platform": bench.platform}}],
            }},
        }, f)
    target = labgrid.Environment(config).get_target("main")
    try:
        console = target.get_driver("SerialDriver")
        duplink = target.get_driver("DuplinkDriver")
        with pytest.raises(duplink_labgrid.DuplinkError) as failed:
            duplink.flash()
        assert (failed.value.cause, failed.value.status) == ("refused", 20)
        assert "refused (duplink status 20): Update failed: the module refused the firmware" in str(failed.value)
        assert duplink.outcome == failed.value.outcome
        assert duplink.outcome.stage == "firmware"
        assert console.state is ACTIVE
    finally:
        target.cleanup()
