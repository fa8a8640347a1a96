"""The C library, its structs as ctypes declares them, and where it is found."""
import ctypes
import ctypes.util
import os
import sys
import threading

from .errors import Error

LIBRARY_ENV = "KQ_LIBRARY"
if sys.platform == "win32":
    SONAME = "kqClient.dll"
    LINK_NAME = "kqClient"
else:
    SONAME = "libkqClient.so.1"
    LINK_NAME = "kqClient"

# The C names: every pointer and size as the header has it, so the layouts
# below are the header's on every ABI ctypes knows.
c_size = ctypes.c_size_t
c_str = ctypes.c_char_p
c_ptr = ctypes.c_void_p
c_int = ctypes.c_int

CALLBACK = ctypes.CFUNCTYPE(None, c_ptr, c_ptr)


class Field(ctypes.Structure):
    _fields_ = [("key", c_str), ("value", c_ptr), ("value_size", c_size)]


class Event(ctypes.Structure):
    _fields_ = [
        ("type", c_int), ("connection", c_int), ("state", c_int), ("reason", c_str),
        ("retry_in_ms", c_int), ("message_id", c_str), ("outcome", c_int),
        ("status_code", c_str), ("status_message", c_str), ("attempts", c_int),
        ("log_level", c_int), ("fields", ctypes.POINTER(Field)), ("field_count", c_size),
    ]


class Options(ctypes.Structure):
    _fields_ = [
        ("struct_size", c_size), ("host", c_str), ("port", ctypes.c_uint16),
        ("user", c_str), ("password", c_str), ("connections", c_int),
        ("keepalive_ms", c_int), ("reply_timeout_ms", c_int), ("handshake_timeout_ms", c_int),
        ("reconnect_min_ms", c_int), ("reconnect_max_ms", c_int),
        ("login_refusals_to_stop", c_int), ("accept_timeout_ms", c_int),
        ("message_ttl_ms", c_int), ("close_drain_ms", c_int), ("max_queued", c_size),
        ("store_path", c_str), ("store_synchronous_full", c_int),
        ("callback", c_ptr), ("context", c_ptr),
        ("max_attempts", c_int), ("max_awaiting", c_size), ("after_drop", c_int),
        ("gateways", c_str), ("failback_ms", c_int), ("tls", c_int),
        ("tls_ca_file", c_str), ("tls_server_name", c_str), ("tls_cert_file", c_str),
        ("tls_key_file", c_str), ("max_rate", ctypes.c_double), ("max_in_flight", c_int),
        ("retry_codes", c_str), ("retry_min_ms", c_int), ("retry_max_ms", c_int),
        ("loop", c_ptr),
    ]


# The options an application sets; struct_size, callback and context are the
# binding's own.
OPTION_NAMES = tuple(name for name, _ in Options._fields_
                     if name not in ("struct_size", "callback", "context"))


class Sms(ctypes.Structure):
    _fields_ = [("recipient", c_str), ("text", c_str), ("originator", c_str),
                ("message_type", c_str), ("service_provider", c_str)]


class SubmitOptions(ctypes.Structure):
    _fields_ = [("struct_size", c_size), ("priority", c_int), ("ttl_ms", c_int), ("key", c_str)]


class Stats(ctypes.Structure):
    _fields_ = [
        ("queued", c_size), ("in_flight", c_size), ("awaiting_report", c_size),
        ("accepted", ctypes.c_uint64), ("rejected", ctypes.c_uint64),
        ("delivered", ctypes.c_uint64), ("failed", ctypes.c_uint64),
        ("timeouts", ctypes.c_uint64), ("expired", ctypes.c_uint64),
        ("reconnects", ctypes.c_uint64), ("connections_up", c_int),
        ("failovers", ctypes.c_uint64), ("deferred", ctypes.c_uint64), ("rate", ctypes.c_double),
    ]


class EndedMessage(ctypes.Structure):
    _fields_ = [("message_id", c_str), ("outcome", c_int), ("status_code", c_str),
                ("status_message", c_str), ("attempts", c_int), ("ended_at_ms", ctypes.c_int64)]


