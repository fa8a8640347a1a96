// What the kqSend tests read back: a file whole, and the SMS a gateway was
// sent, counted by (recipient, text) as the gateway decodes them, since a
// line sent again has a new id but the same content.
#pragma once

#include "engine.h"
#include "wire.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>

namespace kq::test {

using SentCount = std::map<std::pair<std::string, std::string>, int>;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The SMS of the sessions from `firstSession` on.
inline SentCount sentPerLine(const kq::sim::Engine& engine, std::size_t firstSession = 0) {
    SentCount sent;
    const auto sessions = engine.sessions();
    for (std::size_t i = firstSession; i < sessions.size(); ++i)
        for (const auto& pdu : sessions[i]->received())
            if (pdu.fields.count("action") && pdu.fields.at("action") == "sendmessage" &&
                pdu.fields.count("recipient") && pdu.fields.count("messagedata"))
                ++sent[{kq::sim::percentDecode(pdu.fields.at("recipient")),
                        kq::sim::percentDecode(pdu.fields.at("messagedata"))}];
    return sent;
}

}  // namespace kq::test
