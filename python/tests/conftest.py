"""kqSim for the binding's tests: KQ_SIM names the program, KQ_LIBRARY the library."""
import os
import subprocess
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

PASSWORD = "python-secret"
START_SECONDS = 15


class Sim:
    """kqSim on a free port; its log lines (one a PDU) are collected as they come."""

    def __init__(self, *options):
        program = os.environ.get("KQ_SIM")
        if not program or not os.path.exists(program):
            pytest.skip("KQ_SIM does not name kqSim")
        self.process = subprocess.Popen(
            [program, "--host", "127.0.0.1", "--port", "0", *options],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            env=dict(os.environ, KQ_PASSWORD=PASSWORD), text=True)
        first = self.process.stdout.readline()
        if not first.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"kqSim did not start: {first!r}")
        self.port = int(first.rsplit(":", 1)[1])
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def received(self, word):
        """The SMS lines the gateway read that hold `word`."""
        return [line for line in list(self.lines) if "<- sendmessage" in line and word in line]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        reader = getattr(self, "_reader", None)
        if reader is not None:
            reader.join(10)
        self.process.stdout.close()


@pytest.fixture
def sim():
    started = []

    def start(*options):
        started.append(Sim(*options))
        return started[-1]

    yield start
    for one in started:
        one.stop()


def wait_until(condition, seconds=30, what="the condition"):
    """Polls with a generous deadline: a loaded machine may be slow, never wrong."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.01)
    raise AssertionError(f"{what} did not happen within {seconds} s")
