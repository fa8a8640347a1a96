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

// The line for a gateway whose certificate failed verification, `reason`
// as kqClient gave it; "" for any other reason. Said even when another
// gateway takes the run: a certificate that does not verify may be an
// interception.
std::string certificateWarning(const std::string& gateway, std::string_view reason);

// Where the command of a hint is typed: a POSIX shell, or cmd.exe.
enum class Shell { Posix, Windows };
#ifdef _WIN32
inline constexpr Shell HostShell = Shell::Windows;
#else
inline constexpr Shell HostShell = Shell::Posix;
#endif

// What an interrupted run says last: the command that resumes it, quoted for
// `shell`, or that --journal would have made it resumable. `argv` as kqSend
// was started.
std::string resumeHint(const std::vector<std::string>& argv, bool journal, Shell shell = HostShell);

// `word` as a POSIX shell reads it back unchanged.
std::string shellQuoted(const std::string& word);

// `word` as a program started from cmd.exe reads it back unchanged in its
// argv (the C runtime's rules: "..." with a backslash before each inner
// quote). A "%" may still be expanded by cmd.exe itself, which has no quoting
// against that.
std::string windowsQuoted(const std::string& word);

}  // namespace kq::send
