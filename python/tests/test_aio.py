"""kq.aio.Client against kqSim: sends awaited to their final outcome."""
import asyncio
import threading

import pytest

import kq
import kq.aio
from conftest import PASSWORD


def run(coroutine, seconds=120):
    return asyncio.run(asyncio.wait_for(coroutine, seconds))


def test_a_thousand_sends_each_end_in_their_final_outcome(sim):
    gateway = sim("--report-delay-ms", "0")
    seen_on = set()

    async def main():
        loop_thread = threading.get_ident()

        def on_event(event):
            seen_on.add(threading.get_ident() == loop_thread)

        async with kq.aio.Client(port=gateway.port, user="admin", password=PASSWORD,
                                 connections=10, on_event=on_event) as client:
            return await asyncio.gather(*(client.send("0011111", f"batch {n}")
                                          for n in range(1000)))

    outcomes = run(main())
    assert len({outcome.message_id for outcome in outcomes}) == 1000
    assert {outcome.outcome for outcome in outcomes} == {kq.MessageOutcome.DELIVERED}
    # Every event reached the handler on the asyncio loop's thread, none on kqClient's.
    assert seen_on == {True}


def test_send_raises_when_the_submit_fails_and_room_wakes_the_producer(sim):
    gateway = sim("--accept-delay-ms", "100")

    async def main():
        async with kq.aio.Client(port=gateway.port, user="admin", password=PASSWORD,
                                 max_queued=2) as client:
            sends = [asyncio.ensure_future(client.send("0011111", f"n {n}")) for n in range(2)]
            await asyncio.sleep(0)   # both submitted
            with pytest.raises(kq.Full):
                await client.send("0011111", "over")
            await client.room()
            sends.append(asyncio.ensure_future(client.send("0011111", "after room")))
            with pytest.raises(kq.InvalidArgument):
                await client.send("", "no recipient")
            return await asyncio.gather(*sends)

    outcomes = run(main())
    assert [outcome.outcome for outcome in outcomes] == [kq.MessageOutcome.DELIVERED] * 3


def test_two_sends_of_one_key_share_one_message(sim):
    gateway = sim()

    async def main():
        async with kq.aio.Client(port=gateway.port, user="admin", password=PASSWORD) as client:
            first, second = await asyncio.gather(client.send("0011111", "keyed", key="k-1"),
                                                 client.send("0011111", "keyed", key="k-1"))
            # Its message ended already: the same final outcome, at once.
            third = await client.send("0011111", "keyed", key="k-1")
            return first, second, third

    first, second, third = run(main())
    assert first.message_id == second.message_id == third.message_id
    assert first.outcome == third.outcome == kq.MessageOutcome.DELIVERED
    assert len(gateway.received(first.message_id)) == 1


def test_a_send_open_at_close_gives_its_latest_outcome(sim):
    # No reports: the message stays ACCEPTED, never final.
    gateway = sim("--report-delay-ms", "-1")

    async def main():
        client = kq.aio.Client(port=gateway.port, user="admin", password=PASSWORD)
        sending = asyncio.ensure_future(client.send("0011111", "no report"))
        while client.stats().accepted == 0:
            await asyncio.sleep(0.01)
        await client.close()
        return await sending

    outcome = run(main())
    assert outcome.outcome == kq.MessageOutcome.ACCEPTED and not outcome.final


def test_sends_with_a_store_submit_off_the_loop_and_end(sim, tmp_path):
    gateway = sim("--report-delay-ms", "0")

    async def main():
        async with kq.aio.Client(port=gateway.port, user="admin", password=PASSWORD,
                                 connections=4, store_path=tmp_path / "outbox.db") as client:
            sent = await asyncio.gather(*(client.send("0011111", f"stored {n}", key=f"s-{n}")
                                          for n in range(40)))
            # ended() waits for the store off the loop, as submit does.
            ended = await client.ended(sent[0].message_id)
            assert ended.outcome == kq.MessageOutcome.DELIVERED
            assert ended.message_id == sent[0].message_id
            return sent

    outcomes = run(main())
    assert {outcome.outcome for outcome in outcomes} == {kq.MessageOutcome.DELIVERED}
    assert len({outcome.message_id for outcome in outcomes}) == 40
