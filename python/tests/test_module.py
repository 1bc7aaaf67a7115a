"""Module: connecting, the system entity, errors and links left behind."""

import builtins
import threading
import time

import pytest

import corvantis
from conftest import ADDRESS, MODEL, SERIAL, direct, module_args


def test_connect_and_read_the_system_entity(module, sim):
    assert module.is_connected
    assert module.address == ADDRESS  # adopted from the module
    system = module.system
    assert system.get_serial() == SERIAL
    assert system.get_model() == MODEL
    assert system.get_version() == "2.15.3"
    assert system.get_version_number() >> 24 >= 0x2F  # the packed form, not legacy
    assert system.get_build() == module.get_build() == 4242
    assert system.get_name() == "Bench hub"
    assert module.spec.port == sim.port and module.spec.ip_address == "127.0.0.1"


def test_errors_carry_the_library_code():
    # Refused by the library before anything is sent.
    with pytest.raises(corvantis.Error) as raised:
        corvantis.Module().connect(corvantis.USB, 0)
    assert (raised.value.code, raised.value.name) == (2, "aErrParam")
    assert raised.value.text == corvantis.error_text(2) == "Invalid parameter"
    assert "connect" in str(raised.value)

    # Not connected: the connection code is also a built-in ConnectionError.
    with pytest.raises(builtins.ConnectionError) as raised:
        corvantis.Module().system.get_serial()
    assert isinstance(raised.value, corvantis.ConnectionError) and raised.value.code == 25


def test_module_error_reply_raises_its_code(module):
    with pytest.raises(corvantis.Error) as raised:
        corvantis.Entity(module, 3).get_u8(60)
    assert raised.value.code == 29 and raised.value.name == "aErrInvalidOption"
    assert not isinstance(raised.value, builtins.TimeoutError)
    with pytest.raises(corvantis.Error) as raised:
        corvantis.Entity(module, 77).get_u8(1)
    assert raised.value.code == 28  # no such entity class


def test_a_connection_refused_while_connected_and_settings_locked(module, sim):
    with pytest.raises(corvantis.Error) as raised:
        module.connect_spec(sim.spec())
    assert raised.value.code == 5  # aErrBusy
    with pytest.raises(corvantis.Error) as raised:
        module.sharing.local_only = False
    assert raised.value.code == 7  # aErrMode while connected


def test_context_manager_leaves_no_link_behind(sim):
    with pytest.raises(RuntimeError):
        with direct(corvantis.Module()) as m:
            m.connect_spec(sim.spec())
            assert sim.wait_for_log("conn-open 1")
            raise RuntimeError("leave the block")
    assert not m.is_connected
    assert sim.wait_for_log("conn-closed 1")
    # The simulator serves one connection at a time: a second one works only
    # when the first is really gone.
    with direct(corvantis.Module()) as again:
        again.connect_spec(sim.spec())
        assert again.system.get_serial() == SERIAL
    assert sim.wait_for_log("conn-closed 2")


def test_a_module_that_goes_silent_times_out_and_other_threads_run(module, sim):
    sim.freeze()
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    started = time.monotonic()
    try:
        with pytest.raises(builtins.TimeoutError) as raised:
            module.system.get_serial()
    finally:
        stop.set()
        counter.join()
    assert isinstance(raised.value, corvantis.TimeoutError) and raised.value.code == 18
    assert time.monotonic() - started < 3
    assert ticks > 100  # the wait did not hold the GIL


def test_a_module_that_vanishes_mid_call_raises(module, sim):
    outcome = []

    def poll():
        try:
            while True:
                module.system.get_name()
        except corvantis.Error as e:
            outcome.append(e)

    poller = threading.Thread(target=poll)
    poller.start()
    time.sleep(0.2)
    sim.kill()
    poller.join(10)
    assert not poller.is_alive(), "a call hangs on a vanished module"
    assert outcome and outcome[0].code in (18, 25)
    with pytest.raises(corvantis.Error):
        module.system.get_serial()


def test_linkspec_by_hand():
    spec = corvantis.LinkSpec(corvantis.TCPIP, serial=0x1234, ip_address="10.1.2.3", port=9000, model=17)
    assert (spec.type, spec.serial, spec.ip_address, spec.port) == (corvantis.TCPIP, 0x1234, "10.1.2.3", 9000)
    assert spec.model_name == corvantis.model_name(17)
    assert spec == corvantis.LinkSpec(corvantis.TCPIP, serial=0x1234, ip_address="10.1.2.3", port=9000, model=17)
    assert corvantis.LinkSpec(corvantis.USB, serial=5).ip_address is None
    serial = corvantis.LinkSpec(corvantis.SERIAL, port_name="/dev/ttyS0", baud_rate=115200)
    assert (serial.port_name, serial.baud_rate, serial.port) == ("/dev/ttyS0", 115200, None)
    with pytest.raises(ValueError):
        corvantis.LinkSpec(corvantis.TCPIP, ip_address="not an address")
    with pytest.raises(ValueError):
        corvantis.LinkSpec(corvantis.SERIAL, port_name="x" * 100)


def test_sharing_settings_round_trip():
    m = corvantis.Module()
    s = m.sharing
    assert (s.enabled, s.fallback, s.local_only, s.interface, s.port) == (True, True, True, "127.0.0.1", 0)
    s.enabled = False
    s.local_only = False
    s.interface = "10.77.0.1"
    assert (m.sharing.enabled, m.sharing.local_only, m.sharing.interface) == (False, False, "10.77.0.1")
    with pytest.raises(ValueError):
        s.interface = "eth0"


def test_module_queries_and_packet_log(module, tmp_path):
    assert module.has_uei(3, 4) and module.has_uei(3, 4, set=True)
    assert not module.has_uei(3, 8, set=True)  # the model is read-only
    assert not module.has_uei(3, 60)
    assert module.class_quantity(3) == 1 and module.class_quantity(50) == 0

    log = tmp_path / "packets.txt"
    module.enable_packet_log(str(log))
    module.echo(b"\x01\x02\x03")
    # The logger thread writes the file behind the link; switching the log
    # off stops the writing.
    deadline = time.monotonic() + 3
    while "< 0x4 0x4 0x17" not in log.read_text(errors="replace") and time.monotonic() < deadline:
        time.sleep(0.01)
    module.disable_packet_log()
    text = log.read_text(errors="replace")
    assert "> 0x4 0x4 0x17 0x1 0x2 0x3" in text and "< 0x4 0x4 0x17 0x1 0x2 0x3" in text
    with pytest.raises(ValueError):
        module.echo(bytes(28))
