"""Fixtures of the lab tests: the benches run-lab serves, a folder for each
test, and benches of a test's own with the simulator's faults."""

import json
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402


@pytest.fixture(scope="session")
def benches():
    info = os.environ.get("DUPLINK_LAB_BENCHES")
    if not info:
        pytest.skip("the lab's benches are started by tests/lab/run-lab (make test-lab)")
    return [lab.Bench.serving(b) for b in json.loads(info)]


@pytest.fixture
def folder(tmp_path):
    return str(tmp_path)


@pytest.fixture
def faulty_bench(folder):
    """bench(name, *sim_args): a bench of the test's own, stopped at its end."""
    started = []

    def start(name, *sim_args):
        started.append(lab.Bench(folder, name, sim_args).start())
        return started[-1]

    yield start
    for b in started:
        b.stop()
