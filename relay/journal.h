// The outcomes and inbound SMS on their way into relay.db, appended to a file
// as kqClient passes them on. kqClient acknowledges a report or an inbound SMS
// to the gateway once the callback has returned, so one the relay had not
// committed yet when it was killed would be told by no one again: the next
// start takes it from here. A plain write reaches the kernel before the
// callback returns, which a kill -9 cannot undo; no sync, so a power cut may
// still lose the last ones.
#pragma once

#include "events.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kq::relay {

class OutcomeJournal {
public:
    OutcomeJournal() = default;
    ~OutcomeJournal();
    OutcomeJournal(const OutcomeJournal&) = delete;
    OutcomeJournal& operator=(const OutcomeJournal&) = delete;

    // What an earlier run left (the rotated file first), in order; a line
    // cut short by a kill is skipped.
    static std::vector<RelayEvent> readLeft(const std::string& path);
    // Starts a fresh file holding `keep`, then drops what an earlier run left.
    bool open(const std::string& path, const std::vector<RelayEvent>& keep, std::string& error);

    void append(const RelayEvent& event);
    std::size_t size() const { return bytes; }
    // The current file becomes the rotated one, a new one is begun; the
    // rotated file is dropped by forgetRotated once what it holds is committed.
    void rotate();
    void forgetRotated();
    bool hasRotated() const { return rotated; }

private:
    bool openFresh(const std::string& at);
    std::string file;
    int fd = -1;
    std::size_t bytes = 0;
    bool rotated = false;
    bool failing = false;
};

}  // namespace kq::relay
