#!/usr/bin/env python3
"""kqRelay's status page in a real headless Chromium: after traffic through
kqSim the account, its state and a chart with data points are drawn, the
page refreshes by itself, every request stays on the relay's origin, the
policy blocks nothing of the page's own, and it fits a 375 px wide window.
Screenshots go to ARTIFACTS/status-page.png and status-page-375.png.
Exit 77 (skipped) without Chromium, its driver or selenium.

Usage: status_page_browser.py BIN_DIR ARTIFACTS_DIR"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_harness  # noqa: E402

SKIPPED = 77
failures = []
passes = []


def check(condition, what):
    print(("ok: " if condition else "FAIL: ") + what)
    (passes if condition else failures).append(what)


def wait_until(driver, script, timeout=30):
    """The script's value once it is truthy, else None at the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    return None


# What the page drew for the account: its name, state, outcome line and
# its chart's two series as [x, y] points, with the chart's zero line.
DRAWN = """
const card = document.querySelector('section.account[data-account="shop"]');
if (!card) return null;
const chart = card.querySelector('svg.chart');
const series = (name) => {
  const line = chart && chart.querySelector('polyline.' + name);
  return line ? line.getAttribute('points').trim().split(' ').map((p) => p.split(',').map(Number)) : [];
};
const grid = chart ? chart.querySelector('line.grid') : null;
return {
  title: card.querySelector('h2').firstChild.textContent,
  state: card.querySelector('.state').textContent,
  text: card.innerText,
  accepted: series('accepted'),
  delivered: series('delivered'),
  zero: grid ? Number(grid.getAttribute('y1')) : null,
};
"""


def main():
    bin_dir, artifacts = sys.argv[1], sys.argv[2]
    missing = relay_harness.browser_available()
    if missing:
        print(f"SKIPPED: the browser test needs {missing} (scripts/setup.sh test installs them)")
        return SKIPPED
    os.makedirs(artifacts, exist_ok=True)
    with relay_harness.Relay(bin_dir) as relay:
        relay.send(30)
        relay.wait_delivered(30)
        status, headers, body = relay.request("/")
        check(status == 200, "GET / answers 200")
        policy = headers.get("Content-Security-Policy", "")
        check(policy.startswith("default-src 'none'") and "unsafe-inline" not in policy,
              f"a strict Content-Security-Policy is set: {policy}")
        with relay_harness.Browser(1280, 900) as browser:
            driver = browser.driver
            browser.requests()  # the browser's own start-up pages, not ours
            driver.get(relay.base + "/")
            drawn = wait_until(driver, DRAWN)
            check(drawn is not None, "the account's card is drawn")
            if drawn:
                check(drawn["title"] == "shop", f"it names the account: {drawn['title']!r}")
                check(drawn["state"] == "up", f"it shows the state: {drawn['state']!r}")
                check("delivered 30" in drawn["text"], "it counts the 30 delivered")
                for name in ("accepted", "delivered"):
                    points = drawn[name]
                    check(len(points) == 90, f"the {name} line has 90 points: {len(points)}")
                    above = [p for p in points if p[1] < drawn["zero"] - 1]
                    check(len(above) >= 1, f"the {name} line has data points above zero: {len(above)}")
            text = driver.execute_script("return document.body.innerText")
            check("No webhooks." in text, "the webhooks say none")
            check("15100" not in driver.page_source and "page test" not in driver.page_source,
                  "no recipient and no text in the page")
            loaders = driver.execute_script(
                "return [...document.querySelectorAll('[src],[href],[srcset],link,iframe,img,object,embed')]"
                ".map((e) => e.outerHTML.slice(0, 80))")
            check(loaders == [], f"no element loads anything: {loaders}")
            driver.save_screenshot(os.path.join(artifacts, "status-page.png"))

            # It refreshes by itself: more traffic shows up without a reload.
            relay.send(10)
            relay.wait_delivered(40)
            refreshed = wait_until(driver, DRAWN.replace("return {", "if (!card.innerText.includes('delivered 40'))"
                                                         " return null; return {"), timeout=20)
            check(refreshed is not None, "the page shows the next 10 delivered without a reload")

            # Whatever the page asked for is the relay's; and nothing at all
            # (the browser's own pages included) went to the network elsewhere.
            sent = browser.requests()
            origin = relay.base + "/"
            from_page = [url for url, document in sent if document.startswith(origin)]
            foreign = [url for url in from_page if not url.startswith(origin)]
            foreign += [url for url, _ in sent if url.split(":", 1)[0] in ("http", "https", "ws", "wss", "ftp")
                        and not url.startswith(origin)]
            check(origin + "status.json" in from_page, "the page fetched its own figures")
            check(len(from_page) >= 2 and foreign == [], f"no request left for another origin: {foreign}")
            problems = [m for m in browser.console() if "127.0.0.1" in m or "Content Security Policy" in m]
            check(problems == [], f"the console shows no error or refusal of the page's own: {problems}")

            driver.set_window_size(375, 800)
            driver.get(relay.base + "/")
            check(wait_until(driver, DRAWN) is not None, "at 375 px the card is drawn")
            width = driver.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
            check(width[0] <= width[1], f"at 375 px nothing is wider than the window: {width}")
            driver.save_screenshot(os.path.join(artifacts, "status-page-375.png"))
    print("screenshots: " + os.path.join(artifacts, "status-page.png") + ", status-page-375.png")
    print(f"{len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
