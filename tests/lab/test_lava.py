"""LAVA jobs of dist/lava run by lava-run on this host against the lab's
benches: the device-type template rendered with a bench's device dictionary,
the example job with the build's images, and what the job's log and results
then say."""

import concurrent.futures
import hashlib
import importlib.machinery
import importlib.util
import json
import os

import pytest

import lab


def flash_case(run):
    cases = run.results("duplink", "flash")
    assert len(cases) == 1, run.text()
    return cases[0]


def job_case(run):
    cases = run.results("lava", "job")
    assert len(cases) == 1, run.text()
    return cases[0]


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def test_each_bench_runs_its_own_job_at_once(benches, folder):
    runs = [lab.LavaRun(b, folder).start() for b in benches]
    with concurrent.futures.ThreadPoolExecutor(len(runs)) as pool:
        statuses = list(pool.map(lambda r: r.wait(), runs))
    for bench, run, status in zip(benches, runs, statuses):
        assert status == 0, run.text()
        assert job_case(run)["result"] == "pass"
        case = flash_case(run)
        assert (case["result"], case["units"], case["measurement"]) == ("pass", "done", "0"), run.text()
        assert "Update done" in run.lines("target")
        received = os.path.join(bench.dir, "handheld", "received", "firmware.bin")
        assert sha256(received) == sha256(os.path.join(lab.IMAGES, "firmware.bin")), bench.name
    # The flash's output reaches the log as plain lines: LAVA's pty adds no
    # carriage returns, and the progress marks are left out.
    flash_lines = [line for line in runs[0].lines("debug") if line.startswith(">> ")]
    assert any(line.startswith(">> duplink: stage firmware") for line in flash_lines), runs[0].text()
    assert not [line for line in flash_lines if "\r" in line or line.endswith("##")]


def start_station(bench, folder):
    """duplink-station --once on the bench's own line, one unit, no retries."""
    station = os.path.join(folder, "station.toml")
    with open(station, "w") as f:
        f.write('[station]\nsummary = "summary.jsonl"\nretries = 0\n\n'
                '[[unit]]\nname = "%s"\nplatform = "%s"\n' % (bench.name, bench.platform))
    return lab.subprocess.Popen([lab.STATION, "--once", "--duplink", lab.DUPLINK, station], cwd=folder,
                                stdin=lab.subprocess.DEVNULL, stdout=lab.subprocess.PIPE,
                                stderr=lab.subprocess.STDOUT, text=True)


@pytest.mark.parametrize("fault, cause, status, text", [
    pytest.param(["--bad-checksum"], "refused", 20, "Update failed: the module refused the firmware", id="refused"),
    pytest.param(["--hang-up-at", "14:300"], "went-away", 22, "Update failed: COM1: went away", id="went-away"),
])
def test_a_failed_flash_is_a_failed_test_case_named_as_the_station_names_it(faulty_bench, folder, fault, cause,
                                                                            status, text):
    # The same fault on two benches at once: a LAVA job on one, the station
    # (one host's flashing) on the other.
    run = lab.LavaRun(faulty_bench("bench-lava", *fault), folder).start()
    station = start_station(faulty_bench("bench-station", *fault), folder)
    assert run.wait() == 0, run.text()
    station_out, _ = station.communicate(timeout=600)
    # The job ran to its end; the flash's own test case failed, with
    # duplink's status and cause, and its line is the device's output.
    assert job_case(run)["result"] == "pass", run.text()
    case = flash_case(run)
    assert (case["result"], case["units"], case["measurement"]) == ("fail", cause, str(status)), run.text()
    assert any(line.startswith(text) for line in run.lines("target")), run.text()
    with open(os.path.join(folder, "summary.jsonl")) as f:
        row = json.loads(f.readline())
    assert (row["cause"], row["status"]) == (cause, status), station_out


def test_a_slow_erase_is_waited_for_not_killed(faulty_bench, folder):
    # The loader answers the file size field a minute late, as one that
    # erases its flash first: past LAVA's own default limit for an action.
    bench = faulty_bench("bench-slow", "--slow-answer", "12:60000")
    run = lab.LavaRun(bench, folder)
    assert run.run() == 0, run.text()
    case = flash_case(run)
    assert (case["result"], case["units"]) == ("pass", "done"), run.text()
    assert not [line for line in run.lines("error") if "Timed out" in line], run.text()
    with open(os.path.join(folder, "outcome", bench.name + ".json")) as f:
        assert json.load(f)["duration_s"] >= 60


def test_the_report_without_a_flash_fails_the_case(folder):
    # A flash that never wrote its outcome (the worker lost it, the flash
    # step was left out of the job) is not taken for a pass.
    out = lab.subprocess.run([lab.DUPLINK_LAVA, "report", "--outcome", os.path.join(folder, "none.json")],
                             stdin=lab.subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    assert out.returncode == 0
    lines = out.stdout.splitlines()
    assert lines[0] == "duplink-flash: begin" and lines[-1] == "duplink-flash: end"
    assert "duplink-flash: case=flash result=fail cause=not-started status=-1" in lines


def load_wrapper():
    loader = importlib.machinery.SourceFileLoader("duplink_lava", lab.DUPLINK_LAVA)
    spec = importlib.util.spec_from_loader("duplink_lava", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


SETTINGS_CASES = [
    # the entry replaced in place, the rest kept
    ('[devices]\n"COM1:" = "/dev/ttyUSB0"\n"RIL1:" = "bench"\n[power]\nsupply_dir = "/x"\n',
     {"COM1:": "rfc2217://h:4001", "RIL1:": "bench"}),
    # no COM1: yet, a comment after the header, a single-quoted key elsewhere
    ("[devices] # the lines\n'RIL1:' = 'bench'\n", {"COM1:": "rfc2217://h:4001", "RIL1:": "bench"}),
    # no [devices] table at all
    ('[power]\nsupply_dir = "/x"\n', {"COM1:": "rfc2217://h:4001"}),
    # another table's COM1: key is not the device's
    ('[other]\n"COM1:" = "x"\n[devices]\n"COM1:" = "/dev/ttyS0"\n', {"COM1:": "rfc2217://h:4001"}),
]


@pytest.mark.parametrize("text, devices", SETTINGS_CASES, ids=["replaced", "added", "table-added", "other-table"])
def test_com1_is_set_in_the_platform_settings(text, devices):
    tomllib = pytest.importorskip("tomllib")
    result = load_wrapper().settings_with_device(text, "rfc2217://h:4001")
    assert tomllib.loads(result)["devices"] == devices


def test_settings_that_cannot_take_the_device_are_refused():
    with pytest.raises(SystemExit, match="cannot set COM1:"):
        load_wrapper().settings_with_device('devices = { "COM1:" = "/dev/ttyS0" }\n', "rfc2217://h:4001")
