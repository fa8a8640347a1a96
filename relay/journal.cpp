/*
 * Keeps events in an append-only file, one JSON object per line, so that a later start can read
 * back what was not yet committed. readLeft() collects the events of an earlier run, open() starts
 * a new file with those the caller still wants, and append() adds to it. rotate() and
 * forgetRotated() work as a pair that bounds the file: the old part is set aside, then deleted
 * once it is no longer needed. No method takes a lock, so calls on one journal must not overlap.
 */
#include "journal.h"

#include "log.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kq::relay {

namespace {

using nlohmann::json;

std::string rotatedName(const std::string& path) { return path + ".old"; }

// Inbound texts are kept byte for byte (hex): the next start looks for the
// very row, and a gateway's text need not be UTF-8.
std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // Unsigned, because a negative char would index outside `digits`. The high half comes first:
    // 'K' is 0x4b and becomes "4b".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of hex(). An odd last digit is dropped, so "4b7" gives the single byte 0x4b; a pair
// that does not start with a hex digit makes stoi throw, which readInto() catches.
std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// An outcome carries no "kind", and readInto() relies on that to tell the two apart. Field names
// here and there must change together.
std::string lineOf(const RelayEvent& event) {
    json line;
    if (event.kind == RelayEvent::Kind::Inbound)
        line = {{"kind", "inbound"}, {"account", event.account}, {"from", hex(event.from)},
                {"to", hex(event.to)},  {"text", hex(event.text)},   {"at", event.atMs}};
    else
        line = {{"account", event.account},   {"id", event.clientId},          {"status", event.status},
                {"final", event.final},       {"code", event.statusCode},      {"message", event.statusMessage},
                {"attempts", event.attempts}, {"at", event.atMs}};
    // dump() escapes line breaks inside strings, so an event stays on one line. Invalid UTF-8 in
    // an outcome is replaced instead of making dump() throw.
    return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Appends to `events` in file order; a file that cannot be opened adds nothing.
void readInto(const std::string& path, std::vector<RelayEvent>& events) {
    std::ifstream in(path, std::ios::binary);
    for (std::string text; std::getline(in, text);) {
        const json line = json::parse(text, nullptr, false);
        if (line.is_discarded() || !line.is_object()) continue;
        try {
            RelayEvent event;
            event.account = line.at("account").get<std::string>();
            event.atMs = line.at("at").get<std::int64_t>();
            if (line.value("kind", "") == "inbound") {
                event.kind = RelayEvent::Kind::Inbound;
                event.from = unhex(line.at("from").get<std::string>());
                event.to = unhex(line.at("to").get<std::string>());
                event.text = unhex(line.at("text").get<std::string>());
                events.push_back(std::move(event));
                continue;
            }
            event.kind = RelayEvent::Kind::Outcome;
            event.clientId = line.at("id").get<std::string>();
            event.status = line.at("status").get<std::string>();
            event.final = line.at("final").get<bool>();
            event.statusCode = line.at("code").get<std::string>();
            event.statusMessage = line.at("message").get<std::string>();
            event.attempts = line.at("attempts").get<int>();
            events.push_back(std::move(event));
        } catch (const std::exception&) {
            // Not a line of ours (or not all of one): nothing to take from it.
        }
    }
}

// write() may take only part of the bytes, so the loop goes on from `done`, and an interrupted
// call is repeated. After a failed write errno holds the reason for the caller's message.
bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

}  // namespace

OutcomeJournal::~OutcomeJournal() {
    if (fd >= 0) ::close(fd);
}

std::vector<RelayEvent> OutcomeJournal::readLeft(const std::string& path) {
    std::vector<RelayEvent> events;
    readInto(rotatedName(path), events);
    readInto(path, events);
    return events;
}

// Replaces the descriptor and empties the file at `at`. On failure `fd` is -1, and append() then
// counts as failing.
bool OutcomeJournal::openFresh(const std::string& at) {
    if (fd >= 0) ::close(fd);
    fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    bytes = 0;
    return fd >= 0;
}

bool OutcomeJournal::open(const std::string& path, const std::vector<RelayEvent>& keep, std::string& error) {
    file = path;
    // Written beside it and renamed over it, so a kill now leaves either
    // file whole.
    const std::string fresh = path + ".new";
    std::string text;
    for (const auto& event : keep) text += lineOf(event);
    // The descriptor follows the file through the rename, so later appends land in `path`. The
    // rotated file is removed only after this succeeds: a kill in between may leave events twice,
    // but does not lose them.
    if (!openFresh(fresh) || !writeAll(fd, text) || ::rename(fresh.c_str(), path.c_str()) != 0) {
        error = "outcome journal " + path + ": " + std::strerror(errno);
        return false;
    }
    bytes = text.size();
    ::unlink(rotatedName(path).c_str());
    return true;
}

void OutcomeJournal::append(const RelayEvent& event) {
    const std::string line = lineOf(event);
    const bool ok = fd >= 0 && writeAll(fd, line);
    if (ok) bytes += line.size();
    // Logs only when the state changes: the first failure warns, further failures are silent, and
    // the first success afterwards reports the recovery.
    if (ok == !failing) return;
    failing = !ok;
    if (failing)
        logLine(LogLevel::Warning, "outcome journal " + file + ": a write failed (" + std::strerror(errno) +
                                       "); outcomes not yet in the records may be lost to a crash");
    else
        logLine(LogLevel::Info, "outcome journal " + file + ": writes go through again");
}

// Does nothing while an earlier rotated file remains, since the rename would overwrite events that
// may not be committed. If the rename fails, appends simply continue in the current file.
void OutcomeJournal::rotate() {
    if (rotated || ::rename(file.c_str(), rotatedName(file).c_str()) != 0) return;
    rotated = true;
    if (!openFresh(file)) logLine(LogLevel::Warning, "outcome journal " + file + ": " + std::strerror(errno));
}

// Call only when the events in the rotated file are committed; it also makes the next rotate()
// possible.
void OutcomeJournal::forgetRotated() {
    if (!rotated) return;
    ::unlink(rotatedName(file).c_str());
    rotated = false;
}

}  // namespace kq::relay
