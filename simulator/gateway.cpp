/*
 * Plays the gateway's side of each conversation. The constructor turns the options into a table of
 * handlers by action, the steps to run at login and the stops that end a session after so many
 * SMS; handle() then only looks up the action, and one without a handler gets no answer. An SMS
 * passes the login check, the window if there is one, then the reject, defer and rate checks
 * before accept(). Its answer leaves through answerSubmission(), which also frees its place in the
 * window. State of one session is in its Conversation, while login count, rates and carried
 * reports are shared by all sessions.
 */
#include "gateway.h"

#include "session.h"
#include "text.h"

#include <algorithm>

namespace kq::sim {
namespace {

// Status codes: success, refusal of a request, failure of a delivery.
constexpr char Ok[] = "0";
constexpr char Refused[] = "1";
constexpr char Failed[] = "2";
constexpr char AcceptedLogin[] = "active account";
constexpr char RefusedLogin[] = "invalid login";
constexpr char InboundOriginator[] = "+4912345";
// A blank, a letter beyond ASCII and an "&": what an inbound text must survive.
constexpr char InboundText[] = "Hallo J\xC3\xBCrgen & Co";
constexpr char Throttled[] = "throttled";
// A session with this many SMS waiting for its window reads nothing more
// until one goes in: a client that ignores the window backs up instead of
// filling the gateway's memory.
constexpr std::size_t MaxWaitingSms = 512;

// A text shorter than the prefix does not match, but an empty prefix matches everything, so
// callers test for an empty option first.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::string reply(const std::string& transactionId, const std::string& action, const std::string& statusCode,
                  const std::string& statusMessage) {
    return gatewayPdu({{"transactionid", transactionId},
                       {"action", action},
                       {"statuscode", statusCode},
                       {"statusmessage", formEncode(statusMessage)}});
}

std::string sendMessageReply(const std::string& transactionId, const std::string& statusCode,
                             const std::string& statusMessage, const std::string& messageId) {
    return gatewayPdu({{"transactionid", transactionId},
                       {"action", "sendmessage"},
                       {"statuscode", statusCode},
                       {"statusmessage", formEncode(statusMessage)},
                       {"messageid", formEncode(messageId)}});
}

// A missing or empty messageid is replaced by one from the session. Each SMS should pass here
// once, so that its answer and its report name the same id.
std::string messageIdOf(Session& session, const ReceivedFrame& request) {
    std::string messageId = percentDecode(valueOf(request.fields, "messageid"));
    return messageId.empty() ? session.nextMessageId() : messageId;
}

}  // namespace

// ---- Choosing the handlers ------------------------------------------------------

