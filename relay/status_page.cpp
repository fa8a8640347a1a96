/*
 * Serves a status page whose HTML is fixed and whose figures come separately as JSON. The
 * constructor builds the HTML and its content policy once, and page() hands out those stored
 * strings. The inline script then asks for status.json, which status() builds afresh from the
 * account source, the traffic counts and the webhook source, and draws cards from it. The JSON
 * keys are thus a contract between status() and the script: a key renamed on one side must be
 * renamed on the other. Webhook URLs and errors are shortened and masked before they enter the
 * JSON.
 */
#include "status_page.h"

#include "clock.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace kq::relay {

using nlohmann::json;

namespace {

// The outcome counts the page lists, in this order, zero or not.
const char* const OutcomeWords[] = {"delivered", "failed", "rejected", "expired", "unsent"};

// Counted in bytes, not characters, so the cut in displayedError has to look after UTF-8.
constexpr std::size_t MostErrorBytes = 200;
// The longest run of digits still shown: 12345 stays as it is, 123456 becomes a single #.
constexpr std::size_t DigitRunShown = 5;
// Despite its name, this is the first length that is hidden: a segment of 19 bytes is shown, one
// of 20 becomes "...".
constexpr std::size_t MostPathSegmentBytes = 20;

// The page's style and script are inline, each allowed by its hash in the
// policy, so nothing but these exact bytes may run or style the page.
constexpr const char* Style = R"css(
:root{color-scheme:light dark;--fg:#1d232a;--muted:#5b6672;--bg:#f4f5f7;--card:#fff;--line:#d9dde3;
--up:#1f7a3a;--degraded:#9a5b00;--down:#b3261e;--stopped:#56606b;--accepted:#2f6fdf;--delivered:#1f9d55}
@media (prefers-color-scheme:dark){:root{--fg:#e6e9ed;--muted:#9aa4ae;--bg:#15181c;--card:#1f242a;--line:#343b44}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:var(--fg);background:var(--bg)}
header,main,footer{max-width:1120px;margin:0 auto;padding:12px 16px}
header{display:flex;flex-wrap:wrap;align-items:baseline;gap:4px 16px}
h1{font-size:1.35em;margin:0}
h2{font-size:1.1em;margin:0 0 6px;overflow-wrap:anywhere}
h3{font-size:.8em;text-transform:uppercase;letter-spacing:.04em;color:var(--muted);margin:12px 0 4px}
#updated{color:var(--muted);margin:0}
#updated.stale{color:var(--down)}
.cards{display:flex;flex-wrap:wrap;gap:16px;margin-bottom:16px}
.card{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:12px 14px;flex:1 1 320px;min-width:0;max-width:560px}
.state{display:inline-block;padding:1px 9px;border-radius:10px;color:#fff;font-size:.8em;font-weight:600;margin-left:8px;vertical-align:middle}
.state-up{background:var(--up)}.state-degraded{background:var(--degraded)}.state-down{background:var(--down)}.state-stopped{background:var(--stopped)}
dl{display:grid;grid-template-columns:max-content minmax(0,1fr);gap:2px 12px;margin:4px 0}
dt{color:var(--muted)}dd{margin:0;overflow-wrap:anywhere}
.figures{display:flex;flex-wrap:wrap;gap:2px 16px;margin:0;padding:0;list-style:none}
.figures b{font-variant-numeric:tabular-nums}
.legend{display:flex;gap:14px;font-size:.85em;color:var(--muted);margin:0 0 2px}
.legend span::before{content:"";display:inline-block;width:12px;height:3px;margin-right:5px;vertical-align:middle}
.legend .accepted::before{background:var(--accepted)}.legend .delivered::before{background:var(--delivered)}
svg.chart{display:block;width:100%;height:auto}
svg.chart .grid{stroke:var(--line);stroke-width:1}
svg.chart text{fill:var(--muted);font-size:10px}
svg.chart polyline{fill:none;stroke-width:1.6;stroke-linejoin:round}
svg.chart .accepted{stroke:var(--accepted)}svg.chart .delivered{stroke:var(--delivered);stroke-dasharray:5 3}
.error{color:var(--down)}
.empty{color:var(--muted)}
)css";

// refresh() sets its next timer only after an answer or a failure has been handled, so requests
// don't overlap; after a failed fetch the old cards stay and only the note turns stale. Server
// text goes in through textContent, so markup in a name or error shows as plain characters. In
// chart(), highest is at least 1 and the x divisor too, so an idle account or a single bucket
// doesn't divide by zero. The plot is 324 by 104 units: value 0 lies at y 112, the highest at y 8.
constexpr const char* Script = R"js(
"use strict";
(() => {
  const SVG_NS = "http://www.w3.org/2000/svg";
  const REFRESH_MS = 5000;
  const byId = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }
  function svg(tag, attributes, text) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const name in attributes) node.setAttribute(name, attributes[name]);
    if (text !== undefined) node.textContent = text;
    return node;
  }
  const number = (value) => Number(value).toLocaleString("en");
  const time = (text) => (text ? new Date(text).toLocaleString() : "none");

  function fields(list) {
    const dl = el("dl");
    for (const [name, value] of list) dl.append(el("dt", "", name), el("dd", "", value));
    return dl;
  }
  function figures(list) {
    const ul = el("ul", "figures");
    for (const [name, value] of list) {
      const li = el("li", "", name + " ");
      li.append(el("b", "", number(value)));
      ul.append(li);
    }
    return ul;
  }

  // Accepted and delivered per 10 s bucket, oldest first, on one scale.
  function chart(throughput) {
    const width = 360, height = 130, left = 30, right = 6, top = 8, bottom = 18;
    const count = throughput.accepted.length;
    const highest = Math.max(1, ...throughput.accepted, ...throughput.delivered);
    const x = (i) => left + ((width - left - right) * i) / Math.max(1, count - 1);
    const y = (value) => top + (height - top - bottom) * (1 - value / highest);
    const picture = svg("svg", {viewBox: `0 0 ${width} ${height}`, class: "chart", role: "img",
      "aria-label": `Accepted and delivered per 10 seconds over the last 15 minutes; highest ${highest}`});
    for (const value of [0, highest]) {
      picture.append(svg("line", {class: "grid", x1: left, x2: width - right, y1: y(value), y2: y(value)}));
      picture.append(svg("text", {x: left - 4, y: y(value) + 3, "text-anchor": "end"}, number(value)));
    }
    for (const [minutes, anchor] of [[15, "start"], [10, "middle"], [5, "middle"], [0, "end"]]) {
      const at = x(((15 - minutes) / 15) * (count - 1));
      picture.append(svg("text", {x: at, y: height - 4, "text-anchor": anchor}, minutes ? `-${minutes} min` : "now"));
    }
    for (const series of ["accepted", "delivered"]) {
      const points = throughput[series].map((value, i) => `${x(i).toFixed(1)},${y(value).toFixed(1)}`).join(" ");
      picture.append(svg("polyline", {class: series, points}));
    }
    return picture;
  }

  function account(view) {
    const card = el("section", "card account");
    card.dataset.account = view.name;
    const title = el("h2", "", view.name);
    title.append(el("span", "state state-" + view.state, view.state));
    card.append(title, fields([
      ["Connections", `${view.connections_up} of ${view.connections} up`],
      ["Rate", view.rate > 0 ? `${Number(view.rate.toFixed(2))} SMS/s` : "no limit"],
    ]));
    card.append(el("h3", "", "Queue"), figures([
      ["queued", view.queued], ["in flight", view.in_flight], ["awaiting report", view.awaiting_report],
    ]));
    card.append(el("h3", "", "Outcomes since start"), figures(view.outcomes.map((o) => [o.status, o.count])));
    const legend = el("p", "legend");
    legend.append(el("span", "accepted", "accepted"), el("span", "delivered", "delivered"));
    card.append(el("h3", "", "Last 15 minutes, per 10 s"), legend, chart(view.throughput));
    return card;
  }

  function webhook(view) {
    const card = el("section", "card webhook");
    card.append(el("h2", "", view.url), fields([
      ["Backlog", number(view.backlog)],
      ["Oldest pending", time(view.oldest_pending_at)],
      ["Next try", time(view.next_attempt_at)],
      ["Delivered", number(view.delivered)],
      ["Given up", number(view.given_up)],
    ]));
    if (view.last_error) card.append(el("p", "error", "Last error: " + view.last_error));
    return card;
  }

  function render(status) {
    const accounts = byId("accounts");
    accounts.replaceChildren(...status.accounts.map(account));
    if (!status.accounts.length) accounts.append(el("p", "empty", "No accounts are configured."));
    const webhooks = byId("webhooks");
    webhooks.replaceChildren(...status.webhooks.map(webhook));
    if (!status.webhooks.length) webhooks.append(el("p", "empty", "No webhooks."));
    const updated = byId("updated");
    updated.className = "";
    updated.textContent = `Updated ${new Date(status.generated_at).toLocaleTimeString()}; refreshes every 5 s`;
    if (status.accounts.length && window.kqFirstChartMs === undefined)
      requestAnimationFrame(() => { window.kqFirstChartMs = performance.now(); });
  }

  async function refresh() {
    try {
      const answer = await fetch("status.json", {cache: "no-store"});
      if (!answer.ok) throw new Error(`HTTP ${answer.status}`);
      render(await answer.json());
    } catch (failure) {
      const updated = byId("updated");
      updated.className = "stale";
      updated.textContent = `kqRelay did not answer (${failure.message}); trying again every 5 s`;
    }
    setTimeout(refresh, REFRESH_MS);
  }
  refresh();
})();
)js";

