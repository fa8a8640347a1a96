"""kqClient's status codes as exceptions."""
import enum


class StatusCode(enum.IntEnum):
    OK = 0
    ERR_INVALID = 1
    ERR_FULL = 2
    ERR_CLOSED = 3
    ERR_STORE = 4
    ERR_SYSTEM = 5
    ERR_NOT_FOUND = 6


class Error(Exception):
    """A kqClient failure: `status` is the C status code, the text the library's own."""

    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class InvalidArgument(Error, ValueError):
    """KQC_ERR_INVALID: a bad argument; nothing queued or changed."""


class Full(Error):
    """KQC_ERR_FULL: the outbox is at max_queued; a Room event says when to try again."""


class Closed(Error):
    """KQC_ERR_CLOSED: close has begun."""


class StoreError(Error):
    """KQC_ERR_STORE: the durable store failed (a Log event says why)."""


class SystemFailure(Error):
    """KQC_ERR_SYSTEM: sockets, threads or memory."""


class NotFound(Error, LookupError):
    """KQC_ERR_NOT_FOUND: no outcome known for that id (Client.ended answers None instead)."""


_BY_STATUS = {
    StatusCode.ERR_INVALID: InvalidArgument,
    StatusCode.ERR_FULL: Full,
    StatusCode.ERR_CLOSED: Closed,
    StatusCode.ERR_STORE: StoreError,
    StatusCode.ERR_SYSTEM: SystemFailure,
    StatusCode.ERR_NOT_FOUND: NotFound,
}


def error_for(status, text):
    """The exception of a non-zero status."""
    return _BY_STATUS.get(status, Error)(status, text)
