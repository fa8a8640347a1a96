#!/usr/bin/python3
"""The Python binding's figures: kq.Client.submit calls per second, and kq.aio's
end-to-end batch (every message to its final outcome) against kqSim, beside the
pacing floor of messages / (connections x 100 per s)."""
import argparse
import asyncio
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
PASSWORD = "bench-secret"
PDUS_PER_SECOND = 100     # a connection's 10 ms between two PDUs


def arguments():
    parser = argparse.ArgumentParser(
        prog="python_bench.py",
        usage="python_bench.py [--build DIR] [--runs N] [--submits N] [--messages N] "
              "[--connections N]",
        description=__doc__)
    parser.add_argument("--build", metavar="DIR", default=os.path.join(HERE, "..", "build"),
                        help="the build tree with bin/kqSim and bin/libkqClient.so.1 (../build)")
    parser.add_argument("--runs", metavar="N", type=int, default=3, help="runs of each figure (3)")
    parser.add_argument("--submits", metavar="N", type=int, default=100000,
                        help="submit calls timed per run (100000)")
    parser.add_argument("--messages", metavar="N", type=int, default=1000,
                        help="messages of the asyncio batch (1000)")
    parser.add_argument("--connections", metavar="N", type=int, default=10,
                        help="the batch client's connections (10)")
    return parser.parse_args()


def start_sim(build):
    process = subprocess.Popen(
        [os.path.join(build, "bin", "kqSim"), "--host", "127.0.0.1", "--port", "0", "--quiet",
         "--report-delay-ms", "0"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
        env=dict(os.environ, KQ_PASSWORD=PASSWORD), text=True)
    first = process.stdout.readline()
    if not first.startswith("listening on "):
        process.kill()
        sys.exit(f"kqSim did not start: {first!r}")
    return process, int(first.rsplit(":", 1)[1])


def unused_port():
    # Nothing listens there: the client only queues, so the submit alone is timed.
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


SUBMIT_MANY_BATCH = 1000


def submit_rates(kq, count):
    """submit calls a second, and messages a second through submit_many."""
    with kq.Client(port=unused_port(), user="admin", password=PASSWORD,
                   max_queued=2 * count + 1, close_drain_ms=0) as client:
        started = time.perf_counter()
        for _ in range(count):
            client.submit("0011111", "a benchmark message")
        one = count / (time.perf_counter() - started)
        batch = [("0011111", "a benchmark message")] * SUBMIT_MANY_BATCH
        started = time.perf_counter()
        for _ in range(count // SUBMIT_MANY_BATCH):
            client.submit_many(batch)
        many = count // SUBMIT_MANY_BATCH * SUBMIT_MANY_BATCH / (time.perf_counter() - started)
    return one, many


async def batch(kq, port, messages, connections):
    async with kq.aio.Client(port=port, user="admin", password=PASSWORD,
                             connections=connections) as client:
        while client.stats().connections_up < connections:
            await asyncio.sleep(0.01)
        started = time.perf_counter()
        outcomes = await asyncio.gather(*(client.send("0011111", f"batch {n}")
                                          for n in range(messages)))
        seconds = time.perf_counter() - started
    delivered = sum(outcome.outcome == kq.MessageOutcome.DELIVERED for outcome in outcomes)
    if delivered != messages:
        sys.exit(f"only {delivered} of {messages} delivered")
    return seconds


def main():
    options = arguments()
    build = os.path.abspath(options.build)
    os.environ.setdefault("KQ_LIBRARY", os.path.join(build, "bin", "libkqClient.so.1"))
    import kq
    print(f"kq {kq.version()}, Python {sys.version.split()[0]}")
    for run in range(1, options.runs + 1):
        one, many = submit_rates(kq, options.submits)
        print(f"run {run}: submit {one:,.0f} calls/s ({options.submits} calls, one thread); "
              f"submit_many {many:,.0f} messages/s ({SUBMIT_MANY_BATCH} a call)")
    floor = options.messages / (options.connections * PDUS_PER_SECOND)
    sim, port = start_sim(build)
    try:
        for run in range(1, options.runs + 1):
            seconds = asyncio.run(batch(kq, port, options.messages, options.connections))
            print(f"run {run}: aio batch of {options.messages} to final outcome over "
                  f"{options.connections} connections: {seconds:.2f} s, "
                  f"{options.messages / seconds:,.0f} messages/s; pacing floor {floor:.2f} s "
                  f"({seconds / floor:.2f}x; each SMS takes 3 PDUs with its report: "
                  f"{3 * floor:.2f} s)")
    finally:
        sim.terminate()
        sim.wait()


if __name__ == "__main__":
    main()