Gateway::Gateway(const Options& options) : options(options) {
    // A scripted gateway answers nothing: the test writes every byte itself.
    if (!options.autoRespond) return;

    // With Handshake::None the handler is empty and no entry is made, so getversion goes
    // unanswered.
    if (Handler version = versionHandler()) handlers["getversion"] = std::move(version);
    if (options.handshake == Options::Handshake::Full)
        handlers["login"] = [this](Session& session, const ReceivedFrame& request) { answerLogin(session, request); };
    // Set before the handlers that use it: without a window it is wrapped directly, with one it is
    // called by takeInWindowed() and letNextIn().
    submit = submissionHandler();
    if (options.window > 0)
        handlers["sendmessage"] = loggedInOnly(
            [this](Session& session, const ReceivedFrame& request) { takeInWindowed(session, request); });
    else
        handlers["sendmessage"] = loggedInOnly(submit);
    handlers["keepalive"] = loggedInOnly([](Session& session, const ReceivedFrame& request) {
        session.reply(reply(request.transactionId, "keepalive", Ok, "ok"));
    });

    credentialsHold = [this](const std::string& user, const std::string& password) {
        // Once the accounts table has an entry, it alone decides; the single user and password
        // pair is no longer consulted.
        if (this->options.accounts.empty()) return user == this->options.user && password == this->options.password;
        const auto account = this->options.accounts.find(user);
        return account != this->options.accounts.end() && account->second == password;
    };
    if (options.refuseLogin) {
        loginPolicy = [](const ReceivedFrame&) { return false; };
    } else {
        loginPolicy = [this](const ReceivedFrame& request) {
            // Counted over all sessions, refused or not.
            const int login = ++logins;
            // With refuseLogins at 2, the first two logins fail whatever they carry, and from the
            // third on the credentials decide.
            return login > this->options.refuseLogins &&
                   credentialsHold(valueOf(request.fields, "username"), valueOf(request.fields, "password"));
        };
    }

    // These steps run in the order they are added, so carried reports are scheduled before a stall
    // pauses the session.
    onLogin.push_back([this](Session& session) { takeCarried(session); });
    if (options.stallMs > 0)
        onLogin.push_back([this](Session& session) {
            session.pauseUntil(Clock::now() + Millis(this->options.stallMs));
        });
    if (options.inboundEveryMs > 0)
        onLogin.push_back([this](Session& session) {
            session.after(Millis(this->options.inboundEveryMs), [this](Session& s) { sendInbound(s); });
        });
    // Kept apart from onLogin because the close must wait until the login answer is written, or
    // the client might not get to see it.
    if (options.closeAfterLogin)
        onLoginWritten.push_back([](Session& session) { session.closeNow("closed by gateway"); });

    // A drop comes before a mute when both fall on the same SMS.
    if (options.dropAfter > 0)
        stops.push_back({options.dropAfter, [this](Session& session) {
                             session.leave("dropped after " + std::to_string(this->options.dropAfter) +
                                           " accepted SMS");
                             handOn(session);
                         }});
    if (options.muteAfter > 0)
        stops.push_back({options.muteAfter, [this](Session& session) {
                             session.mute("muted after " + std::to_string(this->options.muteAfter) +
                                          " accepted SMS");
                             handOn(session);
                         }});

    // A delay of 0 still means a report, due at once; only a negative delay skips this.
    if (options.reportDelayMs >= 0) reportCopies = options.duplicateReports ? 2 : 1;
}

void Gateway::handle(Session& session, const ReceivedFrame& request) {
    const auto handler = handlers.find(request.action);
    if (handler != handlers.end()) handler->second(session, request);
}

Gateway::Handler Gateway::versionHandler() const {
    switch (options.handshake) {
    case Options::Handshake::CloseBeforeVersion:
        return [](Session& session, const ReceivedFrame&) { session.closeNow("closed by gateway"); };
    case Options::Handshake::None:
        return {};
    case Options::Handshake::Full:
    case Options::Handshake::VersionOnly:
        break;
    }
    // With VersionOnly this answer is all the handshake gives: login has no handler then, so no
    // session gets past loggedInOnly().
    return [](Session& session, const ReceivedFrame& request) {
        session.reply(gatewayPdu({{"transactionid", request.transactionId},
                                  {"action", "getversion"},
                                  {"statuscode", Ok},
                                  {"statusmessage", "ok"},
                                  {"version", formEncode(std::string("kqSim ") + Version)}}));
    };
}

Gateway::Handler Gateway::loggedInOnly(Handler handler) {
    return [handler = std::move(handler)](Session& session, const ReceivedFrame& request) {
        // Looked up at each request, not when the handler is wrapped, because one wrapped handler
        // serves all sessions before and after their login.
        if (session.conversation().loggedIn) return handler(session, request);
        session.log("-- " + request.action + " before login, refused");
        // This refusal replies directly instead of through answerSubmission(): the SMS never
        // entered the window, so there is no place to give back. An SMS answer also has to carry a
        // messageid, which the plain reply lacks.
        if (request.action == "sendmessage")
            session.reply(sendMessageReply(request.transactionId, Refused, "not logged in", messageIdOf(session, request)));
        else
            session.reply(reply(request.transactionId, request.action, Refused, "not logged in"));
    };
}

