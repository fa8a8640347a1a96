// kqSend: sends one SMS or a CSV file of them through kqClient, shows how
// the run goes and writes what became of every line.
#include "check.h"
#include "csv.h"
#include "host.h"
#include "input.h"
#include "journal.h"
#include "kqClient.h"
#include "progress.h"
#include "protocol.h"
#include "reasons.h"
#include "settings.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace send = kq::send;
using send::InputRow;
using send::LineRecord;
using send::Settings;
using Clock = std::chrono::steady_clock;

namespace {

std::string joined(const std::vector<std::string>& items, const char* separator) {
    std::string all;
    for (const std::string& item : items) all += (all.empty() ? "" : separator) + item;
    return all;
}

// About half a second of sending per connection waits in kqClient's outbox
// at most: enough to keep each connection busy between two passes of the
// loop, little enough that Ctrl+C stops a run quickly and that a run with
// many connections holds few messages at once.
constexpr std::size_t OutboxPerConnection = 20;
constexpr std::size_t SubmitBatch = 500;
constexpr auto LoopPeriod = std::chrono::milliseconds(20);
// After Ctrl+C, how long kqSend waits at most for the acceptance of what
// kqClient holds before it closes the client.
constexpr auto InterruptDrain = std::chrono::milliseconds(5000);
// What kqClient's close itself waits at most: kqSend has drained already,
// so only acknowledgements and the last commits are owed; short, so that a
// run that gives up ends on time instead of draining into a dead gateway.
constexpr int CloseDrainMs = 500;
// Records of lines never sent written at the end of a run per transaction.
constexpr std::size_t JournalBatch = 10000;
// With --rate, the outbox holds about this long of sending, so Ctrl+C is
// as quick as without it.
constexpr double OutboxSeconds = 1.0;
// Set to 1 by the tests only: the journal commits no outcome until the run
// ends, as a journal lagging far behind kqClient's store would.
constexpr const char* HoldJournalVariable = "KQSEND_TEST_HOLD_JOURNAL";
// How long kqClient must hold nothing unanswered before a line submitted
// and never heard of counts as one its store already knew by its key: the
// outcomes of the last messages may still be on their way through a commit.
constexpr auto KnownKeyWait = std::chrono::seconds(2);

std::atomic<int> interrupts{0};

// Ctrl+C, and SIGTERM or SIGHUP (a closed console, a log-off or a shut-down
// on Windows) taken the same way, so that a run stopped by a service manager
// or a closed terminal still lists every line.
void onInterrupt() {
    // Twice: at once, without draining.
    if (interrupts.fetch_add(1) >= 1) kq::platform::endNow(send::Interrupted);
}

std::int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string isoTime(std::int64_t ms) {
    if (ms <= 0) return "";
    using namespace std::chrono;
    const sys_time<milliseconds> at{milliseconds(ms)};
    const sys_days day = floor<days>(at);
    const year_month_day date{day};
    const hh_mm_ss time{at - day};
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

// "submitted": the outbox knew the line's key, so an earlier run sent it,
// and what became of it was not kept.
bool isFinal(const std::string& outcome) {
    return outcome == "delivered" || outcome == "failed" || outcome == "rejected" ||
           outcome == "expired" || outcome == "submitted";
}

// Whether the gateway took a message that ended with this settled outcome.
bool tookIt(const std::string& outcome) {
    return outcome != "rejected" && outcome != "unconfirmed" && outcome != "submitted";
}

using send::isSettled;

// What the journal keeps of a line's content, to know it again in an
// edited input.
void describe(LineRecord& record, const InputRow& row) {
    record.recipient = row.recipient;
    record.textDigest = send::textDigest(row.text);
}

// A line read and not yet done with: sent and waiting for its outcome, or
// about to be sent. A done line is forgotten, so a run holds only its window.
struct Line {
    InputRow row;  // its text is dropped once kqClient holds the message
    LineRecord record;
    bool submitted = false;  // in kqClient's hands, in this run or an earlier one
    bool accepted = false;
    bool timedOut = false;
    bool written = false;  // its results row is out
    int deferrals = 0;     // "try later" answers
};

// What the lines add up to, kept as they change, so neither the progress
// line nor the end-of-run check walks every line while holding the lock the
// client's callback needs.
struct Tally {
    long done = 0, accepted = 0, delivered = 0, failedOrRejected = 0;
    long awaitingReport = 0;      // accepted, no final outcome yet
    long awaitingAcceptance = 0;  // in kqClient's hands, neither accepted nor final

    void add(const Tally& other, long sign) {
        done += sign * other.done;
        accepted += sign * other.accepted;
        delivered += sign * other.delivered;
        failedOrRejected += sign * other.failedOrRejected;
        awaitingReport += sign * other.awaitingReport;
        awaitingAcceptance += sign * other.awaitingAcceptance;
    }
};

class Run {
public:
    // `input` is read again from its first row as the run goes.
    Run(const Settings& settings, send::Input& input, const send::InputCheck& check)
        : settings(settings), input(input), check(check),
          checkOptions{settings.rawRecipients, settings.maxSegments, settings.dedup} {}

    // `command`: kqSend's command line, for the hint after an interruption.
    int execute(const std::vector<std::string>& command);

private:
    static void callback(const kqc_event* event, void* context) {
        static_cast<Run*>(context)->handle(*event);
    }
    void handle(const kqc_event& event);
    void connectionChanged(const kqc_event& event);
    // Keeps a line for stderr, unless the same was said already.
    void tell(const std::string& line);
    bool checkBeforeOpening() const;
    void applyOutcome(int number, int outcome, const std::string& code,
                      const std::string& message, int attempts);
    void applyOutcomeTo(Line& line, int outcome, const std::string& code,
                        const std::string& message, int attempts);
    bool openJournal(const std::string& identity);
    // An edited input: the journal's records of its unchanged lines carried
    // over, said on stderr; false (said) when the journal refuses it.
    bool carryOver();
    bool openResults();
    void resultsFailed();
    void adoptRecovered();
    // Messages kqClient's store sends again that belong to no line.
    void tellStrays(std::size_t count);
    void submitSome();
    // Commits the journal's records of rows about to be submitted; false
    // (said, submitting stopped) when it cannot.
    bool writeAhead(std::vector<InputRow>& taken);
    // The key a row's message goes with: its own, or one kqSend makes of
    // the line, new after an expiry; `record` is the journal's, if any.
    std::string keyOf(const InputRow& row, const LineRecord* record) const;
    // Lines submitted and never heard of while kqClient holds nothing
    // unanswered: the store knew their keys, so an earlier run sent them.
    void settleKnownKeys();
    void tellKnownKeys();
    // The next row of the input to send, checked; false at its end.
    bool nextRow(InputRow& row);
    // False for a row this run does not send: a duplicate, a message kqClient
    // sends again itself, or one settled in an earlier run (listed now).
    // The row's key is the one to submit it with afterwards.
    bool takeRow(InputRow& row);
    bool moreToSubmit() const { return submitting && (!ahead.empty() || !inputDone); }
    void inputChanged(const std::string& problem);
    // Lists the lines never sent with the outcome they have.
    void settleTheRest(std::int64_t now);
    bool isDone(const Line& line) const {
        return isFinal(line.record.outcome) ||
               (line.record.outcome == "accepted" && settings.waitReportsSeconds == 0);
    }
    // Counts the line's outcome for the summary and forgets the line.
    void retire(int number);
    bool finished(int& status);
    void settle(Line& line, const std::string& outcome, std::int64_t at);
    void writeResult(Line& line);
    send::Counts counts() const;
    // One line's share of the tally.
    Tally tallyOf(const Line& line) const;
    // Runs `change` on the line and keeps the tally in step with it.
    template <class Change>
    void update(Line& line, Change change) {
        const Tally before = tallyOf(line);
        change();
        tally.add(before, -1);
        tally.add(tallyOf(line), 1);
    }
    kqc_sms smsOf(const InputRow& row) const;
    std::size_t outboxWindow() const;

    const Settings& settings;
    send::Input& input;
    const send::InputCheck& check;
    const send::CheckOptions checkOptions;
    std::unordered_map<int, Line> lines;  // by input line
    std::deque<InputRow> ahead;           // taken, then found no room in the outbox
    bool inputDone = false;
    bool submitting = true;
    std::unique_ptr<send::JournalReader> journalRows;
    bool carriedOver = false;  // the journal was kept for an earlier version of the input
    std::unordered_set<int> adopted;  // lines kqClient's store sends again
    std::map<std::string, std::size_t> outcomes;
    std::size_t listed = 0;
    bool allGood = true;
    std::unique_ptr<send::Journal> journal;
    std::FILE* results = nullptr;
    std::string resultsError;  // the first write or close that failed
    kqc_client* client = nullptr;
    const std::string gatewayList = joined(settings.gateways, ",");
    const std::string gateway =
        settings.gateways.empty() ? settings.host + ":" + std::to_string(settings.port) : joined(settings.gateways, ", ");

    mutable std::mutex lock;
    std::unordered_map<std::string, int> byMessageId;
    struct Orphan {
        int outcome;
        std::string code, message;
        int attempts;
    };
    std::unordered_map<std::string, std::vector<Orphan>> orphans;
    std::size_t waiting = 0;  // submitted in this run, not yet accepted or final
    std::unordered_set<int> unheard;  // submitted in this run, no outcome passed on yet
    std::vector<int> quietLines;      // unheard while kqClient held nothing unanswered ...
    Clock::time_point quietSince;     // ... since then
    std::size_t deferrals = 0, deferredLines = 0;
    Tally tally;
    std::vector<bool> up = std::vector<bool>(static_cast<std::size_t>(settings.connections), false);
    int connectionsUp = 0;
    int connectionsClosed = 0;  // by kqClient, before our close: refused logins, failed TLS
    bool loginRefused = false;
    std::string lastClosedReason;
    std::set<std::string> certificateWarned;  // addresses whose certificate failure was told
    // --give-up-after runs from the moment the last connection went down
    // (or the start), and from the last answer of the gateway.
    Clock::time_point lastDown = Clock::now();
    Clock::time_point lastAnswer = Clock::now();
    Clock::time_point lastAcceptance = Clock::now();
    std::vector<std::string> errors;
    std::set<std::string> told;
    // With --gateway: what last went wrong at each address, said when the
    // run gives up or every address refused the login.
    std::map<std::string, std::string> lastTrouble;
    void tellEachGateway();
    // Once per address: its certificate failed verification. False for
    // another reason.
    bool warnOfCertificate(const std::string& address, std::string_view reason);
    // After Ctrl+C: true once kqClient holds nothing unaccepted, or `until` passed.
    bool drained(Clock::time_point until);
};

kqc_sms Run::smsOf(const InputRow& row) const {
    kqc_sms sms{};
    sms.recipient = row.recipient.c_str();
    sms.text = row.text.c_str();
    sms.originator = row.originator ? row.originator->c_str() : settings.originator.c_str();
    sms.message_type = row.type ? row.type->c_str() : settings.type.c_str();
    sms.service_provider = row.serviceProvider ? row.serviceProvider->c_str() : "";
    return sms;
}

std::string Run::keyOf(const InputRow& row, const LineRecord* record) const {
    // The line as the journal knows it: this input's identity and the line.
    std::string base =
        row.key ? *row.key : "kqSend:" + settings.inputIdentity.substr(6, 32) + ":" + std::to_string(row.line);
    if (!record) return base;
    if (record->outcome != "expired") return record->key.empty() ? base : record->key;
    // Sent afresh after an expiry, under a key of its own: the expired
    // message's key is still known. Its id makes it unique.
    if (record->messageId.empty()) return base;
    base.resize(std::min(base.size(), send::MostKeyLength - record->messageId.size() - 1));
    return base + "/" + record->messageId;
}

std::size_t Run::outboxWindow() const {
    const std::size_t window = OutboxPerConnection * static_cast<std::size_t>(settings.connections);
    if (settings.rate <= 0) return window;
    const auto paced = static_cast<std::size_t>(std::ceil(settings.rate * OutboxSeconds));
    return std::clamp<std::size_t>(paced, 1, window);
}

void Run::tell(const std::string& line) {
    if (!line.empty() && told.insert(line).second) errors.push_back(line);
}

void Run::connectionChanged(const kqc_event& event) {
    const auto slot = static_cast<std::size_t>(event.connection);
    if (slot >= up.size()) return;
    if (event.state == KQC_UP) {
        if (!up[slot]) ++connectionsUp;
        up[slot] = true;
        return;
    }
    if (event.state != KQC_DOWN && event.state != KQC_CLOSED) return;
    // DOWN and CLOSED follow UP only sometimes: a failed attempt to
    // reconnect does not restart the clock of the last one lost.
    const bool wasUp = up[slot];
    up[slot] = false;
    if (wasUp && --connectionsUp == 0) lastDown = Clock::now();
    if (event.state == KQC_CLOSED) {
        ++connectionsClosed;
        lastClosedReason = event.reason;
        if (lastClosedReason == "login refused") loginRefused = true;
    }
    if (settings.gateways.empty()) {
        if (!warnOfCertificate(gateway, event.reason))
            tell(send::connectionEnded(gateway, event.reason, event.status_message, wasUp));
        return;
    }
    // kqClient ends the reason with the address it concerns; failing back
    // to the first is no trouble.
    std::string_view reason = event.reason;
    const std::size_t on = reason.rfind(" on ");
    if (on == std::string_view::npos || reason.substr(0, 16) == "failing back to ") return;
    const std::string address(reason.substr(on + 4));
    // Said at once, even when a later gateway takes the run: nothing else
    // would show it.
    warnOfCertificate(address, reason.substr(0, on));
    lastTrouble[address] = send::connectionEnded(address, reason.substr(0, on), event.status_message, wasUp);
}

bool Run::warnOfCertificate(const std::string& address, std::string_view reason) {
    const std::string line = send::certificateWarning(address, reason);
    if (line.empty()) return false;
    if (certificateWarned.insert(address).second) tell(line);
    return true;
}

void Run::tellEachGateway() {
    for (const std::string& address : settings.gateways)
        if (const auto found = lastTrouble.find(address); found != lastTrouble.end()) tell(found->second);
}

void Run::handle(const kqc_event& event) {
    std::lock_guard guard(lock);
    switch (event.type) {
    case KQC_EVENT_STATE: connectionChanged(event); break;
    case KQC_EVENT_OUTCOME: {
        // Any word of the gateway on a message shows that it still works,
        // a "try later" too.
        if (event.outcome != KQC_TIMEOUT && event.outcome != KQC_UNSENT) lastAnswer = Clock::now();
        if (event.outcome == KQC_DEFERRED && !settings.quiet)
            tell(std::string("the gateway said \"try later\" (") + event.status_code +
                 (*event.status_message ? std::string(" ") + event.status_message : std::string()) +
                 "): such lines are written again after a pause, and the run slows down");
        const std::string id = event.message_id;
        const auto found = byMessageId.find(id);
        if (found == byMessageId.end()) {
            orphans[id].push_back(
                Orphan{event.outcome, event.status_code, event.status_message, event.attempts});
            break;
        }
        applyOutcome(found->second, event.outcome, event.status_code, event.status_message,
                     event.attempts);
        break;
    }
    case KQC_EVENT_LOG:
        if (event.log_level == KQC_LOG_ERROR || (!settings.quiet && event.log_level == KQC_LOG_WARNING))
            tell(event.reason);
        break;
    default:
        break;
    }
}

void Run::applyOutcome(int number, int outcome, const std::string& code,
                       const std::string& message, int attempts) {
    const auto found = lines.find(number);
    if (found == lines.end()) return;
    Line& line = found->second;
    unheard.erase(number);
    update(line, [&] { applyOutcomeTo(line, outcome, code, message, attempts); });
    if (isDone(line)) retire(number);
}

void Run::retire(int number) {
    const auto found = lines.find(number);
    if (found == lines.end()) return;
    const LineRecord& r = found->second.record;
    // A line left unsent for another's sake is listed with that line's outcome.
    const std::size_t count = 1 + check.followers().repeatsOf(number).size();
    outcomes[r.outcome] += count;
    listed += count;
    const bool good = settings.waitReportsSeconds == 0 ? r.outcome == "accepted" || r.outcome == "delivered"
                                                       : r.outcome == "delivered";
    allGood = allGood && good;
    if (const auto id = byMessageId.find(r.messageId); id != byMessageId.end() && id->second == number)
        byMessageId.erase(id);
    unheard.erase(number);
    lines.erase(found);
}

void Run::applyOutcomeTo(Line& line, int outcome, const std::string& code,
                         const std::string& message, int attempts) {
    if (isFinal(line.record.outcome)) return;
    const bool wasWaiting = line.submitted && !line.accepted && line.record.outcome.empty();
    line.record.statusCode = code;
    line.record.statusMessage = message;
    if (attempts > 0) line.record.attempts = attempts;
    const std::int64_t now = wallClockMs();
    switch (outcome) {
    case KQC_ACCEPTED:
        line.accepted = true;
        lastAcceptance = Clock::now();
        line.record.outcome = "accepted";
        line.record.finishedAtMs = now;
        if (settings.waitReportsSeconds == 0) writeResult(line);
        break;
    case KQC_REJECTED: settle(line, "rejected", now); break;
    case KQC_DELIVERED: settle(line, "delivered", now); break;
    case KQC_FAILED: settle(line, "failed", now); break;
    case KQC_EXPIRED: settle(line, "expired", now); break;
    case KQC_TIMEOUT: line.timedOut = true; return;
    // Written again after a pause, same id.
    case KQC_DEFERRED:
        if (line.deferrals++ == 0) ++deferredLines;
        ++deferrals;
        return;
    // Written, and never to be written again: a report may still come.
    case KQC_UNCONFIRMED: line.timedOut = true; return;
    case KQC_UNSENT:
        line.record.outcome = "unsent";
        line.record.finishedAtMs = now;
        break;
    default: return;
    }
    if (wasWaiting && waiting > 0) --waiting;
    if (journal) journal->record(line.record);
}

void Run::settle(Line& line, const std::string& outcome, std::int64_t at) {
    line.record.outcome = outcome;
    line.record.finishedAtMs = at;
    writeResult(line);
}

void Run::writeResult(Line& line) {
    if (line.written || !results) return;
    line.written = true;
    const LineRecord& r = line.record;
    std::vector<int> numbers = {r.line};
    const std::vector<int> followers = check.followers().repeatsOf(r.line);
    numbers.insert(numbers.end(), followers.begin(), followers.end());
    for (const int number : numbers) {
        const std::string row = send::csvLine(
            {std::to_string(number), line.row.recipient, r.messageId, r.outcome, r.statusCode,
             r.statusMessage, std::to_string(r.attempts), isoTime(r.submittedAtMs),
             isoTime(r.finishedAtMs)});
        if (std::fwrite(row.data(), 1, row.size(), results) != row.size()) resultsFailed();
    }
    if (std::fflush(results) != 0) resultsFailed();
}

void Run::resultsFailed() {
    if (resultsError.empty()) resultsError = std::strerror(errno);
}

Tally Run::tallyOf(const Line& line) const {
    const std::string& o = line.record.outcome;
    const bool final = isFinal(o);
    Tally t;
    t.accepted = line.accepted || o == "delivered" || o == "failed";
    t.delivered = o == "delivered";
    t.failedOrRejected = o == "failed" || o == "rejected";
    t.done = final || (o == "accepted" && settings.waitReportsSeconds == 0);
    t.awaitingReport = line.accepted && !final;
    // "unconfirmed" comes from the journal only: settled, awaiting nothing.
    t.awaitingAcceptance = line.submitted && !line.accepted && !isSettled(o);
    return t;
}

send::Counts Run::counts() const {
    // The callback updates the tally on the client's loop thread.
    std::lock_guard guard(lock);
    send::Counts c;
    c.total = static_cast<std::size_t>(check.messages());
    c.done = static_cast<std::size_t>(tally.done);
    c.accepted = static_cast<std::size_t>(tally.accepted);
    c.delivered = static_cast<std::size_t>(tally.delivered);
    c.failedOrRejected = static_cast<std::size_t>(tally.failedOrRejected);
    return c;
}

bool Run::openJournal(const std::string& identity) {
    std::string error;
    journal = send::Journal::open(settings.journal, identity, settings.resumeEdited, error);
    if (!journal) {
        std::fprintf(stderr, "kqSend: %s\n", error.c_str());
        return false;
    }
    if (journal->edited() && !carryOver()) {
        journal.reset();
        return false;
    }
    // Read beside the input as it is sent.
    journalRows = std::make_unique<send::JournalReader>(*journal);
    return true;
}

bool Run::carryOver() {
    std::string error;
    bool ok = journal->beginCarryOver(settings.rawRecipients, error);
    InputRow row;
    send::InputError problem;
    for (send::InputReader::Next next; ok && (next = input.next(row, problem)) != send::InputReader::Next::End;) {
        // The whole input was checked: a problem now is a file changed since.
        send::RowCheck found;
        if (next == send::InputReader::Next::Problem || !send::checkRow(row, checkOptions, found).empty()) {
            std::fprintf(stderr, "kqSend: %s changed while it was read; run again\n", settings.input.c_str());
            return false;
        }
        // A line sent for another's sake has no record of its own.
        if (check.followers().firstOf(row.line) != 0) continue;
        ok = journal->carryLine(row.line, row.recipient, send::textDigest(row.text), error);
    }
    input.restart();
    send::CarriedOver carried;
    if (ok) ok = journal->finishCarryOver(settings.inputIdentity, carried, error);
    if (!ok) {
        std::fprintf(stderr, "kqSend: %s\n", error.c_str());
        return false;
    }
    carriedOver = true;
    if (settings.quiet) return true;
    std::string said = "journal " + settings.journal + ": " + std::to_string(carried.carried) + " of " +
                       std::to_string(carried.lines) + " lines unchanged since it was kept (" +
                       std::to_string(carried.carriedSettled) + " settled, not sent again); " +
                       std::to_string(carried.lines - carried.carried) + " new or changed, sent";
    if (const long gone = carried.earlierSettled - carried.carriedSettled; gone > 0)
        said += "; " + std::to_string(gone) + " settled " + (gone == 1 ? "line" : "lines") +
                " of the earlier version changed or gone";
    std::fprintf(stderr, "kqSend: %s\n", said.c_str());
    return true;
}

namespace {

std::string contentKey(const kqc_sms& sms) {
    return std::string(sms.recipient) + '\0' + sms.text + '\0' + (sms.originator ? sms.originator : "") + '\0' +
           (sms.message_type ? sms.message_type : "") + '\0' + (sms.service_provider ? sms.service_provider : "");
}

}  // namespace

// Messages the store kept from an earlier run are sent again by kqClient
// itself; the lines they belong to must not be submitted a second time. A
// message the journal had no time to record is matched by its key to the
// line that would be submitted with it, or, from a store written before
// kqSend gave keys, by its content to the first line not sent yet that
// holds it. There are at most an outbox of them, so they are held; the
// journal and the input are read through.
void Run::adoptRecovered() {
    struct Message {
        std::string id, key, sendKey, recipient, textDigest;
        bool accepted = false;
        int attempts = 0;
        int line = 0;  // 0: not matched to a line
        LineRecord record;
    };
    std::vector<Message> recovered;
    auto each = [](const kqc_recovered_message* message, void* context) {
        kqc_sms sms{};
        sms.recipient = message->recipient;
        sms.text = message->text;
        sms.originator = message->originator;
        sms.message_type = message->message_type;
        sms.service_provider = message->service_provider;
        static_cast<std::vector<Message>*>(context)->push_back(
            Message{message->message_id, contentKey(sms), message->key, message->recipient,
                    send::textDigest(message->text), message->accepted != 0, message->attempts, 0, {}});
    };
    kqc_recovered(client, each, &recovered);
    if (recovered.empty() || !journal) return;

    std::unordered_map<std::string, std::size_t> byId;
    for (std::size_t i = 0; i < recovered.size(); ++i) byId[recovered[i].id] = i;
    std::unordered_set<int> claimed;
    send::JournalReader records(*journal);
    for (LineRecord record; records.next(record);) {
        const auto found = byId.find(record.messageId);
        if (record.messageId.empty() || found == byId.end()) continue;
        recovered[found->second].line = record.line;
        recovered[found->second].record = record;
        claimed.insert(record.line);
    }
    std::map<std::string, std::deque<std::size_t>> unmatched;
    std::unordered_map<std::string, std::size_t> unmatchedKeys;
    for (std::size_t i = 0; i < recovered.size(); ++i) {
        if (recovered[i].line != 0) continue;
        // An edited input's carried-over lines keep their keys; its other
        // lines have new ones, so only the content can tell theirs.
        if (!recovered[i].sendKey.empty()) unmatchedKeys.emplace(recovered[i].sendKey, i);
        if (recovered[i].sendKey.empty() || carriedOver) unmatched[recovered[i].key].push_back(i);
    }
    if (!unmatched.empty() || !unmatchedKeys.empty()) {
        send::JournalReader settled(*journal);
        InputRow row;
        send::InputError problem;
        while (input.next(row, problem) != send::InputReader::Next::End) {
            send::RowCheck found;
            if (row.line == 0 || !send::checkRow(row, checkOptions, found).empty()) continue;
            if (check.followers().firstOf(row.line) != 0) continue;
            const LineRecord* record = settled.find(row.line);
            if ((record && isSettled(record->outcome)) || claimed.count(row.line)) continue;
            std::size_t index = 0;
            if (const auto keyed = unmatchedKeys.find(keyOf(row, record));
                keyed != unmatchedKeys.end() && recovered[keyed->second].line == 0) {
                index = keyed->second;
                unmatchedKeys.erase(keyed);
            } else {
                const auto candidates = unmatched.find(contentKey(smsOf(row)));
                if (candidates == unmatched.end()) continue;
                // A message matched by its key already is no candidate.
                auto& queue = candidates->second;
                while (!queue.empty() && recovered[queue.front()].line != 0) queue.pop_front();
                if (queue.empty()) continue;
                index = queue.front();
                queue.pop_front();
            }
            Message& message = recovered[index];
            message.line = row.line;
            if (record) message.record = *record;
            message.record.line = row.line;
            message.record.messageId = message.id;
            message.record.key = message.sendKey;
            claimed.insert(row.line);
            row = InputRow{};
        }
        input.restart();
    }

    std::lock_guard guard(lock);
    std::size_t strays = 0;
    for (const Message& message : recovered) {
        if (message.line == 0) {
            strays += !message.accepted;
            continue;
        }
        adopted.insert(message.line);
        Line& line = lines[message.line];
        line.row.line = message.line;
        line.row.recipient = message.recipient;
        update(line, [&] {
            line.record = message.record;
            line.record.recipient = message.recipient;
            line.record.textDigest = message.textDigest;
            if (isSettled(line.record.outcome)) {
                line.submitted = true;
                line.accepted = tookIt(line.record.outcome);
            }
        });
        byMessageId[message.id] = message.line;
        if (line.submitted) {
            // Settled in an earlier run, whatever the store still holds (a
            // commit it lost): an accepted line waits for its report, any
            // other is listed with the outcome it had.
            if (line.accepted && !isDone(line)) continue;
            writeResult(line);
            retire(message.line);
            continue;
        }
        update(line, [&] {
            line.submitted = true;
            line.accepted = message.accepted;
            line.record.outcome = line.accepted ? "accepted" : "";
            line.record.attempts = message.attempts;
        });
        if (!line.accepted) ++waiting;
        if (journal) journal->record(line.record);
        if (const auto early = orphans.find(message.id); early != orphans.end()) {
            for (const Orphan& o : early->second) applyOutcome(message.line, o.outcome, o.code, o.message, o.attempts);
            orphans.erase(early);
        }
    }
    tellStrays(strays);
}

void Run::tellStrays(std::size_t count) {
    if (count == 0) return;
    tell(settings.journal + ".outbox kept " + std::to_string(count) + (count == 1 ? " message" : " messages") +
         " of an earlier run that no line of this input holds (changed since): kqClient sends them as they "
         "were, and they are not listed");
}

void Run::inputChanged(const std::string& problem) {
    std::lock_guard guard(lock);
    errors.push_back((settings.input.empty() ? std::string("input") : settings.input) +
                     " changed while it was sent (" + problem + "); the rest is not listed");
    inputDone = true;
}

bool Run::nextRow(InputRow& row) {
    if (!ahead.empty()) {
        row = std::move(ahead.front());
        ahead.pop_front();
        return true;
    }
    if (inputDone) return false;
    send::InputError problem;
    switch (input.next(row, problem)) {
    case send::InputReader::Next::End:
        inputDone = true;
        if (!input.readError().empty()) {
            std::lock_guard guard(lock);
            errors.push_back(input.readError());
        }
        return false;
    case send::InputReader::Next::Problem:
        inputChanged(problem.message);
        return false;
    case send::InputReader::Next::Row:
        break;
    }
    send::RowCheck found;
    if (const std::string trouble = send::checkRow(row, checkOptions, found); !trouble.empty()) {
        inputChanged(trouble);
        return false;
    }
    return true;
}

bool Run::takeRow(InputRow& row) {
    if (check.followers().firstOf(row.line) != 0) return false;
    if (adopted.count(row.line)) return false;
    if (!journalRows) {
        // Nothing outlives a run without a journal to hold a key against,
        // and the check finds the file's own repeated keys: kqClient is
        // given none, so it keeps none in memory.
        row.key.reset();
        return true;
    }
    const LineRecord* record = journalRows->find(row.line);
    if (!journalRows->error().empty()) {
        std::lock_guard guard(lock);
        errors.push_back("journal: " + journalRows->error());
        submitting = false;
        return false;
    }
    if (!record || !isSettled(record->outcome)) {
        row.key = keyOf(row, record);
        return true;
    }
    // Settled in an earlier run: listed with the outcome it had.
    std::lock_guard guard(lock);
    Line& line = lines[row.line];
    line.row.line = row.line;
    line.row.recipient = row.recipient;
    update(line, [&] {
        line.record = *record;
        line.submitted = true;
        line.accepted = tookIt(record->outcome);
    });
    // A record of an earlier kqSend gets the line's content, so that the
    // journal can be carried over to an edited input later.
    if (line.record.recipient.empty()) {
        describe(line.record, row);
        journal->record(line.record);
        if (journal->pendingCount() >= JournalBatch) {
            std::string error;
            if (!journal->flush(error)) errors.push_back("journal: " + error);
        }
    }
    writeResult(line);
    retire(row.line);
    return false;
}

void Run::submitSome() {
    const std::size_t window = outboxWindow();
    std::size_t room = 0;
    {
        std::lock_guard guard(lock);
        // A line sent now could not be listed: the rest stay unsent.
        if (submitting && !resultsError.empty()) {
            submitting = false;
            tell("cannot write " + (settings.results == "-" ? std::string("the results") : settings.results) +
                 ": " + resultsError + "; no more lines are sent");
        }
        room = std::min(SubmitBatch, waiting < window ? window - waiting : 0);
    }
    std::vector<InputRow> taken;
    InputRow row;
    while (submitting && taken.size() < room) {
        // Rows the outbox had no room for were taken already, with their keys.
        if (!ahead.empty()) {
            taken.push_back(std::move(ahead.front()));
            ahead.pop_front();
            continue;
        }
        if (!nextRow(row)) break;
        if (takeRow(row)) taken.push_back(std::move(row));
    }
    if (taken.empty()) return;
    if (journal && !writeAhead(taken)) return;
    std::vector<kqc_sms> batch;
    std::vector<kqc_submit_options> choices(taken.size());
    batch.reserve(taken.size());
    for (std::size_t k = 0; k < taken.size(); ++k) {
        batch.push_back(smsOf(taken[k]));
        kqc_submit_options& choice = choices[k];
        kqc_submit_options_init(&choice);
        choice.priority = taken[k].high ? KQC_PRIORITY_HIGH : KQC_PRIORITY_NORMAL;
        choice.key = taken[k].key ? taken[k].key->c_str() : nullptr;
    }
    std::vector<char[9]> ids(batch.size());
    std::size_t queued = 0;
    const int status = kqc_submit_many_ex(client, batch.data(), choices.data(), batch.size(), ids.data(), &queued);
    const std::int64_t now = wallClockMs();
    std::lock_guard guard(lock);
    for (std::size_t k = 0; k < queued; ++k) {
        const int number = taken[k].line;
        Line& line = lines[number];
        describe(line.record, taken[k]);
        line.row = std::move(taken[k]);
        line.row.text = std::string();  // kqClient has its own copy
        update(line, [&] {
            line.submitted = true;
            line.record.line = number;
            line.record.messageId = ids[k];
            line.record.outcome.clear();
            line.record.submittedAtMs = now;
            line.record.attempts = 0;
            line.record.key = line.row.key ? *line.row.key : std::string();
        });
        byMessageId[line.record.messageId] = number;
        unheard.insert(number);
        ++waiting;
        if (journal) journal->record(line.record);
        // Events that came before the id was known here.
        if (const auto early = orphans.find(line.record.messageId); early != orphans.end()) {
            const std::vector<Orphan> events = std::move(early->second);
            orphans.erase(early);
            for (const Orphan& o : events) applyOutcome(number, o.outcome, o.code, o.message, o.attempts);
        }
    }
    // Every id submitted is known now: what is left is for lines already
    // done with (a late or second report).
    orphans.clear();
    if (queued < taken.size()) {
        // Full: the rest go on a later pass. Anything else ends the run's
        // submitting and leaves them unsent.
        ahead.insert(ahead.begin(), std::make_move_iterator(taken.begin() + static_cast<std::ptrdiff_t>(queued)),
                     std::make_move_iterator(taken.end()));
        if (status != KQC_ERR_FULL) {
            errors.push_back(std::string("submit: ") + kqc_strerror(status));
            submitting = false;
        }
    }
}

bool Run::writeAhead(std::vector<InputRow>& taken) {
    std::vector<LineRecord> records(taken.size());
    for (std::size_t k = 0; k < taken.size(); ++k) {
        records[k].line = taken[k].line;
        records[k].key = taken[k].key ? *taken[k].key : std::string();
        describe(records[k], taken[k]);
    }
    std::lock_guard guard(lock);
    std::string error;
    if (journal->writeAhead(records, error)) return true;
    // A message handed over unrecorded could be sent twice by a resumed
    // run: the rest stay unsent.
    errors.push_back("journal: " + error + "; no more lines are sent");
    submitting = false;
    ahead.insert(ahead.begin(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    return false;
}

void Run::settleKnownKeys() {
    {
        std::lock_guard guard(lock);
        if (unheard.empty()) return;
    }
    kqc_stats stats{};
    const bool holdsNone = kqc_stats_get(client, &stats) == KQC_OK && stats.queued == 0 && stats.in_flight == 0;
    std::lock_guard guard(lock);
    if (!holdsNone) {
        quietLines.clear();
        return;
    }
    const auto now = Clock::now();
    if (quietLines.empty()) {
        quietLines.assign(unheard.begin(), unheard.end());
        quietSince = now;
        return;
    }
    if (now - quietSince < KnownKeyWait) return;
    const std::int64_t at = wallClockMs();
    for (const int number : quietLines) {
        if (!unheard.count(number)) continue;
        Line& line = lines.at(number);
        update(line, [&] {
            line.record.outcome = "submitted";
            // When the earlier run sent it is not known.
            line.record.submittedAtMs = 0;
            line.record.finishedAtMs = at;
        });
        if (waiting > 0) --waiting;
        if (journal) journal->record(line.record);
        writeResult(line);
        retire(number);
    }
    quietLines.clear();
    tellKnownKeys();
}

void Run::tellKnownKeys() {
    tell((settings.journal.empty() ? std::string("kqClient") : settings.journal + ".outbox") +
         " knew the keys of lines whose outcome the journal had not kept: an earlier run sent them, so they are not sent "
         "again, and what became of them is not known (listed \"submitted\")");
}

bool Run::drained(Clock::time_point until) {
    kqc_stats stats{};
    if (kqc_stats_get(client, &stats) == KQC_OK && stats.queued == 0 && stats.in_flight == 0) return true;
    std::lock_guard guard(lock);
    return connectionsClosed >= settings.connections || Clock::now() >= until;
}

bool Run::finished(int& status) {
    std::lock_guard guard(lock);
    // kqClient tries no connection again that it closed itself: nothing
    // can come of waiting for --give-up-after.
    if (connectionsClosed >= settings.connections) {
        tellEachGateway();
        if (loginRefused) {
            status = send::LoginRefused;
            return true;
        }
        tell("giving up: every connection to " + gateway + " ended for good: " + lastClosedReason);
        status = send::NoConnection;
        return true;
    }
    const auto now = Clock::now();
    const auto giveUpAfter = std::chrono::seconds(settings.giveUpAfterSeconds);
    const std::string seconds = std::to_string(settings.giveUpAfterSeconds) + " s";
    if (connectionsUp == 0 && now - lastDown >= giveUpAfter) {
        tellEachGateway();
        tell("giving up: no connection logged in at " + gateway + " for " + seconds);
        status = send::NoConnection;
        return true;
    }
    if (moreToSubmit() || waiting > 0 || tally.awaitingAcceptance > 0) {
        // A gateway that keeps the connection but never answers, or closes
        // each one after the login, moves nothing: that ends a run too.
        if (now - lastAnswer < giveUpAfter) return false;
        tell("giving up: nothing accepted, answered or reported by " + gateway + " for " + seconds);
        status = send::NoConnection;
        return true;
    }
    if (tally.awaitingReport == 0 || settings.waitReportsSeconds == 0) return true;
    return now - lastAcceptance >= std::chrono::seconds(settings.waitReportsSeconds);
}

// What can be refused before any file is opened or written.
bool Run::checkBeforeOpening() const {
    // kqClient refuses them at open too, but could not say which value is wrong.
    if (kq::protocol::holdsReservedByte(settings.password)) {
        std::fprintf(stderr, "kqSend: the password holds \"&\", STX or ETX, which a login cannot "
                             "carry; the gateway's account needs another password\n");
        return false;
    }
    if (kq::protocol::holdsReservedByte(settings.user)) {
        std::fprintf(stderr, "kqSend: the user name holds \"&\", STX or ETX, which a login cannot carry\n");
        return false;
    }
    if (settings.results.empty() || settings.results == "-" || settings.input.empty() ||
        settings.input == "-")
        return true;
    // The same file under another name, or through a link, is still the input.
    if (kq::platform::sameFile(settings.input, settings.results)) {
        std::fprintf(stderr, "kqSend: --results %s is the input file; give another file for the results\n",
                     settings.results.c_str());
        return false;
    }
    return true;
}

bool Run::openResults() {
    if (settings.results.empty()) return true;
    // Rows end in "\n" on every system: no "\r\n" from Windows' text mode.
    if (settings.results == "-") {
        results = stdout;
        kq::platform::makeBinary(stdout);
    } else {
        results = kq::platform::openFile(settings.results, "wb");
        if (!results) {
            std::fprintf(stderr, "kqSend: cannot write %s: %s\n", settings.results.c_str(),
                         std::strerror(errno));
            return false;
        }
    }
    const char* header =
        "line,recipient,message_id,outcome,status_code,status_message,attempts,submitted_at,"
        "finished_at\n";
    // A file that takes nothing (a full disk, /dev/full) is refused before
    // anything is sent.
    if (std::fputs(header, results) < 0 || std::fflush(results) != 0) {
        std::fprintf(stderr, "kqSend: cannot write %s: %s\n", settings.results.c_str(),
                     std::strerror(errno));
        if (results != stdout) std::fclose(results);
        results = nullptr;
        return false;
    }
    return true;
}

int Run::execute(const std::vector<std::string>& command) {
    if (!checkBeforeOpening()) return send::UsageError;
    // The journal first: a run refused its journal writes nothing at all.
    if (!settings.journal.empty() && !openJournal(settings.inputIdentity)) return send::UsageError;
    if (std::string held; journal && kq::platform::environmentVariable(HoldJournalVariable, held) && held == "1")
        journal->holdBack(true);
    if (!openResults()) return send::UsageError;

    kqc_options options;
    kqc_options_init(&options);
    options.host = settings.host.c_str();
    options.port = settings.port;
    if (!settings.gateways.empty()) options.gateways = gatewayList.c_str();
    options.tls = settings.tls ? 1 : 0;
    if (!settings.caFile.empty()) options.tls_ca_file = settings.caFile.c_str();
    if (!settings.serverName.empty()) options.tls_server_name = settings.serverName.c_str();
    if (!settings.certFile.empty()) options.tls_cert_file = settings.certFile.c_str();
    if (!settings.keyFile.empty()) options.tls_key_file = settings.keyFile.c_str();
    options.user = settings.user.c_str();
    options.password = settings.password.c_str();
    options.connections = settings.connections;
    options.close_drain_ms = CloseDrainMs;
    const std::string outbox = settings.journal + ".outbox";
    if (!settings.journal.empty()) options.store_path = outbox.c_str();
    // A message written and unanswered when its connection dropped is
    // never written again: lost rather than sent twice.
    options.after_drop = settings.atMostOnce ? KQC_HOLD : KQC_RESEND;
    options.max_rate = settings.rate;
    options.max_in_flight = settings.window;
    if (!settings.retryCodes.empty()) options.retry_codes = settings.retryCodes.c_str();
    options.callback = &Run::callback;
    options.context = this;
    if (const int opened = kqc_open(&options, &client); opened != KQC_OK) {
        for (const std::string& line : errors) std::fprintf(stderr, "kqSend: %s\n", line.c_str());
        std::fprintf(stderr, "kqSend: %s\n", kqc_strerror(opened));
        return opened == KQC_ERR_INVALID ? send::UsageError : send::SomeNotAccepted;
    }
    if (!settings.journal.empty()) adoptRecovered();

    send::Progress progress(stderr, kq::platform::redrawOf(stderr), settings.quiet);
    int status = send::AllAccepted;
    bool ended = false;
    {
        std::lock_guard guard(lock);
        lastDown = lastAnswer = Clock::now();
    }
    // Set by Ctrl+C: no more submits, and what kqClient holds gets until then
    // to be accepted (never longer than the run would wait for a gateway).
    std::optional<Clock::time_point> drainUntil;
    while (!ended) {
        if (interrupts > 0 && !drainUntil) {
            status = send::Interrupted;
            submitting = false;
            drainUntil = Clock::now() + std::min<Clock::duration>(
                                            InterruptDrain, std::chrono::seconds(settings.giveUpAfterSeconds));
        }
        if (!drainUntil) submitSome();
        settleKnownKeys();
        ended = drainUntil ? drained(*drainUntil) : finished(status);
        std::vector<std::string> lines;
        {
            std::lock_guard guard(lock);
            lines.swap(errors);
            if (journal) {
                std::string error;
                if (!journal->flush(error)) lines.push_back("journal: " + error);
            }
        }
        for (const std::string& line : lines) progress.say(line);
        progress.update(counts());
        if (!ended) std::this_thread::sleep_for(LoopPeriod);
    }
    kqc_close(client);
    kqc_free(client);
    client = nullptr;
    if (journal) journal->holdBack(false);

    // What is left gets the outcome it had when the run ended.
    const std::int64_t now = wallClockMs();
    {
        std::lock_guard guard(lock);
        std::vector<int> left;
        for (const auto& [number, line] : lines) left.push_back(number);
        std::sort(left.begin(), left.end());
        for (const int number : left) {
            Line& line = lines.at(number);
            LineRecord& r = line.record;
            if (line.submitted && !line.record.messageId.empty() && unheard.count(number)) {
                // Never heard of, not even at the close: a key the store knew.
                update(line, [&] {
                    r.outcome = "submitted";
                    r.submittedAtMs = 0;
                    r.finishedAtMs = now;
                });
                tellKnownKeys();
            } else if (r.outcome.empty() || r.outcome == "unsent") {
                update(line, [&] {
                    const bool written = line.submitted && (line.timedOut || r.attempts > 0);
                    r.outcome = !written ? "unsent" : settings.atMostOnce ? "unconfirmed" : "unanswered";
                    if (!line.submitted) r.messageId.clear();
                    r.finishedAtMs = now;
                });
            }
            if (journal) journal->record(r);
            writeResult(line);
            retire(number);
        }
    }
    settleTheRest(now);
    if (journal) {
        std::string error;
        if (!journal->flush(error)) std::fprintf(stderr, "kqSend: journal: %s\n", error.c_str());
    }
    if (results == stdout && std::fflush(results) != 0) resultsFailed();
    if (results && results != stdout && std::fclose(results) != 0) resultsFailed();
    results = nullptr;
    progress.finish(counts());
    progress.summary(outcomes, listed, check.segments(), {deferrals, deferredLines, !settings.retryCodes.empty()});
    for (const std::string& line : errors) std::fprintf(stderr, "kqSend: %s\n", line.c_str());
    if (status == send::AllAccepted && !allGood) status = send::SomeNotAccepted;
    if (!resultsError.empty()) {
        // What was sent stays sent: not a usage error, which promises nothing was.
        std::fprintf(stderr, "kqSend: results %s are incomplete: %s\n",
                     settings.results == "-" ? "on standard output" : settings.results.c_str(),
                     resultsError.c_str());
        if (status == send::AllAccepted) status = send::SomeNotAccepted;
    }
    if (status == send::Interrupted)
        std::fprintf(stderr, "kqSend: %s\n", send::resumeHint(command, !settings.journal.empty()).c_str());
    return status;
}

void Run::settleTheRest(std::int64_t now) {
    InputRow row;
    while (nextRow(row)) {
        if (!takeRow(row)) continue;
        std::lock_guard guard(lock);
        Line& line = lines[row.line];
        line.row = std::move(row);
        update(line, [&] {
            line.record.line = line.row.line;
            line.record.outcome = "unsent";
            line.record.finishedAtMs = now;
            describe(line.record, line.row);
        });
        if (journal) journal->record(line.record);
        writeResult(line);
        retire(line.row.line);
        if (journal && journal->pendingCount() >= JournalBatch) {
            std::string error;
            if (!journal->flush(error)) errors.push_back("journal: " + error);
        }
    }
}

// Reads the whole input once and says what is wrong with it; true when
// nothing is.
bool checkInput(const Settings& settings, send::Input& input, send::InputCheck& check) {
    InputRow row;
    send::InputError problem;
    for (;;) {
        const auto next = input.next(row, problem);
        if (next == send::InputReader::Next::End) break;
        if (next == send::InputReader::Next::Row) check.add(row);
        else check.problem(problem);
    }
    check.finish(input.emptyRows(), input.emptyColumns());
    if (!input.readError().empty()) {
        std::fprintf(stderr, "kqSend: %s\n", input.readError().c_str());
        return false;
    }
    // The one message of the command line has no lines to name.
    const std::string name = settings.input.empty() ? "" : settings.input + ": ";
    for (const send::InputError& each : check.problems()) {
        std::string message = each.message;
        if (settings.input.empty() && message.rfind("line 1: ", 0) == 0) message.erase(0, 8);
        std::fprintf(stderr, "kqSend: %s%s\n", name.c_str(), message.c_str());
    }
    if (check.problemCount() > static_cast<long>(check.problems().size()))
        std::fprintf(stderr, "kqSend: %s%ld problems in all, the first %zu shown\n", name.c_str(),
                     check.problemCount(), check.problems().size());
    return check.problemCount() == 0;
}

}  // namespace

int kq::platform::utf8Main(int argc, char** argv) {
    Settings settings;
    if (const auto exit = send::parseCommandLine(argc, argv, settings)) return *exit;

    std::string error;
    const auto input = send::Input::open(settings, error);
    if (!input) {
        std::fprintf(stderr, "kqSend: %s\n", error.c_str());
        return send::UsageError;
    }
    // The whole input is checked before anything is sent.
    send::InputCheck check({settings.rawRecipients, settings.maxSegments, settings.dedup});
    if (!checkInput(settings, *input, check)) return send::UsageError;
    if (settings.dryRun) {
        std::fputs(send::describe(check).c_str(), stdout);
        return send::AllAccepted;
    }
    settings.inputIdentity = input->identity();
    if (!settings.quiet && check.duplicates().size() > 0)
        std::fprintf(stderr, "kqSend: %s%s\n", send::describeDuplicates(check.duplicates()).c_str(),
                     settings.dedup ? ", not sent again (--dedup)" : "; --dedup sends each once");
    if (!settings.quiet && check.trunkZerosDropped() > 0)
        std::fprintf(stderr, "kqSend: %s\n", send::describeTrunkZeros(check).c_str());
    if (!settings.quiet && check.sameKey().size() > 0)
        std::fprintf(stderr, "kqSend: %s, not sent: each is listed with that line's message and outcome\n",
                     send::describeSameKey(check.sameKey()).c_str());
    if (!send::readPassword(settings)) return send::UsageError;

    // A closed pipe or a file grown past its limit is then a failed write,
    // told as such, rather than the end of the process.
    kq::platform::onEndRequest(onInterrupt);

    input->restart();
    Run run(settings, *input, check);
    return run.execute(std::vector<std::string>(argv, argv + argc));
}
