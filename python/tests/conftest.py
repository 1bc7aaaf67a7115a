"""Fixtures of the corvantis package tests: module simulators (build/sim's
modsim) started as processes on TCP loopback, and modules connected to them
directly (sharing off, so nothing is announced on the network)."""

import os
import select
import signal
import subprocess
import time

import pytest

import corvantis

MODSIM = os.environ.get("CORVANTIS_MODSIM", os.path.join(os.path.dirname(__file__), "../../build/sim/modsim"))

SERIAL = 0x00C0FFEE
ADDRESS = 4
MODEL = 17


class Sim:
    """One modsim process; the listening addresses it printed are in .ports."""

    def __init__(self, tmp_path, *args, prefix=()):
        self.log_path = tmp_path / f"modsim-{time.monotonic_ns()}.log"
        cmd = [*prefix, MODSIM, "--log", str(self.log_path), *args]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        self.listening = []
        # Raw reads: a buffered reader could hold "ready" where select()
        # does not see it.
        fd = self.proc.stdout.fileno()
        deadline = time.monotonic() + 10
        text = b""
        while not text.endswith(b"ready\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self.stop()
                raise RuntimeError(f"modsim did not get ready: {text!r}")
            chunk = os.read(fd, 4096)
            if not chunk:
                raise RuntimeError(f"modsim ended ({self.proc.wait()}): {text!r}")
            text += chunk
        for line in text.decode().splitlines():
            if line.startswith("listening "):
                host, port = line.split()[1].rsplit(":", 1)
                self.listening.append((host, int(port)))

    @property
    def port(self):
        return self.listening[0][1]

    def spec(self, serial=SERIAL, index=0):
        host, port = self.listening[index]
        return corvantis.LinkSpec(corvantis.TCPIP, serial=serial, ip_address=host, port=port)

    def log(self):
        return self.log_path.read_text() if self.log_path.exists() else ""

    def wait_for_log(self, text, seconds=3.0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if text in self.log():
                return True
            time.sleep(0.02)
        return False

    def freeze(self):
        self.proc.send_signal(signal.SIGSTOP)

    def kill(self):
        self.proc.kill()
        self.proc.wait(5)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()


@pytest.fixture
def start_sim(tmp_path):
    """start_sim(*modsim arguments) -> Sim; every simulator ends with the test."""
    sims = []

    def start(*args, prefix=()):
        sim = Sim(tmp_path, *args, prefix=prefix)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


def module_args(serial=SERIAL, address=ADDRESS, model=MODEL, *extra):
    return ["--port", "0", "--serial", f"{serial:08X}", "--address", str(address), "--model", str(model),
            "--version", "2.15.3", "--build", "4242", "--name", "Bench hub", *extra]


@pytest.fixture
def sim(start_sim):
    return start_sim(*module_args())


def direct(module):
    """Sharing off: the module is reached directly, as the updater does."""
    module.sharing.enabled = False
    module.sharing.fallback = False
    return module


@pytest.fixture
def module(sim):
    with direct(corvantis.Module()) as m:
        m.connect_spec(sim.spec())
        yield m
