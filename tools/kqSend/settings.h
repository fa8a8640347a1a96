// kqSend's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq::send {

enum ExitStatus : int {
    AllAccepted = 0,
    UsageError = 2,
    LoginRefused = 4,
    SomeNotAccepted = 5,
    NoConnection = 6,
    Interrupted = 130,
};

struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 9500;
    // HOST:PORT each, tried in order instead of host and port when given.
    std::vector<std::string> gateways;
    bool tls = false;
    std::string caFile, serverName, certFile, keyFile;  // empty: none
    std::string user = "admin";
    std::string password;
    int connections = 1;
    double rate = 0;         // SMS per second for the whole run; 0: as fast as the connections go
    int window = 0;          // SMS written and unanswered per connection; 0: no limit
    std::string retryCodes;  // gateway status codes meaning "try later", e.g. "88,89"
    std::string originator;
    std::string type = "SMS:TEXT";
    std::string input;    // a path, "-" for standard input, empty: the one message below
    std::string results;  // a path, "-" for standard output, empty: none
    std::string journal;  // empty: no journal
    bool resumeEdited = false;  // a journal of another version of the input carries over its unchanged lines
    int waitReportsSeconds = 60;
    int giveUpAfterSeconds = 60;
    bool quiet = false;
    bool dryRun = false;         // check and describe the input, send nothing
    bool rawRecipients = false;  // recipients go as written, unchecked
    bool dedup = false;          // a line repeating an earlier one's recipient and text is not sent
    int maxSegments = 0;         // 0: texts of any length
    bool ignoreColumns = false;  // unknown input columns are skipped
    bool atMostOnce = false;     // nothing written is ever written again
    char delimiter = ',';        // of the input
    std::string inputIdentity;  // of the input's content, for the journal
    // RECIPIENT TEXT
    std::string recipient;
    std::string text;
};

// Reads the command line. On --help or --version prints and returns the
// status to exit with; on a usage error prints the problem and returns
// UsageError. Otherwise nullopt, with `settings` filled in (the password
// still empty).
std::optional<int> parseCommandLine(int argc, char** argv, Settings& settings);

// The password from KQ_PASSWORD, or asked for on a terminal without echo;
// false (after a usage line) when neither is there.
bool readPassword(Settings& settings);

}  // namespace kq::send
