"""kq.Client against kqSim: outcomes, inbound, keys, a full outbox, callbacks."""
import gc
import logging
import os
import subprocess
import sys
import threading
import time

import pytest

import kq
from conftest import PASSWORD, wait_until


class Recorder:
    """Every event, in the order kqClient passed it on."""

    def __init__(self):
        self.events = []
        self.lock = threading.Lock()

    def __call__(self, event):
        with self.lock:
            self.events.append(event)

    def of(self, kind):
        with self.lock:
            return [event for event in self.events if isinstance(event, kind)]

    def outcomes(self, message_id):
        return [event.outcome for event in self.of(kq.Outcome) if event.message_id == message_id]

    def finals(self):
        return [event for event in self.of(kq.Outcome) if event.final]


def client_of(sim, recorder, **options):
    return kq.Client(port=sim.port, user="admin", password=PASSWORD, on_event=recorder, **options)


@pytest.mark.parametrize("recipient, expected", [
    ("0011111", [kq.MessageOutcome.ACCEPTED, kq.MessageOutcome.DELIVERED]),
    ("7711111", [kq.MessageOutcome.ACCEPTED, kq.MessageOutcome.FAILED]),
    ("9911111", [kq.MessageOutcome.REJECTED]),
])
def test_a_message_gets_its_outcomes_and_one_final(sim, recipient, expected):
    gateway = sim("--reject-prefix", "99", "--fail-prefix", "77")
    recorder = Recorder()
    with client_of(gateway, recorder) as client:
        message_id = client.submit(recipient, "Grüße & more")
        assert len(message_id) == 8 and message_id.isalpha() and message_id.isupper()
        wait_until(lambda: recorder.finals(), what="a final outcome")
        # A final outcome is the last: nothing more may follow it.
        time.sleep(0.2)
    assert recorder.outcomes(message_id) == expected
    final = recorder.finals()[0]
    assert final.message_id == message_id and final.attempts == 1
    assert final.fields["messageid"] == message_id
    # The text reached the gateway whole, encoded.
    assert gateway.received(message_id) and r"Gr\xC3\xBC\xC3\x9Fe & more" in gateway.received(message_id)[0]
    states = [event.state for event in recorder.of(kq.State)]
    assert states[0] == kq.ConnectionState.CONNECTING and states[-1] == kq.ConnectionState.CLOSED


def test_inbound_sms_arrive_decoded(sim):
    gateway = sim("--inbound-every-ms", "50")
    recorder = Recorder()
    with client_of(gateway, recorder):
        wait_until(lambda: len(recorder.of(kq.Inbound)) >= 2, what="two inbound SMS")
    inbound = recorder.of(kq.Inbound)[0]
    assert inbound.fields["action"] == "messagereceived"
    assert inbound.text == "Hallo Jürgen & Co"
    assert inbound.raw_fields["messagedata"] == "Hallo Jürgen & Co".encode()
    assert inbound.originator.startswith("+")


def test_a_key_given_twice_sends_once(sim):
    gateway = sim()
    recorder = Recorder()
    with client_of(gateway, recorder) as client:
        first = client.submit("0011111", "once only", key="order-4711")
        again = client.submit("0011111", "once only", key="order-4711")
        many = client.submit_many([kq.Message("0011111", "once only", key="order-4711"),
                                   ("0022222", "another")])
        wait_until(lambda: len(recorder.finals()) == 2, what="two final outcomes")
        time.sleep(0.2)
    assert again == first and many[0] == first and many[1] != first
    assert len(gateway.received(first)) == 1
    assert sorted(event.message_id for event in recorder.finals()) == sorted([first, many[1]])


def test_a_full_outbox_raises_full_then_room_comes(sim):
    # Acceptances come slowly, so the outbox stays full for a while.
    gateway = sim("--accept-delay-ms", "100")
    recorder = Recorder()
    with client_of(gateway, recorder, max_queued=4) as client:
        with pytest.raises(kq.Full) as full:
            client.submit_many([("0011111", f"bulk {n}") for n in range(6)])
        assert len(full.value.ids) == 4
        assert full.value.status == kq.StatusCode.ERR_FULL and str(full.value)
        with pytest.raises(kq.Full):
            client.submit("0011111", "one more")
        wait_until(lambda: recorder.of(kq.Room), what="the Room event")
        later = client.submit("0011111", "after room")
        wait_until(lambda: len(recorder.finals()) == 5, what="five final outcomes")
    assert later in {event.message_id for event in recorder.finals()}
    # Each text of the batch reached the gateway as it was given.
    for n, message_id in enumerate(full.value.ids):
        assert f'messagedata="bulk {n}"' in gateway.received(message_id)[0]
    assert len(recorder.of(kq.Room)) == 1


