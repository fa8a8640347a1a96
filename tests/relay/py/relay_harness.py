"""kqSim and kqRelay as child processes on free ports, for the scripts that
drive the relay from outside: the browser test, the Prometheus test and the
status page's figure. Every request goes to 127.0.0.1."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

PASSWORD = "relay-page-test-0815"
ACCOUNT = "shop"


SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these scripts
failures = []
passes = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what)
    (passes if condition else failures).append(what)


def tally():
    """Prints the count of checks and gives the script's exit status."""
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Relay:
    """kqSim, then kqRelay with one account in front of it; a context manager
    that stops both and removes its folder."""

    def __init__(self, bin_dir, http_extra="", start_timeout=30):
        self.procs = []
        try:
            self._start(bin_dir, http_extra, start_timeout)
        except BaseException:
            self.close()
            raise

    def _start(self, bin_dir, http_extra, start_timeout):
        self.bin_dir = bin_dir
        self.dir = tempfile.mkdtemp(prefix="kq-relay-py-")
        self.port = None
        env = dict(os.environ, KQ_PASSWORD=PASSWORD, KQ_PASSWORD_SHOP=PASSWORD)
        self.env = env
        self.sim_log = open(os.path.join(self.dir, "sim.log"), "w+")
        sim = subprocess.Popen([os.path.join(bin_dir, "kqSim"), "--port", "0", "--user", ACCOUNT, "--quiet",
                                "--report-delay-ms", "20"], stdout=self.sim_log, stderr=subprocess.STDOUT, env=env)
        self.procs.append(sim)
        sim_port = self._wait_for(self.sim_log, r"listening on [^:\s]+:(\d+)", start_timeout, sim)
        self.config = os.path.join(self.dir, "relay.toml")
        with open(self.config, "w") as out:
            out.write(f'data_dir = "{self.dir}/data"\n\n[http]\nlisten = ["127.0.0.1:0"]\n{http_extra}\n'
                      f'[[account]]\nname = "{ACCOUNT}"\ngateways = ["127.0.0.1:{sim_port}"]\nuser = "{ACCOUNT}"\n'
                      f'password_env = "KQ_PASSWORD_SHOP"\n')
        made = subprocess.run([self.binary("kqRelay"), "token", "add", "page-test", "--scope", "send,read",
                               "--config", self.config], capture_output=True, text=True, env=env, timeout=30)
        if made.returncode != 0:
            raise RuntimeError("token add failed: " + made.stderr)
        self.token = made.stdout.strip()
        self.relay_log = open(os.path.join(self.dir, "relay.log"), "w+")
        relay = subprocess.Popen([self.binary("kqRelay"), "--config", self.config], stdout=self.relay_log,
                                 stderr=subprocess.STDOUT, env=env)
        self.procs.append(relay)
        self.port = int(self._wait_for(self.relay_log, r"http: listening on 127\.0\.0\.1:(\d+)", start_timeout, relay))
        self.base = f"http://127.0.0.1:{self.port}"

    def binary(self, name):
        return os.path.join(self.bin_dir, name)

    @staticmethod
    def _wait_for(log, pattern, timeout, proc):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            log.seek(0)
            found = re.search(pattern, log.read())
            if found:
                return found.group(1)
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        log.seek(0)
        raise RuntimeError(f"no '{pattern}' within {timeout} s:\n{log.read()}")

    def log(self):
        self.relay_log.seek(0)
        return self.relay_log.read()

    def request(self, path, body=None, token=None, timeout=20):
        """(status, headers, body bytes) of one request."""
        headers = {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        if token:
            headers["Authorization"] = "Bearer " + token
        request = urllib.request.Request(self.base + path, data=data, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as answer:
            return answer.code, answer.headers, answer.read()

    def send(self, count, to_prefix="+49151000"):
        """Submits `count` messages in one batch; their ids."""
        messages = [{"to": f"{to_prefix}{i:05d}", "text": f"page test {i}"} for i in range(count)]
        status, _, body = self.request("/v1/messages", {"messages": messages}, self.token)
        if status != 202:
            raise RuntimeError(f"submit answered {status}: {body!r}")
        return [m["id"] for m in json.loads(body)["messages"]]

    def wait_delivered(self, count, timeout=60):
        """Until /status.json counts `count` delivered for the account."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status = json.loads(self.request("/status.json")[2])
            for account in status["accounts"]:
                outcomes = {o["status"]: o["count"] for o in account["outcomes"]}
                if outcomes.get("delivered", 0) >= count:
                    return status
            time.sleep(0.1)
        raise RuntimeError(f"{count} messages were not delivered within {timeout} s:\n{self.log()}")

    def close(self):
        """Stops the relay, then kqSim; the relay's exit status (a crash at
        the stop, or a sanitizer's report, is not 0)."""
        statuses = []
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=40)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            statuses.append(proc.returncode)
        log = self.log() if len(statuses) == 2 and statuses[0] != 0 else ""
        for name in ("sim_log", "relay_log"):
            if hasattr(self, name):
                getattr(self, name).close()
        if hasattr(self, "dir"):
            shutil.rmtree(self.dir, ignore_errors=True)
        self.procs = []
        return statuses[0] if len(statuses) == 2 else None, log

    def __enter__(self):
        return self

    def __exit__(self, kind, *_):
        status, log = self.close()
        if kind is None and status is not None and status != 0:
            raise RuntimeError(f"kqRelay ended with status {status} at SIGTERM:\n{log[-4000:]}")


class Browser:
    """Headless Chromium through chromedriver (Debian's), with a temporary
    profile; the performance log records every request the page makes."""

    def __init__(self, width=1280, height=900):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="kq-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                         "--no-first-run", "--disable-background-networking", "--disable-component-update",
                         "--disable-sync", "--disable-default-apps", "--hide-scrollbars",
                         f"--user-data-dir={self.profile}", f"--window-size={width},{height}"):
            options.add_argument(argument)
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        service = Service(executable_path=shutil.which("chromedriver"))
        self.driver = webdriver.Chrome(service=service, options=options)

    def requests(self):
        """(URL, the document that asked for it) of every request the browser
        sent since the last call."""
        sent = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message.get("method") == "Network.requestWillBeSent":
                params = message["params"]
                sent.append((params["request"]["url"], params.get("documentURL", "")))
        return sent

    def console(self):
        return [entry["message"] for entry in self.driver.get_log("browser")]

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def browser_available():
    """None when Chromium, its driver and selenium are there, else what is missing."""
    missing = [tool for tool in ("chromium", "chromedriver") if not shutil.which(tool)]
    try:
        import selenium  # noqa: F401
    except ImportError:
        missing.append("python3-selenium")
    return ", ".join(missing) if missing else None
