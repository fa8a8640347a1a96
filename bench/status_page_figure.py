#!/usr/bin/env python3
"""usage: status_page_figure.py [--bin-dir DIR] [--runs N] [--messages N] [--help]

The status page's first render in headless Chromium and its size: kqRelay
and kqSim are started on free ports, --messages SMS go through them, then
each run opens the page in a fresh browser (a new profile, so nothing is
cached) and takes the time from the start of the navigation to the first
frame painted after the chart was drawn (the page's own mark,
window.kqFirstChartMs). Prints one line per run, then the page's bytes.

  --bin-dir DIR     where kqRelay and kqSim are (build/bin)
  --runs N          browsers opened one after the other (3)
  --messages N      SMS sent before the first run, so the chart has data (200)
  --help            this text"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "relay", "py"))
import relay_harness  # noqa: E402


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--bin-dir", default="build/bin")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--messages", type=int, default=200)
    parser.add_argument("--help", "-h", action="store_true")
    options = parser.parse_args()
    if options.help:
        print(__doc__.strip())
        return 0
    missing = relay_harness.browser_available()
    if missing:
        print(f"status_page_figure: needs {missing} (scripts/setup.sh test installs them)", file=sys.stderr)
        return 2
    with relay_harness.Relay(os.path.abspath(options.bin_dir)) as relay:
        relay.send(options.messages)
        relay.wait_delivered(options.messages)
        page = relay.request("/")[2]
        figures = relay.request("/status.json")[2]
        renders = []
        for run in range(1, options.runs + 1):
            opened = time.monotonic()
            with relay_harness.Browser(1280, 900) as browser:
                started = time.monotonic() - opened
                browser.driver.get(relay.base + "/")
                deadline = time.monotonic() + 30
                rendered = None
                while rendered is None and time.monotonic() < deadline:
                    rendered = browser.driver.execute_script("return window.kqFirstChartMs")
                    if rendered is None:
                        time.sleep(0.01)
                if rendered is None:
                    print(f"run {run}: no chart within 30 s", file=sys.stderr)
                    return 1
                renders.append(rendered)
                print(f"run {run}: first render with the chart {rendered:.0f} ms after navigation start "
                      f"(browser start {started:.1f} s, not counted)")
        print(f"first render: median {statistics.median(renders):.0f} ms, min {min(renders):.0f} ms, "
              f"max {max(renders):.0f} ms over {len(renders)} runs")
        print(f"page size: {len(page)} bytes (GET /, everything inline); "
              f"GET /status.json: {len(figures)} bytes for 1 account")
    return 0


if __name__ == "__main__":
    sys.exit(main())
