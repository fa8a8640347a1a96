// How a simulated gateway behaves: the account, the automatic answers and the
// scenario switches, all combinable. kqSim sets them from its command line;
// tests set them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace kq::sim {

// The project's version, set by the build.
#ifndef KQ_VERSION
#define KQ_VERSION "0"
#endif
inline constexpr char Version[] = KQ_VERSION;

// By default the bound the client itself keeps for one inbound PDU.
inline constexpr std::size_t DefaultMaxUnframedBytes = 1024 * 1024;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port, see Engine::port()
    std::string user = "admin";
    std::string password;
    // user -> password; when not empty it replaces user and password.
    std::map<std::string, std::string> accounts;

    // Delay between accepting an SMS and sending its delivery report;
    // negative: no automatic reports.
    int reportDelayMs = 50;
    // Off: the gateway answers nothing by itself; the test sends what it likes.
    bool autoRespond = true;
    bool refuseLogin = false;
    // The first K logins over all sessions are refused, later ones accepted.
    int refuseLogins = 0;
    // Each automatic reply goes in two segments, splitGapMs apart.
    bool splitReplies = false;
    int splitGapMs = 20;
    // Close the connection right after accepting a login.
    bool closeAfterLogin = false;

    enum class Handshake {
        Full,               // answer version and login requests
        VersionOnly,        // answer the version request, never the login
        None,               // answer neither
        CloseBeforeVersion  // close the connection instead of the version reply
    };
    Handshake handshake = Handshake::Full;

    // Stop reading for this long after accepting a login (0: never).
    int stallMs = 0;
    // SO_RCVBUF of accepted sockets (0: the system's), small to make a
    // stalled gateway back the client up quickly.
    int receiveBufferBytes = 0;
    // A client that sends more than this without an ETX is disconnected.
    std::size_t maxUnframedBytes = DefaultMaxUnframedBytes;

    // ---- Scenarios ------------------------------------------------------------
    // An SMS whose recipient starts with this is rejected and gets no report.
    std::string rejectPrefix;
    // An SMS whose recipient starts with this is accepted; its report says failed.
    std::string failPrefix;
    // An SMS whose recipient starts with this is answered as a throttled one,
    // every time it comes (throttleCode, "throttled"): a recipient the gateway
    // always defers.
    std::string deferPrefix;
    // After writing the acceptance of its Nth accepted SMS a session is closed
    // cleanly by the gateway (0: never).
    int dropAfter = 0;
    // After its Nth accepted SMS a session reads and answers nothing more, its
    // connection left open (0: never).
    int muteAfter = 0;
    // Every delivery report goes twice, with two gateway transaction ids.
    bool duplicateReports = false;
    // The open reports of a session the client ended (closed, reset, killed)
    // go to the account's next session too, as they do after a drop or mute.
    bool keepReports = false;
    // Each logged-in session receives an inbound SMS this often (0: never).
    int inboundEveryMs = 0;
    // The acceptance of each SMS waits this long.
    int acceptDelayMs = 0;
    // Each account accepts at most this many SMS in any second, over all its
    // sessions; an SMS beyond gets throttleCode and "throttled" (0: no limit).
    int maxRate = 0;
    // Of a throttled SMS, for maxRate and deferPrefix.
    std::string throttleCode = "88";
    // A session answers this many SMS at a time; the ones read beyond wait
    // their turn, in order, until an earlier one is answered (0: no limit).
    int window = 0;

    // ---- TLS ------------------------------------------------------------------
    // PEM files; with a certificate and its key the listener speaks TLS 1.2
    // or newer, and each session's handshake comes before its first PDU.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    // With it, a client must show a certificate signed by this CA (PEM).
    std::string tlsClientCaFile;

    // ---- Running --------------------------------------------------------------
    // Keep every PDU for the tests to inspect; off, only counts are kept and
    // an ended session is folded into the totals.
    bool keepPdus = true;
    // Off: no line per PDU, only sessions, faults and the summary.
    bool logPdus = true;
    // Event-loop threads serving the sessions.
    int threads = 1;

    // One readable line per event, without a line end; called from loop
    // threads, one call at a time.
    std::function<void(const std::string&)> log;
    // Called on a loop thread when a session has ended.
    std::function<void(int sessionId)> onSessionEnd;
};

}  // namespace kq::sim
