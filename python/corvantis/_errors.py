"""The exceptions of the corvantis package.

Every failure the device library reports raises Error (or a subclass) with the
library's error code, its name and its text. The time-out code also derives
from the built-in TimeoutError, the connection code from ConnectionError and
the not-found code from LookupError, so callers can catch them either way.
"""

import builtins

__all__ = ["Error", "TimeoutError", "ConnectionError", "NotFoundError"]


class Error(Exception):
    """A failure reported by the device library.

    Attributes: code (the library's error code), name (for example
    "aErrTimeout"), text (the library's description) and operation (what was
    being done, may be empty).
    """

    def __init__(self, code: int, name: str, text: str, operation: str = "") -> None:
        self.code = code
        self.name = name
        self.text = text
        self.operation = operation
        where = f"{operation}: " if operation else ""
        super().__init__(f"{where}{text} ({name}, code {code})")


class TimeoutError(Error, builtins.TimeoutError):
    """The module did not answer in time (aErrTimeout)."""


class ConnectionError(Error, builtins.ConnectionError):
    """No usable link to the module (aErrConnection)."""


class NotFoundError(Error, LookupError):
    """The module, value or item asked for does not exist (aErrNotFound)."""


_BY_CODE = {18: TimeoutError, 25: ConnectionError, 3: NotFoundError}


def _from_code(code: int, name: str, text: str, operation: str = "") -> Error:
    return _BY_CODE.get(code, Error)(code, name, text, operation)


for _cls in (Error, TimeoutError, ConnectionError, NotFoundError):
    _cls.__module__ = "corvantis"