// Encodes on one line without breaks, as a policy source needs it.
std::string base64(const unsigned char* bytes, std::size_t size) {
    // Four characters for every three bytes begun: a 32-byte digest takes 4 * (34 / 3) = 44.
    // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
    std::string text(4 * ((size + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

// 'sha256-...' as a policy names an inline element by its content.
std::string hashSource(const std::string& content) {
    // The digest is taken over the raw bytes, so content must equal what stands between the
    // element's tags, down to the line break that opens each raw string.
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
    return "'sha256-" + base64(digest, sizeof digest) + "'";
}

// A missing time becomes JSON null, which the script's time() shows as "none".
json timeOrNull(const std::optional<std::int64_t>& ms) { return ms ? json(rfc3339(*ms)) : json(nullptr); }

}  // namespace

// Reduces a webhook URL to scheme, host, port and short path segments. User info, query and
// fragment are dropped, as they may carry credentials.
std::string displayedUrl(const std::string& url) {
    const std::size_t scheme = url.find("://");
    // Without "://" the parts can't be told apart, so the input isn't echoed at all.
    if (scheme == std::string::npos) return "(not a URL)";
    const std::size_t hostStart = scheme + 3;
    // The host part ends at the first of these, whichever comes first, so a query directly after
    // the host isn't taken for part of it.
    std::size_t hostEnd = url.find_first_of("/?#", hostStart);
    if (hostEnd == std::string::npos) hostEnd = url.size();
    std::string authority = url.substr(hostStart, hostEnd - hostStart);
    // Searching from the end drops everything up to the last @: "a@b@host:81" leaves "host:81".
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // The search starts at hostEnd; when a query or fragment follows the host directly, pathEnd
    // equals hostEnd and the loop below doesn't run.
    std::size_t pathEnd = url.find_first_of("?#", hostEnd);
    if (pathEnd == std::string::npos) pathEnd = url.size();
    std::string shown = url.substr(0, hostStart) + authority;
    // start stands on a slash in each round, and the search from start + 1 finds the next one.
    // "/hooks/" followed by a 20-byte segment thus gives "/hooks" and then "/...". A trailing
    // slash is a segment of length 0 and stays.
    for (std::size_t start = hostEnd; start < pathEnd;) {
        std::size_t end = url.find('/', start + 1);
        if (end == std::string::npos || end > pathEnd) end = pathEnd;
        // "/" and the segment: one this long is a token more often than a name.
        shown += end - start - 1 >= MostPathSegmentBytes ? "/..." : url.substr(start, end - start);
        start = end;
    }
    return shown;
}

// Copies the error while replacing long digit runs, such as phone numbers, by #, and keeps the
// result within MostErrorBytes without ending in a broken UTF-8 character.
std::string displayedError(const std::string& error) {
    std::string shown;
    std::size_t i = 0;
    // The limit applies to the output: a long digit run costs one byte, so more than
    // MostErrorBytes of input may be read.
    while (i < error.size() && shown.size() < MostErrorBytes) {
        // end moves past the digits that start at i; if there are none it stays at i, and the last
        // branch copies one byte. Each round therefore advances i. The cast to unsigned char is
        // needed because isdigit is undefined for negative values, which UTF-8 bytes can be as
        // plain char.
        std::size_t end = i;
        while (end < error.size() && std::isdigit(static_cast<unsigned char>(error[end]))) ++end;
        if (end - i > DigitRunShown) {
            shown += '#';
            i = end;
        } else if (end > i) {
            shown.append(error, i, end - i);
            i = end;
        } else {
            shown += error[i++];
        }
    }
    // A short digit run is appended whole, so shown can pass the limit: 199 bytes and a run of
    // five make 204. Such a text is cut below even though the whole error was read.
    if (i >= error.size() && shown.size() <= MostErrorBytes) return shown;
    shown.resize(std::min(shown.size(), MostErrorBytes));
    // The cut may fall inside a UTF-8 sequence: its bytes go, whole or not.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) shown.pop_back();
    // Under the mask 0xC0 a lead byte gives 0xC0 and a continuation byte 0x80; ASCII gives neither
    // and stays. If 199 ASCII bytes precede a two-byte character, the cut leaves its lead byte
    // last, and dropping it here leaves 199 bytes.
    if (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0xC0) shown.pop_back();
    return shown;
}

// accounts must be callable, since status() calls it unconditionally; webhooks may be empty and
// then yields an empty list.
StatusPage::StatusPage(AccountViewSource accounts, const Traffic& traffic, WebhookStatusSource webhooks)
    : accounts(std::move(accounts)), traffic(traffic), webhooks(std::move(webhooks)) {
    // Style and Script are joined directly to their tags. Even a space added between would change
    // the element's content, its hash would no longer match, and the browser would refuse it. The
    // ids updated, accounts and webhooks are those the script looks up.
    body = std::string("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<meta name=\"referrer\" content=\"no-referrer\">\n"
                       "<title>kqRelay status</title>\n<style>") +
           Style +
           "</style>\n</head>\n<body>\n"
           "<header><h1>kqRelay</h1><p id=\"updated\">Loading the status&hellip;</p></header>\n"
           "<main>\n<div id=\"accounts\" class=\"cards\"></div>\n"
           "<h2>Webhooks</h2>\n<div id=\"webhooks\" class=\"cards\"></div>\n</main>\n"
           "<noscript><p>This page draws its figures with JavaScript; /status.json has them as JSON.</p></noscript>\n"
           "<script>" +
           Script + "</script>\n</body>\n</html>\n";
    // With default-src 'none', whatever isn't named here is refused, including images, inline
    // event handlers and style attributes in the markup. connect-src 'self' is what lets the
    // script fetch status.json, so a page that loads anything more needs a wider policy.
    policy = "default-src 'none'; script-src " + hashSource(Script) + "; style-src " + hashSource(Style) +
             "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

HttpResponse StatusPage::page() const {
    HttpResponse response;
    response.contentType = "text/html; charset=utf-8";
    response.body = body;
    // The hashes only take effect through this header; it has to go out with the very body they
    // were computed from.
    response.headers.emplace_back("Content-Security-Policy", policy);
    response.headers.emplace_back("Referrer-Policy", "no-referrer");
    response.headers.emplace_back("X-Frame-Options", "DENY");
    return response;
}

// Builds the JSON for one poll. The same nowMs serves generated_at and every account's series, so
// the cards of one answer describe the same moment.
HttpResponse StatusPage::status(std::int64_t nowMs) const {
    // An explicit array, so that without accounts the JSON holds [] and not null, on which the
    // script's map() would fail.
    json accountList = json::array();
    for (const AccountView& view : accounts()) {
        const auto counts = traffic.outcomes(view.name);
        json outcomes = json::array();
        for (const char* word : OutcomeWords) {
            // A word without a count is sent as 0, so each card has the same rows in the same
            // order. Counts under words outside OutcomeWords don't reach the page.
            const auto found = counts.find(word);
            // nlohmann reads a braced list of pairs that each begin with a string as an object,
            // here one with status and count.
            outcomes.push_back({{"status", word}, {"count", found == counts.end() ? 0 : found->second}});
        }
        // The script reads only the accepted and delivered arrays. Its labels for 15 minutes and
        // 10 seconds are fixed text, so a change to the buckets in Traffic needs a change there
        // too.
        const Traffic::Series series = traffic.series(view.name, nowMs);
        accountList.push_back({{"name", view.name},
                               {"state", view.state},
                               {"connections_up", view.connectionsUp},
                               {"connections", view.connections},
                               {"rate", view.stats.rate},
                               {"queued", view.stats.queued},
                               {"in_flight", view.stats.in_flight},
                               {"awaiting_report", view.stats.awaiting_report},
                               {"outcomes", outcomes},
                               {"throughput",
                                {{"bucket_seconds", Traffic::BucketMs / 1000},
                                 {"until", rfc3339(series.untilMs)},
                                 {"accepted", series.accepted},
                                 {"delivered", series.delivered}}}});
    }
    json webhookList = json::array();
    for (const WebhookStatus& hook : webhooks ? webhooks() : std::vector<WebhookStatus>{}) {
        // Masked before the emptiness test below, which turns an empty text into null; the script
        // then leaves out the error line.
        const std::string error = displayedError(hook.lastError);
        webhookList.push_back({{"url", displayedUrl(hook.url)},
                               {"backlog", hook.backlog},
                               {"oldest_pending_at", timeOrNull(hook.oldestPendingAtMs)},
                               {"last_error", error.empty() ? json(nullptr) : json(error)},
                               {"next_attempt_at", timeOrNull(hook.nextAttemptAtMs)},
                               {"delivered", hook.delivered},
                               {"given_up", hook.givenUp}});
    }
    HttpResponse response;
    // The replace handler puts U+FFFD in place of invalid UTF-8. The default handler would throw,
    // and one bad byte in a name or error would cost the whole answer.
    response.body = json{{"generated_at", rfc3339(nowMs)}, {"accounts", accountList}, {"webhooks", webhookList}}
                        .dump(-1, ' ', false, json::error_handler_t::replace);
    return response;
}

}  // namespace kq::relay