Gateway::Handler Gateway::submissionHandler() {
    // The chain is built from the inside out, so the check wrapped last runs first: reject, then
    // defer, then rate, then accept. With rejectPrefix "+49" and deferPrefix "+491", an SMS to
    // "+4915" is rejected and never deferred.
    Handler accepting = [this](Session& session, const ReceivedFrame& request) {
        accept(session, request, messageIdOf(session, request));
    };
    // Behind the rejection, so only an SMS that would be accepted counts
    // against the account's rate.
    if (options.maxRate > 0)
        accepting = [this, accepted = std::move(accepting)](Session& session, const ReceivedFrame& request) {
            if (withinRate(session.conversation().user)) return accepted(session, request);
            throttle(session, request);
        };
    // Deferred before the rate is asked, so it uses none of the rate.
    if (!options.deferPrefix.empty())
        accepting = [this, accepted = std::move(accepting)](Session& session, const ReceivedFrame& request) {
            if (!startsWith(percentDecode(valueOf(request.fields, "recipient")), options.deferPrefix))
                return accepted(session, request);
            throttle(session, request);
        };
    if (options.rejectPrefix.empty()) return accepting;
    return [this, accepting](Session& session, const ReceivedFrame& request) {
        if (!startsWith(percentDecode(valueOf(request.fields, "recipient")), options.rejectPrefix))
            return accepting(session, request);
        // Sent at once, without acceptDelayMs, but through answerSubmission() so that the place in
        // the window is freed.
        answerSubmission(session,
                         sendMessageReply(request.transactionId, Refused, "rejected", messageIdOf(session, request)));
    };
}

// ---- The window ---------------------------------------------------------------

void Gateway::takeInWindowed(Session& session, const ReceivedFrame& request) {
    Conversation& talk = session.conversation();
    // An SMS goes straight in only if nobody waits; otherwise it would overtake earlier ones. With
    // a window of 2, the first two go in and a third waits until one of them is answered.
    if (talk.inWindow < options.window && talk.waiting.empty()) {
        ++talk.inWindow;
        return submit(session, request);
    }
    talk.waiting.push_back(request);
    if (talk.waiting.size() >= MaxWaitingSms) session.holdReading(true);
}

// Called once for each answered SMS. Each answer path must reach it exactly once: a missed call
// would shrink the window for the rest of the session, an extra one would widen it.
void Gateway::letNextIn(Session& session) {
    Conversation& talk = session.conversation();
    --talk.inWindow;
    // An SMS let in below and answered at once (a rejection, say) comes back
    // here; the loop goes on in its place.
    if (talk.lettingIn) return;
    // Example with a window of 1 and A and B waiting, both to be rejected: A goes in and inWindow
    // is 1, its rejection calls back here and makes it 0, and the loop takes B. Without the flag
    // each rejection would nest one call deeper, up to the length of the queue.
    talk.lettingIn = true;
    // A session that stopped answering lets nothing more in.
    while (talk.answering && talk.inWindow < options.window && !talk.waiting.empty()) {
        // Moved out before the pop, which destroys the element while submit() still needs the
        // request.
        const ReceivedFrame next = std::move(talk.waiting.front());
        talk.waiting.pop_front();
        ++talk.inWindow;
        submit(session, next);
    }
    talk.lettingIn = false;
    // Reading resumes as soon as 511 or fewer wait.
    if (talk.waiting.size() < MaxWaitingSms) session.holdReading(false);
}

// ---- Login ----------------------------------------------------------------------

