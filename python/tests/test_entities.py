"""Entities: typed values, byte blocks, I2C, store slots, factory data, and
two modules through one router."""

import pytest

import corvantis
from conftest import direct, module_args

SYSTEM = 3


@pytest.mark.parametrize(
    "setter, getter, option, value",
    [
        ("set_u8", "get_u8", 4, 200),  # LED
        ("set_u8", "get_u8", 3, 7),  # heartbeat interval
        ("set_u32", "get_u32", 34, 0xDEADBEEF),  # power limit maximum
        ("set_i32", "get_i32", 34, -2),  # the same 32 bits read back signed
        ("set_i8", "get_i8", 42, -1),  # LED maximum brightness as a signed byte
    ],
)
def test_typed_set_get_round_trip(module, setter, getter, option, value):
    entity = corvantis.Entity(module, SYSTEM)
    getattr(entity, setter)(option, value)
    assert getattr(entity, getter)(option) == value


def test_signed_and_unsigned_views_and_subindex(module):
    system = corvantis.Entity(module, SYSTEM)
    assert system.get_i32(28) == -4750000  # minimum temperature
    assert system.get_u32(28) == 2**32 - 4750000
    words = [system.get_u32(39, subindex=i) for i in range(4)]  # unique id, a word per subindex
    assert len(set(words)) >= 1
    with pytest.raises(corvantis.Error) as raised:
        system.get_u32(39, subindex=4)
    assert raised.value.code == 13
    with pytest.raises(corvantis.Error):
        system.set_u16(4, 1)  # the LED is a byte: the module refuses it
    with pytest.raises(TypeError):
        system.set_u8(4, 256)


def test_byte_blocks_and_calls(module):
    system = module.system
    name = "A name long enough for several packets"
    system.set_name(name)
    assert system.get_name() == name
    entity = corvantis.Entity(module, SYSTEM)
    assert entity.get_bytes(32) == name.encode()
    with pytest.raises(corvantis.Error) as raised:
        entity.get_bytes(32, capacity=10)
    assert raised.value.code == 1  # aErrMemory: it does not fit
    entity.call(24)  # log events


def test_store_slots_and_factory_data(module, sim):
    data = bytes(range(60))
    assert module.slot_capacity(0, 1) == 1024
    module.load_slot(0, 1, data)
    assert module.slot_size(0, 1) == 60
    assert module.unload_slot(0, 1) == data
    assert module.unload_slot(1, 3) == b""
    with pytest.raises(corvantis.Error):
        module.slot_size(5, 0)

    block = bytes(range(100, 160))
    module.set_factory_data(2, block)
    assert module.get_factory_data(2) == block


@pytest.fixture
def network(start_sim):
    """A router at address 4 with a module behind it at address 8."""
    return start_sim("--module", *module_args(0x0000A001, 4), "--router", "1", "--module", "--behind", "1",
                     "--address", "8", "--serial", "B0B0B0B0", "--model", "19")


def test_two_modules_through_one_router(network):
    with direct(corvantis.Module()) as router:
        router.connect_spec(network.spec(serial=0x0000A001))
        with corvantis.Module(address=8) as behind:
            behind.connect_through(router)
            assert behind.address == 8
            assert behind.system.get_serial() == 0xB0B0B0B0
            assert router.system.get_serial() == 0x0000A001
            assert behind.system.get_model() == 19
        assert not behind.is_connected
        assert router.is_connected and router.system.get_serial() == 0x0000A001


def test_i2c_on_the_router_bus(network):
    with direct(corvantis.Module()) as router:
        router.connect_spec(network.spec(serial=0x0000A001))
        bus = corvantis.I2C(router)
        bus.speed = 2
        assert bus.speed == 2
        bus.write(8, b"\x01\x02")
        assert bus.read(8, 3) == b"\x00\x00\x00"
        with pytest.raises(corvantis.Error) as raised:
            bus.read(0x20, 1)  # nobody at that address
        assert raised.value.code == 6
        with pytest.raises(corvantis.Error) as raised:
            bus.read(8, 24)
        assert raised.value.code == 14
        with pytest.raises(corvantis.Error):
            bus.speed = 4