def test_close_from_a_callback_begins_it_and_nothing_follows(sim):
    gateway = sim()
    recorder = Recorder()
    inside = {}
    holder = {}

    def on_event(event):
        recorder(event)
        if isinstance(event, kq.Outcome) and event.outcome == kq.MessageOutcome.ACCEPTED:
            client = holder["client"]
            try:
                client.close(drain=5)
            except kq.InvalidArgument as error:
                inside["drain"] = error
            client.close()
            inside["returned"] = True
            try:
                client.submit("0011111", "too late")
            except kq.Closed as error:
                inside["submit"] = error

    client = client_of(gateway, on_event)
    holder["client"] = client
    client.submit("0011111", "close on its acceptance")
    # The close runs to its end without anyone outside calling close.
    assert client.wait_closed(timeout=30)
    assert inside["returned"] and isinstance(inside["submit"], kq.Closed)
    assert isinstance(inside["drain"], kq.InvalidArgument)
    states = [event.state for event in recorder.of(kq.State)]
    assert states[-1] == kq.ConnectionState.CLOSED
    count = len(recorder.events)
    client.close()   # waits for nothing more, raises nothing
    time.sleep(0.3)
    assert len(recorder.events) == count
    with pytest.raises(kq.Closed):
        client.submit("0011111", "after close")


def test_a_callback_that_raises_is_logged_and_the_client_goes_on(sim, caplog):
    gateway = sim()
    recorder = Recorder()

    def on_event(event):
        recorder(event)
        if isinstance(event, kq.Outcome):
            raise RuntimeError(f"handler broke on {event.message_id}")

    caplog.set_level(logging.ERROR, logger="kq")
    with client_of(gateway, on_event) as client:
        first = client.submit("0011111", "first")
        second = client.submit("0011111", "second")
        wait_until(lambda: len(recorder.finals()) == 2, what="both final outcomes")
    assert recorder.outcomes(second) == [kq.MessageOutcome.ACCEPTED, kq.MessageOutcome.DELIVERED]
    logged = [record for record in caplog.records if record.name == "kq"]
    assert len(logged) == 4
    assert f"handler broke on {first}" in str(logged[0].exc_info[1])


@pytest.mark.parametrize("call, error, word", [
    (lambda c: c.submit("0011111", "cut\0short"), kq.InvalidArgument, "NUL"),
    (lambda c: c.submit("", "no recipient"), kq.InvalidArgument, "recipient"),
    (lambda c: c.submit("0011111", "x", type="SMS&TEXT"), kq.InvalidArgument, ""),
    (lambda c: c.submit("0011111", "x", key="k" * 65), kq.InvalidArgument, ""),
    (lambda c: c.submit("0011111", "x", priority="urgent"), kq.InvalidArgument, "priority"),
    (lambda c: c.submit("0011111", "x", priority=7), kq.InvalidArgument, "priority"),
    (lambda c: c.submit("0011111", "x", ttl=0), kq.InvalidArgument, "ttl"),
])
def test_bad_submits_raise_and_queue_nothing(sim, call, error, word):
    gateway = sim()
    with client_of(gateway, Recorder()) as client:
        with pytest.raises(error) as raised:
            call(client)
        assert word in str(raised.value) and str(raised.value)
        assert client.stats().queued == 0
    assert not gateway.received("sendmessage")


