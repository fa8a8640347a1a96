#!/usr/bin/env python3
"""A real Prometheus scrapes kqRelay's /metrics every second: after traffic
through kqSim its query API returns kq_messages_total for the account, and
the target is up with no scrape error. promtool checks the alert rules of
examples/kqrelay-alerts.yml, that docs/kqrelay.md shows them as they are,
and that they fire when they should. Exit 77 (skipped) without Prometheus.

Usage: prometheus_scrape.py BIN_DIR SOURCE_DIR"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_harness  # noqa: E402

from relay_harness import SKIPPED, check, failures, tally  # noqa: E402


def query(port, expression):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": expression})
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.load(answer)["data"]["result"]


def wait_for(function, timeout):
    """function()'s value once it is truthy, else None at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            value = function()
            if value:
                return value
        except OSError:
            pass  # not listening yet
        time.sleep(0.2)
    return None


# The rules fire as the docs say: an account down for 2 minutes, a backlog
# above 100 that grows (a large but steady one does not).
RULE_TESTS = """rule_files: [{rules}]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'kq_connections_up{{account="shop"}}'
        values: '1 0 0 0 0 0'
      - series: 'kq_connections_up{{account="other"}}'
        values: '1 1 1 1 1 1'
      - series: 'kq_webhook_backlog{{url="https://a.example/hook"}}'
        values: '50+20x20'
      - series: 'kq_webhook_backlog{{url="https://b.example/hook"}}'
        values: '500x20'
    alert_rule_test:
      - eval_time: 2m
        alertname: KqRelayAccountDown
        exp_alerts: []
      - eval_time: 3m
        alertname: KqRelayAccountDown
        exp_alerts:
          - exp_labels: {{severity: critical, account: shop}}
            exp_annotations:
              summary: "kqRelay account shop has no connection up"
      - eval_time: 7m
        alertname: KqRelayWebhookBacklogGrowing
        exp_alerts: []
      - eval_time: 9m
        alertname: KqRelayWebhookBacklogGrowing
        exp_alerts:
          - exp_labels: {{severity: warning, url: "https://a.example/hook"}}
            exp_annotations:
              summary: "kqRelay webhook https://a.example/hook falls behind: over 100 events wait, more each minute"
"""


def check_rules(source_dir, work):
    rules = os.path.join(source_dir, "examples", "kqrelay-alerts.yml")
    with open(rules) as text, open(os.path.join(source_dir, "docs", "kqrelay.md")) as docs:
        check(text.read() in docs.read(), "docs/kqrelay.md shows examples/kqrelay-alerts.yml as it is")
    if not shutil.which("promtool"):
        print("SKIPPED (part): promtool is missing, the rules are not checked")
        return
    checked = subprocess.run(["promtool", "check", "rules", rules], capture_output=True, text=True, timeout=60)
    check(checked.returncode == 0, "promtool check rules: " + (checked.stdout + checked.stderr).strip())
    tests = os.path.join(work, "alerts_test.yml")
    with open(tests, "w") as out:
        out.write(RULE_TESTS.format(rules=json.dumps(rules)))
    tested = subprocess.run(["promtool", "test", "rules", tests], capture_output=True, text=True, timeout=60)
    check(tested.returncode == 0, "promtool test rules: the alerts fire when they should: " +
          (tested.stdout + tested.stderr).strip()[-1500:])


def main():
    bin_dir, source_dir = sys.argv[1], sys.argv[2]
    prometheus = shutil.which("prometheus")
    if not prometheus:
        print("SKIPPED: the scrape test needs Prometheus (Debian's prometheus; scripts/setup.sh test installs it)")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="kq-prometheus-")
    server = None
    try:
        check_rules(source_dir, work)
        with relay_harness.Relay(bin_dir) as relay:
            relay.send(5)
            relay.wait_delivered(5)
            if shutil.which("promtool"):
                metrics = relay.request("/metrics")[2]
                linted = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True,
                                        timeout=60)
                check(linted.returncode == 0 and not linted.stdout.strip(),
                      "promtool check metrics finds nothing in /metrics: " + (linted.stdout + linted.stderr).decode())
            port = relay_harness.free_port()
            config = os.path.join(work, "prometheus.yml")
            with open(config, "w") as out:
                out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\nscrape_configs:\n"
                          f"  - job_name: kqrelay\n    static_configs:\n      - targets: ['127.0.0.1:{relay.port}']\n")
            log = open(os.path.join(work, "prometheus.log"), "w+")
            started = time.monotonic()
            server = subprocess.Popen([prometheus, "--config.file=" + config, "--storage.tsdb.path=" + work + "/tsdb",
                                       f"--web.listen-address=127.0.0.1:{port}"],
                                      stdout=log, stderr=subprocess.STDOUT, cwd=work)

            def delivered():
                for sample in query(port, "kq_messages_total"):
                    labels = sample["metric"]
                    if labels.get("account") == "shop" and labels.get("status") == "delivered":
                        return sample
                return None
            sample = wait_for(delivered, 60)
            check(sample is not None and sample["value"][1] == "5",
                  f"kq_messages_total{{account=\"shop\",status=\"delivered\"}} is 5: {sample}")
            print(f"first answer after {time.monotonic() - started:.1f} s")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/v1/targets", timeout=10) as answer:
                targets = json.load(answer)["data"]["activeTargets"]
            check(len(targets) == 1 and targets[0]["health"] == "up" and targets[0]["lastError"] == "",
                  f"the relay's target is up with no scrape error: {targets}")
            # Every family kqRelay writes was taken in, the histogram too.
            for expression in ("kq_connections_up", "kq_messages", "kq_send_rate",
                               "kq_http_request_duration_seconds_bucket", "kq_http_requests_total"):
                check(bool(wait_for(lambda: query(port, expression), 10)), f"{expression} was scraped")
            if failures:
                log.seek(0)
                print(log.read()[-3000:])
    finally:
        if server and server.poll() is None:
            server.terminate()
            try:
                server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        shutil.rmtree(work, ignore_errors=True)
    return tally()


if __name__ == "__main__":
    sys.exit(main())
