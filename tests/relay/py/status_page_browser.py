#!/usr/bin/env python3
"""kqRelay's status page in a real headless Chromium: after traffic through
kqSim the account, its state and a chart with data points are drawn, the
page refreshes by itself (and says so when a refresh fails), a webhook's
card shows its backlog and error, every request stays on the relay's origin, the
policy blocks nothing of the page's own, and it fits a 375 px wide window.
Screenshots go to ARTIFACTS/status-page.png and status-page-375.png.
Exit 77 (skipped) without Chromium, its driver or selenium.

Usage: status_page_browser.py BIN_DIR ARTIFACTS_DIR"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_harness  # noqa: E402

from relay_harness import SKIPPED, check, tally  # noqa: E402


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


WITH_WEBHOOK = """
const real = window.fetch;
window.fetch = async (url, options) => {
  const status = await (await real(url, options)).json();
  status.webhooks = [{url: "https://app.example/sms-events", backlog: 120,
    oldest_pending_at: "2027-01-04T12:00:00.000Z", last_error: "HTTP 502 from the receiver",
    next_attempt_at: null, delivered: 9, given_up: 1}];
  return new Response(JSON.stringify(status), {status: 200});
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

            # A webhook as the webhooks will report it, given to the page's
            # next fetch: its card shows the backlog and the last error.
            driver.execute_script(WITH_WEBHOOK)
            hook = wait_until(driver, "const c = document.querySelector('section.webhook');"
                                      "return c ? c.innerText : null;", timeout=20)
            check(hook is not None and "https://app.example/sms-events" in hook and "Backlog\n120" in hook
                  and "Last error: HTTP 502" in hook, f"a webhook's card shows its backlog and last error: {hook!r}")
            driver.save_screenshot(os.path.join(artifacts, "status-page.png"))
            # A phone: 375 x 800 CSS pixels, the viewport meta honoured (without
            # it the layout would be 980 px wide and shrunk).
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 375, "height": 800, "deviceScaleFactor": 1, "mobile": True})
            width = wait_until(driver, "const w = [document.documentElement.scrollWidth, window.innerWidth];"
                                       "return w[1] === 375 ? w : null;")
            check(width is not None and width[0] <= width[1], f"at 375 px nothing is wider than the window: {width}")
            driver.save_screenshot(os.path.join(artifacts, "status-page-375.png"))

            # The relay stops answering: the page says so and keeps its figures.
            driver.execute_script("window.fetch = () => Promise.resolve(new Response('', {status: 503}));")
            stale = wait_until(driver, "const u = document.getElementById('updated');"
                                       "return u.className === 'stale' ? u.textContent : null;", timeout=20)
            check(stale is not None and "did not answer (HTTP 503)" in stale, f"a failed refresh is said: {stale!r}")
            check(wait_until(driver, DRAWN) is not None, "the last figures stay")
    print("screenshots: " + os.path.join(artifacts, "status-page.png") + ", status-page-375.png")
    return tally()


if __name__ == "__main__":
    sys.exit(main())
