// kqApi: client library for an SMS gateway's text protocol.
//
// The library exports one function, CreateSmsConnection, which returns a new
// connection. A connection is driven through the four operations below, in
// the order connect, login, sendMessage (any number of times), close. It is
// never freed: it lives until the process ends.
//
// Threads: every operation may be called from any thread. sendMessage calls
// may overlap each other and any other call. connect, login and close run
// one at a time: a call that comes while another of the three runs waits for
// it (a second close then finds the connection closed and returns 0; a second
// login finds it logged in and returns false). connect is refused while a
// login's workers run, until close.
#pragma once

#include <cstdint>
#include <string>

#if defined(_WIN32)
#  if defined(KQ_BUILDING_LIBRARY)
#    define KQ_EXPORT __declspec(dllexport)
#  else
#    define KQ_EXPORT __declspec(dllimport)
#  endif
#else
#  define KQ_EXPORT __attribute__((visibility("default")))
#endif

class kqApi {
public:
    // Connects to the gateway at a dotted-decimal IPv4 address. Returns 0, the
    // socket library's start-up error code, or -1 (also on a connection that is
    // logged in and not yet closed).
    virtual std::int32_t connect(std::string host, std::uint16_t port) = 0;

    // Runs the version and login exchange; true when the gateway accepted the
    // account and the connection's workers run.
    virtual bool login(std::string userName, std::string password) = 0;

    // Sends what is queued (within a bound), stops the workers and closes the
    // socket. Always returns 0.
    virtual std::int32_t close() = 0;

    // Queues one SMS and returns its eight-letter message id, or "" on failure
    // (after close, or once the connection's I/O worker has ended). Every id
    // returned is either written to the gateway or counted by close.
    virtual std::string sendMessage(std::string recipient, std::string messageData,
                                    std::string originator, std::string messageType,
                                    std::string serviceProvider) = 0;

protected:
    // Not virtual and not public: a connection is never deleted by its user.
    ~kqApi() = default;
};

// The factory the library exports by its plain name. Returns nullptr when no
// connection could be made; no exception leaves the library.
extern "C" KQ_EXPORT kqApi* CreateSmsConnection();

// The type of CreateSmsConnection, for callers that look it up at run time.
using CreateSmsConnectionFn = kqApi* (*)();
