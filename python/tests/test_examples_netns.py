"""The Python examples (examples/python) run against simulated modules, so
that they never rot. Inside tools/netns-run only: they discover modules."""

import os
import subprocess
import sys

import pytest

import corvantis
from conftest import SERIAL, module_args
from test_discovery_netns import pytestmark  # noqa: F401  (skipped outside the namespaces)

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../examples/python")


def run(name, *args):
    done = subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *map(str, args)],
                          capture_output=True, text=True, timeout=60)
    return done.returncode, done.stdout, done.stderr


@pytest.fixture
def network_sim(start_sim):
    device = ["nsenter", "-t", os.environ["UPDATER_NETNS_DEVICE_PID"], "-n"]
    return start_sim(*module_args(), "--listen", "10.77.0.2", "--discovery", "1", prefix=device)


def test_list_modules(network_sim):
    status, out, err = run("list_modules.py", "--transport", "TCPIP", f"{SERIAL:08X}")
    assert status == 0, err
    assert f"{SERIAL:08X}  " in out and f"10.77.0.2:{network_sim.port}" in out
    assert "1 module(s) on TCPIP" in out
    assert f"{SERIAL:08X} runs build 4242" in out
    status, out, err = run("list_modules.py", "--transport", "TCPIP", "0BADF00D")
    assert status == 1 and "0BADF00D: aErrNotFound" in err


def test_stream_values(start_sim):
    sim = start_sim(*module_args(), "--stream-ms", "250")
    status, out, err = run("stream_values.py", sim.port)
    assert status == 0, err
    assert "LED = 3 " in out and "uptime = " in out
    assert "LED from the stream cache: 3" in out


def test_find_module(network_sim):
    with corvantis.Module() as serving:  # this process serves the module
        serving.connect_spec(network_sim.spec())
        status, out, err = run("find_module.py", "--serial", f"{SERIAL:08X}")
    assert status == 0, err
    assert out.strip() == f"serial {SERIAL:08X} model 17 version 2.15.3"
    status, out, err = run("find_module.py")
    assert status == 1 and "no served module" in err