void Gateway::answerLogin(Session& session, const ReceivedFrame& request) {
    // Asked once per login request, since asking also counts the login towards refuseLogins.
    const bool accepted = loginPolicy(request);
    const std::string pdu = reply(request.transactionId, "login", accepted ? Ok : Refused,
                                  accepted ? AcceptedLogin : RefusedLogin);
    // A refused login gets its answer and nothing else; the session is not closed here, so the
    // client may try again on it.
    if (!accepted) return session.reply(pdu);

    Session* self = &session;
    session.reply(pdu, [this, self](bool written) {
        if (written)
            for (const auto& step : onLoginWritten) step(*self);
    });
    // Must come before the steps below: takeCarried() finds the reports by the user stored in the
    // conversation. The login answer has already been handed to the session, so it precedes
    // whatever the steps send.
    session.markLoggedIn(valueOf(request.fields, "username"));
    for (const auto& step : onLogin) step(session);
}

// ---- SMS and reports --------------------------------------------------------------

bool Gateway::withinRate(const std::string& user) {
    std::lock_guard lock(ratesLock);
    // Read under the lock, so an account's times never go back.
    const auto now = Clock::now();
    // The first SMS of an account creates its rate and later ones find it again, so all sessions
    // of one account draw on the same allowance.
    return rates.try_emplace(user, options.maxRate).first->second.take(now);
}

void Gateway::answerSubmission(Session& session, const std::string& pdu, std::function<void(bool written)> done) {
    // The answer goes out before the next SMS is let in, which may be answered within that call;
    // the answers thus keep their order.
    session.reply(pdu, std::move(done));
    if (options.window > 0) letNextIn(session);
}

void Gateway::accept(Session& session, const ReceivedFrame& request, const std::string& messageId) {
    Conversation& talk = session.conversation();
    // Counted when the SMS is accepted, not when the answer leaves, so a delayed acceptance
    // already counts towards a stop. With dropAfter at 3, the third one picks the stop and turns
    // answering off.
    const int count = ++talk.accepted;
    const Stop* stop = nullptr;
    for (const auto& candidate : stops)
        if (candidate.after == count) {
            stop = &candidate;
            break;
        }
    // The session leaves once this acceptance is out; nothing more is answered.
    if (stop) talk.answering = false;

    const bool fails =
        !options.failPrefix.empty() && startsWith(percentDecode(valueOf(request.fields, "recipient")), options.failPrefix);
    // An SMS to failPrefix is still accepted with Ok; only its later report says that the delivery
    // failed.
    const OpenReport report{messageId, fails ? Failed : Ok, fails ? "failed" : "delivered"};
    const std::string pdu = sendMessageReply(request.transactionId, Ok, "message accepted", messageId);

    // May run after a delay, when the request is gone, so it holds copies of the answer and the
    // report. The stop is held by pointer, which stays valid because the constructor alone fills
    // the list.
    auto send = [this, pdu, report, stop](Session& s) {
        Session* self = &s;
        Session::Done done;
        if (stop)
            done = [stop, self](bool written) {
                // The step drops or mutes the session, so it waits until the acceptance is written
                // and is left out if the write failed.
                if (written) stop->step(*self);
            };
        // Scheduled first, so a session that leaves once this acceptance is out
        // hands its report on with the others.
        for (int copy = 0; copy < reportCopies; ++copy)
            scheduleReport(s, {report, Clock::now() + Millis(options.reportDelayMs)});
        answerSubmission(s, pdu, std::move(done));
    };
    // The SMS keeps its place in the window during the delay. A window of 2 with a delay of 100 ms
    // thus lets through at most about 20 SMS a second per session.
    if (options.acceptDelayMs > 0) session.after(Millis(options.acceptDelayMs), std::move(send));
    else send(session);
}

void Gateway::throttle(Session& session, const ReceivedFrame& request) {
    // Answered where its acceptance would have been; it counts for nothing,
    // neither towards a drop or mute nor a report.
    const std::string pdu =
        sendMessageReply(request.transactionId, options.throttleCode, Throttled, messageIdOf(session, request));
    auto send = [this, pdu](Session& s) { answerSubmission(s, pdu); };
    if (options.acceptDelayMs > 0) session.after(Millis(options.acceptDelayMs), std::move(send));
    else send(session);
}