@pytest.mark.parametrize("options, error", [
    ({"port": 0}, kq.InvalidArgument),
    ({"connections": 0}, kq.InvalidArgument),
    ({"keepalive_ms": 10}, kq.InvalidArgument),
    ({"retry_codes": "88,x"}, kq.InvalidArgument),
    # ctypes would wrap these into another value without a word.
    ({"port": 65536 + 9}, kq.InvalidArgument),
    ({"max_queued": -1}, kq.InvalidArgument),
    ({"accept_timeout_ms": 2**32 + 30000}, kq.InvalidArgument),
    ({"no_such_option": 1}, TypeError),
    ({"connections": 1.5}, TypeError),
])
def test_bad_options_raise_at_open(options, error):
    settings = {"port": 9, "user": "admin", "password": "x", **options}
    with pytest.raises(error):
        kq.Client(**settings)


def test_a_foreign_store_file_raises_store_error_with_the_librarys_word(tmp_path):
    path = tmp_path / "not-a-store"
    path.write_bytes(b"just text, no SQLite")
    logs = []
    with pytest.raises(kq.StoreError) as raised:
        kq.Client(port=9, user="admin", password="x", store_path=path, on_event=logs.append)
    assert str(path) in str(raised.value)
    assert path.read_bytes() == b"just text, no SQLite"


def test_every_option_reaches_the_c_struct(sim):
    gateway = sim()
    with client_of(gateway, Recorder(), connections=3, gateways=[("127.0.0.1", gateway.port)],
                   max_rate=250.0, retry_codes=[88, 89], after_drop="hold") as client:
        wait_until(lambda: client.stats().connections_up == 3, what="three connections up")
        assert client.stats().rate == 250.0


def test_clients_share_a_loop_that_closes_after_them(sim):
    gateway = sim()
    recorders = [Recorder(), Recorder()]
    with kq.Loop(2) as loop:
        clients = [client_of(gateway, recorder, loop=loop) for recorder in recorders]
        ids = [client.submit("0011111", f"shared {n}") for n, client in enumerate(clients)]
        for recorder in recorders:
            wait_until(lambda: recorder.finals(), what="a final outcome on the shared loop")
        with pytest.raises(kq.InvalidArgument):
            loop.close()
        for client in clients:
            client.close()
    assert [r.finals()[0].message_id for r in recorders] == ids


def test_a_client_dropped_unclosed_is_closed_by_its_finalizer(sim):
    gateway = sim("--report-delay-ms", "200")
    recorder = Recorder()
    client = client_of(gateway, recorder)
    client.submit("0011111", "dropped")
    wait_until(lambda: recorder.of(kq.Outcome), what="the acceptance")
    del client
    gc.collect()
    # Closed and freed: the trampoline is gone, so no callback may come now.
    closed = [e for e in recorder.of(kq.State) if e.state == kq.ConnectionState.CLOSED]
    assert closed
    count = len(recorder.events)
    time.sleep(0.4)
    assert len(recorder.events) == count


LAYOUT_PROGRAM = r"""
#include <stddef.h>
#include <stdio.h>
#include "kqClient.h"
#define FIELD(type, field) printf(#type " " #field " %zu\n", offsetof(type, field));
#define SIZE(type) printf(#type " sizeof %zu\n", sizeof(type));
int main(void) {
BODY
    return 0;
}
"""


def test_the_ctypes_structs_match_the_header(tmp_path):
    from kq import _native
    header_dir = os.environ.get("KQ_HEADER_DIR")
    compiler = os.environ.get("CC", "cc")
    if not header_dir:
        pytest.skip("KQ_HEADER_DIR does not name client/")
    structs = {"kqc_options": _native.Options, "kqc_event": _native.Event,
               "kqc_stats": _native.Stats, "kqc_sms": _native.Sms,
               "kqc_submit_options": _native.SubmitOptions, "kqc_field": _native.Field,
               "kqc_ended_message": _native.EndedMessage}
    body = []
    expected = []
    for name, struct in structs.items():
        body.append(f"    SIZE({name})")
        expected.append(f"{name} sizeof {__import__('ctypes').sizeof(struct)}")
        for field, _ in struct._fields_:
            body.append(f"    FIELD({name}, {field})")
            expected.append(f"{name} {field} {getattr(struct, field).offset}")
    source = tmp_path / "layout.c"
    source.write_text(LAYOUT_PROGRAM.replace("BODY", "\n".join(body)))
    program = tmp_path / "layout"
    try:
        subprocess.run([compiler, "-I", header_dir, "-o", str(program), str(source)], check=True)
    except (OSError, subprocess.CalledProcessError) as error:
        pytest.skip(f"no C compiler to read the header with: {error}")
    printed = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    assert printed.splitlines() == expected


