"""kq.Client and kq.Loop over the C API."""
import ctypes
import dataclasses
import datetime
import logging
import os
import threading
import time
import typing
import weakref

from . import _native
from .errors import Closed, Error, InvalidArgument, StatusCode, error_for
from .events import AfterDrop, Log, Priority, copy_ended, copy_event

_log = logging.getLogger("kq")
_local = threading.local()

# How often close(drain=...) looks whether every message has its final outcome.
_DRAIN_POLL_SECONDS = 0.01


def in_callback():
    """True on a thread that is running one of kqClient's callbacks right now."""
    return getattr(_local, "depth", 0) > 0


def version():
    """kqClient's version string (loads the library)."""
    return _native.load().kqc_version().decode()


def _check(native, status):
    if status != StatusCode.OK:
        raise error_for(status, native.strerror(status))


def _invalid(text):
    return InvalidArgument(StatusCode.ERR_INVALID, text)


def _c_string(value, name):
    """UTF-8 bytes for a C string; a NUL inside would cut it short without a word."""
    if value is None:
        return None
    if isinstance(value, str):
        data = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray)):
        data = bytes(value)
    else:
        raise TypeError(f"{name} must be str or bytes, not {type(value).__name__}")
    if b"\0" in data:
        raise _invalid(f"{name} holds a NUL byte")
    return data


def _milliseconds(value, name):
    if isinstance(value, datetime.timedelta):
        value = value.total_seconds()
    ms = round(float(value) * 1000)
    if ms <= 0 or ms > 2**31 - 1:
        raise _invalid(f"{name} must be a positive number of seconds (up to 24 days)")
    return ms


def _priority(value):
    if isinstance(value, str):
        try:
            return Priority[value.upper()]
        except KeyError:
            raise _invalid(f"priority must be 'normal' or 'high', not {value!r}") from None
    try:
        return Priority(value)
    except ValueError:
        raise _invalid(f"priority must be kq.Priority.NORMAL or HIGH, not {value!r}") from None


class _Dispatch:
    """The ctypes trampoline of one client: copies each event out of C memory and
    hands it to the handler; nothing it raises crosses into C."""

    def __init__(self, handler):
        self.handler = handler
        self.opening_logs = None
        self.trampoline = _native.CALLBACK(self._call)

    def _call(self, event_address, _context):
        _local.depth = getattr(_local, "depth", 0) + 1
        try:
            event = copy_event(_native.Event.from_address(event_address))
            if event is None:
                return
            if self.opening_logs is not None and isinstance(event, Log):
                self.opening_logs.append(event.line)
            if self.handler is not None:
                self.handler(event)
        except BaseException:
            _log.exception("an event handler raised; the client goes on")
        finally:
            _local.depth -= 1


class _Lifetime:
    """The C client pointer: the calls that use it, and its one close and free.
    Holds no reference to the kq.Client, so that it can be collected."""

    def __init__(self, native, handle, dispatch, loop):
        self.native = native
        self.handle = handle
        self.dispatch = dispatch      # the trampoline lives until kqc_free has returned
        self.loop = loop              # a shared loop outlives its clients
        self.condition = threading.Condition()
        self.users = 0
        self.close_begun = False
        self.finishing = False
        self.done = False
        self.status = StatusCode.OK

    def enter(self, closing_allowed=False):
        with self.condition:
            if self.done or (self.close_begun and not closing_allowed):
                raise Closed(StatusCode.ERR_CLOSED, self.native.strerror(StatusCode.ERR_CLOSED))
            self.users += 1
        return self.handle

    def leave(self):
        with self.condition:
            self.users -= 1
            if self.users == 0:
                self.condition.notify_all()

    def begin_close_deferred(self):
        """From a callback: kqc_close only begins there, and kqc_free may not be
        called there, so a thread of ours waits for the end and frees."""
        with self.condition:
            if self.close_begun:
                return
            self.close_begun = True
        self.native.kqc_close(self.handle)
        threading.Thread(target=self.finish, name="kq-close", daemon=False).start()

    def finish(self):
        """kqc_close, then kqc_free once no call uses the pointer; the status of close."""
        with self.condition:
            if self.finishing:
                while not self.done:
                    self.condition.wait()
                return self.status
            self.finishing = True
            self.close_begun = True
        # Waits for a close begun in a callback as well.
        status = self.native.kqc_close(self.handle)
        with self.condition:
            while self.users:
                self.condition.wait()
        self.native.kqc_free(self.handle)
        with self.condition:
            self.status = status
            self.done = True
            self.handle = None
            self.condition.notify_all()
        self.dispatch = None
        self.loop = None
        return status

    def release(self):
        # The client object went away unclosed.
        if in_callback():
            self.begin_close_deferred()
        else:
            self.finish()


@dataclasses.dataclass(frozen=True)
class Message:
    """One SMS for submit_many."""
    to: str
    text: str
    originator: typing.Optional[str] = None
    type: typing.Optional[str] = None
    priority: typing.Union[str, int] = "normal"
    ttl: typing.Optional[float] = None
    key: typing.Optional[str] = None
    service_provider: typing.Optional[str] = None


