"""Discovery from Python: modules on the network and modules served by a
sharing server. Run inside tools/netns-run's private namespaces only (the
requests are multicast); skipped anywhere else."""

import os
import subprocess

import pytest

import corvantis
from conftest import ADDRESS, MODEL, SERIAL, direct, module_args


def _inside_private_namespace():
    if os.environ.get("UPDATER_NETNS") != "1":
        return False
    routes = subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True)
    return routes.returncode == 0 and routes.stdout.strip() == ""


pytestmark = pytest.mark.skipif(not _inside_private_namespace(),
                                reason="needs the private namespaces of tools/netns-run")


@pytest.fixture
def network_sim(start_sim):
    device = ["nsenter", "-t", os.environ["UPDATER_NETNS_DEVICE_PID"], "-n"]
    return start_sim(*module_args(), "--listen", "10.77.0.2", "--discovery", "1", prefix=device)


def test_tcpip_discovery_finds_the_module(network_sim):
    found = [s for s in corvantis.discover(corvantis.TCPIP) if s.serial == SERIAL]
    assert len(found) == 1
    spec = found[0]
    assert (spec.type, spec.model, spec.module, spec.ip_address, spec.port) == (
        corvantis.TCPIP, MODEL, ADDRESS, "10.77.0.2", network_sim.port)
    with direct(corvantis.Module()) as m:
        m.connect_spec(spec)
        assert m.system.get_serial() == SERIAL
    assert corvantis.discover(corvantis.SERIAL) == []


def test_a_served_module_is_found_and_reached_through_its_server(network_sim):
    with corvantis.Module() as serving:  # default settings: a local sharing server in front
        serving.connect_spec(network_sim.spec())
        assert serving.sharing.port != 0
        found = [s for s in corvantis.discover(corvantis.AWEAVE) if s.serial == SERIAL]
        assert len(found) == 1
        assert found[0].type == corvantis.AWEAVE_TCPIP and found[0].port == serving.sharing.port
        with corvantis.Module() as client:
            client.connect(corvantis.AWEAVE, SERIAL)
            assert client.system.get_model() == MODEL
            assert serving.system.get_serial() == SERIAL
    with corvantis.Module() as late:
        late.sharing.fallback = False
        with pytest.raises(corvantis.NotFoundError):
            late.connect(corvantis.AWEAVE, SERIAL)
