// The gateway's behaviour: one handler per action, chosen once from the
// options, so each scenario is a choice of handlers rather than a flag tested
// on every PDU. It drives a session through the session's own controls; the
// session knows it only as the function that answers a request.
#pragma once

#include "conversation.h"
#include "ledger.h"
#include "options.h"
#include "rate.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kq::sim {

class Session;

class Gateway {
public:
    explicit Gateway(const Options& options);

    // A request the client sent, on the session's loop thread.
    void handle(Session& session, const ReceivedFrame& request);
    // A session has ended, however it came to.
    void ended(Session& session);

private:
    using Handler = std::function<void(Session&, const ReceivedFrame&)>;
    using Step = std::function<void(Session&)>;
    // What happens once a session has accepted its Nth SMS.
    struct Stop {
        int after;
        Step step;
    };

    Handler versionHandler() const;
    Handler submissionHandler();
    static Handler loggedInOnly(Handler handler);
    // Takes in at most options.window SMS of a session at a time.
    void takeInWindowed(Session& session, const ReceivedFrame& request);
    // An SMS of the window was answered: the next waiting ones go in.
    void letNextIn(Session& session);
    void answerLogin(Session& session, const ReceivedFrame& request);
    bool withinRate(const std::string& user);
    void accept(Session& session, const ReceivedFrame& request, const std::string& messageId);
    void throttle(Session& session, const ReceivedFrame& request);
    // Every answer to an SMS taken in goes this way.
    void answerSubmission(Session& session, const std::string& pdu, std::function<void(bool written)> done = {});
    void scheduleReport(Session& session, PendingReport pending);
    void sendInbound(Session& session);
    // The session's open reports go to the account's next session ...
    void handOn(Session& session);
    // ... which takes them once it has logged in.
    void takeCarried(Session& session);

    const Options& options;
    std::unordered_map<std::string, Handler> handlers;
    // What becomes of an SMS once it is taken in: rejected, throttled or accepted.
    Handler submit;
    std::function<bool(const ReceivedFrame&)> loginPolicy;
    std::function<bool(const std::string& user, const std::string& password)> credentialsHold;
    std::vector<Step> onLogin;
    std::vector<Step> onLoginWritten;
    std::vector<Stop> stops;
    int reportCopies = 0;
    std::atomic<int> logins{0};

    std::mutex carriedLock;
    std::map<std::string, std::vector<PendingReport>> carried;  // by user name

    // Shared by the sessions of an account, whatever loop serves them.
    std::mutex ratesLock;
    std::unordered_map<std::string, RateLimit> rates;  // by user name
};

}  // namespace kq::sim