@dataclasses.dataclass(frozen=True)
class Stats:
    queued: int
    in_flight: int
    awaiting_report: int
    accepted: int
    rejected: int
    delivered: int
    failed: int
    timeouts: int
    expired: int
    reconnects: int
    connections_up: int
    failovers: int
    deferred: int
    rate: float


OPTION_NAMES = _native.OPTION_NAMES


def _gateways(value):
    if isinstance(value, (str, bytes)):
        return value
    parts = []
    for gateway in value:
        if isinstance(gateway, tuple):
            host, port = gateway
            parts.append(f"[{host}]:{port}" if ":" in host else f"{host}:{port}")
        else:
            parts.append(str(gateway))
    return ",".join(parts)


def _option_value(name, value, ctype):
    if name == "gateways":
        value = _gateways(value)
    elif name == "retry_codes" and not isinstance(value, (str, bytes)):
        value = ",".join(str(int(code)) for code in value)
    elif name == "after_drop" and isinstance(value, str):
        try:
            value = AfterDrop[value.upper()]
        except KeyError:
            raise _invalid(f"after_drop must be 'resend' or 'hold', not {value!r}") from None
    elif name == "store_path" and isinstance(value, os.PathLike):
        value = os.fspath(value)
    if ctype is ctypes.c_char_p:
        return _c_string(value, name)
    if ctype is ctypes.c_double:
        return float(value)
    if isinstance(value, float) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    # ctypes stores an int that does not fit its field wrapped around, silently.
    bits = ctypes.sizeof(ctype) * 8
    low, high = (0, 2**bits - 1) if ctype in _UNSIGNED else (-2**(bits - 1), 2**(bits - 1) - 1)
    if not low <= value <= high:
        raise _invalid(f"{name} must be within {low} .. {high}, not {value}")
    return int(value)


_UNSIGNED = (ctypes.c_size_t, ctypes.c_uint16)


