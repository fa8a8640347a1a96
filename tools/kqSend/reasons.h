// Why a run does not get through, in a sender's words rather than the
// client library's, and what to do after an interruption.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kq::send {

// The line for a connection that went down or was closed: `reason` and
// `statusMessage` as kqClient's state event gave them, `wasUp` whether it
// had logged in. "" for an end that needs no word (our own close).
std::string connectionEnded(const std::string& gateway, std::string_view reason,
                            std::string_view statusMessage, bool wasUp);

// What an interrupted run says last: the command that resumes it, or that
// --journal would have made it resumable. `argv` as kqSend was started.
std::string resumeHint(const std::vector<std::string>& argv, bool journal);

// `word` as a POSIX shell reads it back unchanged.
std::string shellQuoted(const std::string& word);

}  // namespace kq::send
