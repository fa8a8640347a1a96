"""kq: send SMS through a gateway with kqClient, from Python (ctypes, no compiler).

    with kq.Client(port=9500, user="admin", password="...", on_event=print) as client:
        client.submit("0011111", "Hello")
"""
from .client import Client, Loop, Message, OPTION_NAMES, Stats, in_callback, version
from .errors import (Closed, Error, Full, InvalidArgument, NotFound, StatusCode, StoreError,
                     SystemFailure)
from .events import (AfterDrop, ConnectionState, Ended, EventType, Inbound, Log, LogLevel,
                     MessageOutcome, Outcome, Priority, Room, State)
from . import aio

__all__ = [
    "Client", "Loop", "Message", "OPTION_NAMES", "Stats", "in_callback", "version",
    "Closed", "Error", "Full", "InvalidArgument", "NotFound", "StatusCode", "StoreError", "SystemFailure",
    "AfterDrop", "ConnectionState", "Ended", "EventType", "Inbound", "Log", "LogLevel",
    "MessageOutcome", "Outcome", "Priority", "Room", "State", "aio",
]