class Client:
    """A kqClient: Client(host=..., port=..., user=..., password=..., on_event=callable, ...).

    Every kqc_options field is a keyword of its own name (see OPTION_NAMES);
    those not given keep the library's defaults, and password defaults to the
    environment's KQ_PASSWORD. on_event runs on kqClient's thread with each event
    (kq.State, kq.Outcome, kq.Inbound, kq.Log, kq.Room) and must return quickly.
    """

    def __init__(self, *, on_event=None, loop=None, **options):
        native = _native.load()
        unknown = sorted(set(options) - set(OPTION_NAMES))
        if unknown or "loop" in options:
            raise TypeError(f"unknown option(s) {', '.join(unknown or ['loop'])}; "
                            f"kq.Client takes {', '.join(OPTION_NAMES)}")
        if "password" not in options and "KQ_PASSWORD" in os.environ:
            options["password"] = os.environ["KQ_PASSWORD"]
        c_options = _native.Options.from_buffer_copy(native.option_defaults)
        kinds = dict(_native.Options._fields_)
        for name, value in options.items():
            if value is not None:
                setattr(c_options, name, _option_value(name, value, kinds[name]))
        if loop is not None:
            c_options.loop = loop._use()
        dispatch = _Dispatch(on_event)
        c_options.callback = ctypes.cast(dispatch.trampoline, ctypes.c_void_p).value
        handle = ctypes.c_void_p()
        dispatch.opening_logs = []
        try:
            status = native.kqc_open(ctypes.byref(c_options), ctypes.byref(handle))
        finally:
            logs, dispatch.opening_logs = dispatch.opening_logs, None
        if status != StatusCode.OK:
            text = native.strerror(status)
            raise error_for(status, f"{text}: {'; '.join(logs)}" if logs else text)
        self._native = native
        self._lifetime = _Lifetime(native, handle.value, dispatch, loop)
        self._finalizer = weakref.finalize(self, _Lifetime.release, self._lifetime)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    # ---- submitting -------------------------------------------------------------

    @staticmethod
    def _sms(to, text, originator, type, service_provider, sms):
        if not to:
            raise _invalid("the recipient is required")
        sms.recipient = _c_string(to, "to")
        sms.text = _c_string(text, "text")
        sms.originator = _c_string(originator, "originator")
        sms.message_type = _c_string(type, "type")
        sms.service_provider = _c_string(service_provider, "service_provider")

    def _submit_options(self, priority, ttl, key, each):
        ctypes.pointer(each)[0] = self._native.submit_defaults
        each.priority = _priority(priority)
        if ttl is not None:
            each.ttl_ms = _milliseconds(ttl, "ttl")
        each.key = _c_string(key, "key")

    def submit(self, to, text, *, originator=None, type=None, priority="normal", ttl=None,
               key=None, service_provider=None):
        """Queues one SMS and returns its id (eight letters); raises kq.Full, kq.Closed, ..."""
        sms = _native.Sms()
        each = _native.SubmitOptions()
        self._sms(to, text, originator, type, service_provider, sms)
        self._submit_options(priority, ttl, key, each)
        message_id = _native.MessageId()
        handle = self._lifetime.enter()
        try:
            status = self._native.kqc_submit_ex(handle, ctypes.byref(sms), ctypes.byref(each),
                                                message_id)
        finally:
            self._lifetime.leave()
        _check(self._native, status)
        return message_id.value.decode()

    def submit_many(self, messages):
        """Queues the messages in order (kq.Message, (to, text) or dicts of submit's
        keywords) and returns their ids; on a failure the exception's `ids` holds
        those queued before it."""
        messages = list(messages)
        count = len(messages)
        if count == 0:
            return []
        smss = (_native.Sms * count)()
        each = (_native.SubmitOptions * count)()
        for index, message in enumerate(messages):
            if isinstance(message, tuple):
                message = Message(*message)
            elif isinstance(message, dict):
                message = Message(**message)
            self._sms(message.to, message.text, message.originator, message.type,
                      message.service_provider, smss[index])
            self._submit_options(message.priority, message.ttl, message.key, each[index])
        ids = (_native.MessageId * count)()
        queued = ctypes.c_size_t()
        handle = self._lifetime.enter()
        try:
            status = self._native.kqc_submit_many_ex(handle, smss, each, count, ids,
                                                     ctypes.byref(queued))
        finally:
            self._lifetime.leave()
        got = [ids[index].value.decode() for index in range(queued.value)]
        if status != StatusCode.OK:
            error = error_for(status, self._native.strerror(status))
            error.ids = got
            raise error
        return got

    # ---- state ------------------------------------------------------------------

    def stats(self):
        counts = _native.Stats()
        handle = self._lifetime.enter(closing_allowed=True)
        try:
            status = self._native.kqc_stats_get_sized(handle, ctypes.byref(counts),
                                                      ctypes.sizeof(counts))
        finally:
            self._lifetime.leave()
        _check(self._native, status)
        return Stats(**{name: getattr(counts, name) for name, _ in _native.Stats._fields_})

    def ended(self, message_id):
        """The final outcome the store committed for `message_id` (this run or an earlier
        one) as a kq.Ended, or None when it knows none (always None without a store).
        It may wait for a commit, so not from a callback: kq.InvalidArgument there."""
        if in_callback():
            raise _invalid("ended() may wait for a commit of the thread it runs on: "
                           "not from a callback")
        c_id = _c_string(message_id, "message_id")
        if c_id is None:
            raise _invalid("message_id is required")
        found = []

        def visit(message, _context):
            found.append(copy_ended(message.contents))

        visitor = _native.ENDED_VISITOR(visit)
        handle = self._lifetime.enter()
        try:
            status = self._native.kqc_ended(handle, c_id, visitor, None)
        finally:
            self._lifetime.leave()
        if status == StatusCode.ERR_NOT_FOUND:
            return None
        _check(self._native, status)
        return found[0]

    @property
    def closed(self):
        return self._lifetime.close_begun

    def _drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            counts = self.stats()
            if counts.queued + counts.in_flight + counts.awaiting_report == 0:
                return
            time.sleep(_DRAIN_POLL_SECONDS)

    def close(self, drain=None):
        """Ends the client: with `drain` (seconds) it first waits that long at most for
        every message's final outcome (reports included), then the library drains what
        is not yet written within close_drain_ms. Once it returns no callback runs.

        From inside a callback it only begins the close and returns at once (as
        kqc_close does there); the client is freed on a thread of its own once it
        ended. drain cannot be waited for there.
        """
        if in_callback():
            if drain:
                raise _invalid("close(drain=...) cannot wait inside a callback: "
                               "the outcomes come on the thread it would block")
            self._lifetime.begin_close_deferred()
            return
        if drain and not self._lifetime.close_begun:
            self._drain(drain)
        status = self._lifetime.finish()
        self._finalizer.detach()
        _check(self._native, status)

    def wait_closed(self, timeout=None):
        """After a close begun in a callback: waits until the client has ended."""
        with self._lifetime.condition:
            return self._lifetime.condition.wait_for(lambda: self._lifetime.done, timeout)


class Loop:
    """Threads that several clients share: Client(..., loop=loop). Close it after
    every client on it has closed."""

    def __init__(self, threads=1):
        self._native = _native.load()
        handle = ctypes.c_void_p()
        _check(self._native, self._native.kqc_loop_open(int(threads), ctypes.byref(handle)))
        self._handle = handle.value
        self._finalizer = weakref.finalize(self, self._native.kqc_loop_free, self._handle)

    def _use(self):
        if self._handle is None:
            raise Closed(StatusCode.ERR_CLOSED, "the loop is closed")
        return self._handle

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()

    def close(self):
        """Stops the loop's threads; kq.InvalidArgument while a client still uses it."""
        if self._handle is None:
            return
        if in_callback():
            raise _invalid("a loop cannot be closed from a callback")
        _check(self._native, self._native.kqc_loop_free(self._handle))
        self._finalizer.detach()
        self._handle = None