void Gateway::scheduleReport(Session& session, PendingReport pending) {
    Conversation& talk = session.conversation();
    // Each copy of a report gets its own number, so duplicates of one message are sent and removed
    // separately.
    const std::uint64_t number = talk.nextReport++;
    // Rounded up so that the timer does not fire before the report is due: 1.2 ms left becomes 2
    // ms, and a time already past becomes 0.
    const auto delay = std::max(Millis(0), std::chrono::ceil<Millis>(pending.due - Clock::now()));
    talk.scheduled.emplace(number, std::move(pending));
    // The timer holds only the number, since handOn() may take the entry away before it fires. If
    // the session no longer answers, the entry stays in place for handOn() to collect.
    session.after(delay, [this, number](Session& s) {
        auto& scheduled = s.conversation().scheduled;
        const auto found = scheduled.find(number);
        // Gone when handed on meanwhile; a leaving session sends nothing more.
        if (found == scheduled.end() || !s.conversation().answering) return;
        // Copied because the erase destroys the entry it comes from.
        const OpenReport report = found->second.report;
        scheduled.erase(found);
        s.reply(deliveryReportPdu(s.nextTransactionId(), report.messageId, report.statusCode, report.statusMessage));
    });
}

void Gateway::sendInbound(Session& session) {
    if (!session.conversation().answering) return;
    session.reply(messageReceivedPdu(session.nextTransactionId(), InboundOriginator, session.conversation().user,
                                     InboundText, session.nextMessageId()));
    // Each inbound SMS sets the timer for the next, so the series ends by itself at the first call
    // that finds the session not answering.
    session.after(Millis(options.inboundEveryMs), [this](Session& s) { sendInbound(s); });
}

void Gateway::ended(Session& session) {
    // After a drop or mute this finds nothing left to hand on.
    if (options.keepReports) handOn(session);
}

// Collects the reports sent but not acknowledged, due again at once, and those still scheduled,
// which keep their due time. A drop or mute hands on regardless of keepReports; a session that
// merely ends does so only with it set.
void Gateway::handOn(Session& session) {
    Conversation& talk = session.conversation();
    std::vector<PendingReport> reports;
    const auto now = Clock::now();
    for (auto& report : session.ledger().handOnOpenReports()) reports.push_back({std::move(report), now});
    for (auto& [number, pending] : talk.scheduled) reports.push_back(std::move(pending));
    // Emptied so that timers still running find nothing to send and a second call does not hand on
    // the same reports twice.
    talk.scheduled.clear();
    // Leaves no empty entry behind, which the next login would otherwise announce as 0 reports.
    if (reports.empty()) return;
    session.log("-- " + std::to_string(reports.size()) + " report(s) kept for the account's next session");
    std::lock_guard lock(carriedLock);
    auto& kept = carried[talk.user];
    // Appended, not assigned: several sessions of one account may end before the next login takes
    // the reports.
    kept.insert(kept.end(), std::make_move_iterator(reports.begin()), std::make_move_iterator(reports.end()));
}

void Gateway::takeCarried(Session& session) {
    std::vector<PendingReport> reports;
    {
        std::lock_guard lock(carriedLock);
        const auto found = carried.find(session.conversation().user);
        if (found == carried.end()) return;
        // Taken out and erased under one lock, so if two sessions of an account log in together,
        // only one gets the reports. They are scheduled after the lock is released.
        reports = std::move(found->second);
        carried.erase(found);
    }
    session.log("-- " + std::to_string(reports.size()) + " report(s) kept from an earlier session");
    // Those whose time has passed go at once, the rest at their due time.
    for (auto& pending : reports) scheduleReport(session, std::move(pending));
}

}  // namespace kq::sim
