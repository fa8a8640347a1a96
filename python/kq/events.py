"""The events a client passes on, copied out of the C event while it is valid."""
import ctypes
import dataclasses
import datetime
import enum
import typing


class EventType(enum.IntEnum):
    STATE = 1
    OUTCOME = 2
    INBOUND = 3
    LOG = 4
    ROOM = 5


class ConnectionState(enum.IntEnum):
    CONNECTING = 1
    UP = 2
    DOWN = 3
    CLOSED = 4


class MessageOutcome(enum.IntEnum):
    ACCEPTED = 1
    REJECTED = 2
    DELIVERED = 3
    FAILED = 4
    TIMEOUT = 5
    EXPIRED = 6
    UNSENT = 7
    DEFERRED = 8
    UNCONFIRMED = 9

    @property
    def final(self):
        return self in _FINAL


_FINAL = frozenset({MessageOutcome.REJECTED, MessageOutcome.DELIVERED, MessageOutcome.FAILED,
                    MessageOutcome.EXPIRED, MessageOutcome.UNSENT})


class LogLevel(enum.IntEnum):
    ERROR = 0
    WARNING = 1
    INFO = 2


class Priority(enum.IntEnum):
    NORMAL = 0
    HIGH = 1


class AfterDrop(enum.IntEnum):
    RESEND = 0
    HOLD = 1


def _enum_or_int(kind, value):
    # A code a newer library added stays readable as its number.
    try:
        return kind(value)
    except ValueError:
        return value


@dataclasses.dataclass(frozen=True)
class State:
    """A connection's state: `reason` says why DOWN or CLOSED."""
    connection: int
    state: ConnectionState
    reason: str
    retry_in_ms: int
    status_code: str
    status_message: str


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What became of one message; `final` says whether more will come."""
    message_id: str
    outcome: MessageOutcome
    connection: int
    status_code: str
    status_message: str
    attempts: int
    fields: typing.Dict[str, str]

    @property
    def final(self):
        return self.outcome in _FINAL


@dataclasses.dataclass(frozen=True)
class Ended:
    """The final outcome the store committed for a message (Client.ended)."""
    message_id: str
    outcome: MessageOutcome
    status_code: str
    status_message: str
    attempts: int
    ended_at_ms: int              # wall clock, ms since 1970

    @property
    def ended_at(self):
        return datetime.datetime.fromtimestamp(self.ended_at_ms / 1000, datetime.timezone.utc)


@dataclasses.dataclass(frozen=True)
class Inbound:
    """An SMS the gateway passed on: every field of its PDU, decoded."""
    connection: int
    fields: typing.Dict[str, str]
    raw_fields: typing.Dict[str, bytes]

    @property
    def originator(self):
        return self.fields.get("originator", "")

    @property
    def text(self):
        return self.fields.get("messagedata", "")


@dataclasses.dataclass(frozen=True)
class Log:
    """One of the library's diagnostics."""
    connection: int
    level: LogLevel
    line: str


@dataclasses.dataclass(frozen=True)
class Room:
    """The outbox has room again after a submit raised Full."""


def _text(value):
    return value.decode("utf-8", "replace") if value else ""


def _raw_fields(event):
    raw = {}
    for index in range(event.field_count):
        field = event.fields[index]
        key = _text(field.key)
        raw[key] = ctypes.string_at(field.value, field.value_size) if field.value else b""
    return raw


def _decoded(raw):
    return {key: value.decode("utf-8", "replace") for key, value in raw.items()}


def copy_event(event):
    """A Python event from the C one; every string is copied, since its memory ends
    with the callback. None for a type this binding does not know."""
    kind = event.type
    if kind == EventType.OUTCOME:
        fields = _decoded(_raw_fields(event)) if event.field_count else {}
        return Outcome(_text(event.message_id), _enum_or_int(MessageOutcome, event.outcome),
                       event.connection, _text(event.status_code), _text(event.status_message),
                       event.attempts, fields)
    if kind == EventType.STATE:
        return State(event.connection, _enum_or_int(ConnectionState, event.state),
                     _text(event.reason), event.retry_in_ms, _text(event.status_code),
                     _text(event.status_message))
    if kind == EventType.INBOUND:
        raw = _raw_fields(event)
        return Inbound(event.connection, _decoded(raw), raw)
    if kind == EventType.LOG:
        return Log(event.connection, _enum_or_int(LogLevel, event.log_level), _text(event.reason))
    if kind == EventType.ROOM:
        return Room()
    return None


def copy_ended(message):
    """A kq.Ended from the C one, copied while its pointers are valid."""
    return Ended(_text(message.message_id), _enum_or_int(MessageOutcome, message.outcome),
                 _text(message.status_code), _text(message.status_message), message.attempts,
                 message.ended_at_ms)