def run_python(code, **env):
    environment = {key: value for key, value in os.environ.items()
                   if key not in ("KQ_LIBRARY", "LD_LIBRARY_PATH")}
    environment.update(env)
    environment["PYTHONPATH"] = os.path.join(os.path.dirname(__file__), "..")
    return subprocess.run([sys.executable, "-c", code], env=environment,
                          capture_output=True, text=True)


def test_the_library_not_found_names_every_place_tried(tmp_path):
    missing = str(tmp_path / "libkqClient.so.1")
    ran = run_python("import kq; kq.version()", KQ_LIBRARY=missing)
    assert ran.returncode != 0
    assert f"KQ_LIBRARY={missing}" in ran.stderr and "kq.errors.Error" in ran.stderr
    ran = run_python("import kq; print(kq.version())")
    if ran.returncode == 0:
        pytest.skip("an installed libkqClient.so.1 was found: the search cannot miss")
    assert "the installed libkqClient.so.1" in ran.stderr


def test_submits_racing_a_close_each_end_once_or_raise_closed(sim):
    gateway = sim("--report-delay-ms", "0")
    recorder = Recorder()
    client = client_of(gateway, recorder, connections=2, close_drain_ms=200)
    submitted = [[] for _ in range(4)]
    unexpected = []

    def produce(ids):
        try:
            while True:
                ids.append(client.submit("0011111", "racing"))
        except kq.Closed:
            pass
        except Exception as error:   # anything but Closed is a fault
            unexpected.append(error)

    threads = [threading.Thread(target=produce, args=(ids,)) for ids in submitted]
    for thread in threads:
        thread.start()
    wait_until(lambda: sum(map(len, submitted)) >= 200, what="200 submits")
    client.close()
    for thread in threads:
        thread.join(30)
    assert not unexpected
    ids = [message_id for ids in submitted for message_id in ids]
    finals = {}
    for event in recorder.finals():
        finals[event.message_id] = finals.get(event.message_id, 0) + 1
    # Written or not when the close ended, every message has its one final
    # outcome (UNSENT for those never written), or TIMEOUT at close.
    timed_out = {e.message_id for e in recorder.of(kq.Outcome)
                 if e.outcome == kq.MessageOutcome.TIMEOUT}
    accepted = {e.message_id for e in recorder.of(kq.Outcome)
                if e.outcome == kq.MessageOutcome.ACCEPTED}
    assert all(count == 1 for count in finals.values())
    assert set(ids) == set(finals) | timed_out | (accepted - set(finals))


def test_ended_gives_the_stored_final_outcome_and_none_for_an_unknown_id(sim, tmp_path):
    gateway = sim()
    recorder = Recorder()
    with client_of(gateway, recorder, store_path=tmp_path / "outbox.db") as client:
        before = time.time()
        message_id = client.submit("0011111", "ended?")
        wait_until(lambda: recorder.finals(), what="a final outcome")
        ended = client.ended(message_id)
        assert ended.message_id == message_id
        assert ended.outcome == kq.MessageOutcome.DELIVERED and ended.attempts == 1
        assert before - 5 <= ended.ended_at_ms / 1000 <= time.time() + 5
        assert client.ended("ZZZZZZZZ") is None
        with pytest.raises(kq.InvalidArgument):
            client.ended("AB\0CD")
    # The store keeps it for the next run.
    with client_of(gateway, Recorder(), store_path=tmp_path / "outbox.db") as client:
        assert client.ended(message_id).outcome == kq.MessageOutcome.DELIVERED


def test_ended_without_a_store_is_none_and_refused_in_a_callback(sim):
    gateway = sim()
    raised = []
    holder = []

    def on_event(event):
        if isinstance(event, kq.Outcome) and event.final and holder:
            try:
                holder[0].ended(event.message_id)
            except kq.Error as error:
                raised.append(error)

    with client_of(gateway, on_event) as client:
        holder.append(client)
        message_id = client.submit("0011111", "no store")
        wait_until(lambda: raised, what="ended() from a callback")
        assert client.ended(message_id) is None
    assert isinstance(raised[0], kq.InvalidArgument)
