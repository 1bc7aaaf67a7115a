"""Streams: values delivered to a Python callable on the library's worker,
exceptions in the callable, and cached values with their staleness."""

import gc
import sys
import threading
import time

import pytest

import corvantis
from conftest import direct, module_args

LED, UPTIME = 4, 22


def wait_until(predicate, seconds=3.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return False


@pytest.fixture
def streaming(start_sim):
    """A module that reports every streamed value each 5 ms."""
    sim = start_sim(*module_args(), "--stream-ms", "5")
    with direct(corvantis.Module()) as m:
        m.connect_spec(sim.spec())
        yield m


def test_callback_receives_values_while_another_thread_runs(streaming):
    samples = []
    threads = set()
    ticks = 0
    stop = threading.Event()

    def busy():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    def on_sample(sample):
        threads.add(threading.get_ident())
        samples.append(sample)

    worker = threading.Thread(target=busy)
    worker.start()
    try:
        streaming.system.stream(UPTIME, on_sample)
        assert wait_until(lambda: len(samples) >= 50)
        before = ticks
        time.sleep(0.1)
        assert ticks > before  # the Python thread keeps running meanwhile
    finally:
        stop.set()
        worker.join()
    assert threading.get_ident() not in threads and worker.ident not in threads
    s = samples[-1]
    assert (s.module, s.command, s.option, s.index) == (4, 3, UPTIME, 0)
    assert all(a.timestamp < b.timestamp for a, b in zip(samples, samples[1:]))

    streaming.system.stop_stream(UPTIME)
    time.sleep(0.1)
    count = len(samples)
    time.sleep(0.2)
    assert len(samples) == count


def test_an_exception_in_the_callback_is_reported_and_the_stream_goes_on(streaming, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info))
    calls = 0

    def faulty(sample):
        nonlocal calls
        calls += 1
        if calls <= 3:
            raise ValueError(f"bad sample {sample.value}")

    streaming.system.stream(UPTIME, faulty)
    assert wait_until(lambda: calls >= 20)
    streaming.system.stop_stream(UPTIME)
    assert len(reported) == 3
    assert isinstance(reported[0].exc_value, ValueError) and "bad sample" in str(reported[0].exc_value)


def test_a_stale_cached_value_is_returned_with_its_staleness(sim):
    with direct(corvantis.Module()) as m:
        m.connect_spec(sim.spec())
        system = m.system
        values = []
        system.stream(LED, lambda s: values.append(s.value))
        system.set_led(9)
        assert wait_until(lambda: 9 in values)
        assert tuple(system.stream_value(LED)) == (9, False)
        assert tuple(system.stream_value(LED)) == (9, True)
        # A getter answers from the cache, stale or not, without raising.
        mark = sim.log().count("rx 4 ")
        assert system.get_led() == 9
        assert sim.log().count("rx 4 ") == mark  # nothing was asked of the module
        with pytest.raises(corvantis.NotFoundError) as raised:
            system.stream_value(UPTIME)
        assert isinstance(raised.value, LookupError) and raised.value.code == 3


def test_disconnect_with_a_stream_running_returns(streaming):
    release = threading.Event()

    def slow(sample):
        release.wait(0.05)

    streaming.system.stream(UPTIME, slow)
    time.sleep(0.2)
    streaming.disconnect()  # joins the worker, which needs the GIL for its callback
    assert not streaming.is_connected


def test_a_callback_may_disconnect_its_own_module(sim, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: reported.append(info))
    done = threading.Event()
    module = direct(corvantis.Module())
    module.connect_spec(sim.spec())

    def leave(sample):
        module.disconnect()
        done.set()
        raise RuntimeError("after the disconnect")

    module.system.stream(LED, leave)
    module.system.set_led(5)
    assert done.wait(3)
    assert wait_until(lambda: not module.is_connected)
    assert wait_until(lambda: len(reported) == 1)
    assert str(reported[0].exc_value) == "after the disconnect"
    # The module goes (and its idle worker with it) without a deadlock.
    reported.clear()  # its traceback holds the callback's frame
    del module, leave
    gc.collect()
    assert sim.wait_for_log("conn-closed 1")