ENDED_VISITOR = ctypes.CFUNCTYPE(None, ctypes.POINTER(EndedMessage), c_ptr)

MessageId = ctypes.c_char * 9

_PROTOTYPES = {
    "kqc_options_init": (None, [c_ptr]),
    "kqc_submit_options_init": (None, [c_ptr]),
    "kqc_open": (c_int, [ctypes.POINTER(Options), ctypes.POINTER(c_ptr)]),
    "kqc_submit_ex": (c_int, [c_ptr, ctypes.POINTER(Sms), ctypes.POINTER(SubmitOptions), c_ptr]),
    "kqc_submit_many_ex": (c_int, [c_ptr, ctypes.POINTER(Sms), ctypes.POINTER(SubmitOptions),
                                   c_size, c_ptr, ctypes.POINTER(c_size)]),
    "kqc_close": (c_int, [c_ptr]),
    "kqc_free": (None, [c_ptr]),
    "kqc_stats_get_sized": (c_int, [c_ptr, ctypes.POINTER(Stats), c_size]),
    "kqc_ended": (c_int, [c_ptr, c_str, ENDED_VISITOR, c_ptr]),
    "kqc_strerror": (c_str, [c_int]),
    "kqc_version": (c_str, []),
    "kqc_loop_open": (c_int, [c_int, ctypes.POINTER(c_ptr)]),
    "kqc_loop_free": (c_int, [c_ptr]),
}

# Room for any later kqc_options the library may fill in: its init writes
# its own sizeof, which may be larger than ours.
_INIT_BUFFER_BYTES = 4096


class Native:
    """The loaded library with its prototypes and the defaults it fills in."""

    def __init__(self, cdll, path):
        self.cdll = cdll
        self.path = path
        for name, (restype, argtypes) in _PROTOTYPES.items():
            function = getattr(cdll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        self.option_defaults = self._defaults(Options, self.kqc_options_init, "kqc_options")
        self.submit_defaults = self._defaults(SubmitOptions, self.kqc_submit_options_init,
                                              "kqc_submit_options")

    def _defaults(self, struct, init, name):
        # A library built from an older header writes a smaller struct and
        # would not know our later fields; a newer one accepts our size.
        buffer = ctypes.create_string_buffer(_INIT_BUFFER_BYTES)
        init(buffer)
        size = c_size.from_buffer(buffer).value
        if size < ctypes.sizeof(struct):
            raise Error(0, f"{self.path}: its {name} is {size} bytes, this binding's "
                           f"{ctypes.sizeof(struct)}: the library is older than the binding")
        defaults = struct.from_buffer_copy(buffer.raw[:ctypes.sizeof(struct)])
        defaults.struct_size = ctypes.sizeof(struct)
        return defaults

    def strerror(self, status):
        text = self.kqc_strerror(status)
        return text.decode("utf-8", "replace") if text else f"status {status}"


_native = None
_native_lock = threading.Lock()


def candidates():
    """Where the library is looked for, in order: (what to load, where it came from)."""
    path = os.environ.get(LIBRARY_ENV)
    if path:
        # An explicit choice: never silently replaced by another copy.
        return [(path, f"{LIBRARY_ENV}={path}")]
    found = []
    found.append((SONAME, f"the installed {SONAME}"))
    linked = ctypes.util.find_library(LINK_NAME)
    if linked and linked != SONAME:
        found.append((linked, f"ctypes.util.find_library('{LINK_NAME}') = {linked}"))
    return found


def load():
    """The library, loaded once; Error naming every place tried when it is nowhere."""
    global _native
    with _native_lock:
        if _native is None:
            tried = []
            for name, where in candidates():
                try:
                    cdll = ctypes.CDLL(name)
                except OSError as error:
                    tried.append(f"{where}: {error}")
                    continue
                _native = Native(cdll, name)
                break
            else:
                raise Error(0, "kqClient library not found; tried " + "; ".join(tried))
        return _native
