"""The Corvantis device library for Python.

Find modules with discover(), reach one with a Module (a context manager that
disconnects when the block ends), and read or write its entities: the system
entity as module.system, an I2C bus as I2C(module), any other entity as
Entity(module, command, index). Failures raise corvantis.Error.
"""

from ._errors import ConnectionError, Error, NotFoundError, TimeoutError
from ._corvantis import (
    AWEAVE,
    AWEAVE_SERIAL,
    AWEAVE_TCPIP,
    AWEAVE_USB,
    I2C,
    INVALID,
    SERIAL,
    TCPIP,
    USB,
    Entity,
    LinkSpec,
    LinkType,
    Module,
    Sample,
    SharingSettings,
    StreamValue,
    System,
    discover,
    error_name,
    error_text,
    model_name,
)

__all__ = [
    "AWEAVE", "AWEAVE_SERIAL", "AWEAVE_TCPIP", "AWEAVE_USB", "INVALID", "SERIAL", "TCPIP", "USB",
    "ConnectionError", "Entity", "Error", "I2C", "LinkSpec", "LinkType", "Module", "NotFoundError",
    "Sample", "SharingSettings", "StreamValue", "System", "TimeoutError",
    "discover", "error_name", "error_text", "model_name",
]
