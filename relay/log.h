// One line per event on standard error, whole lines even from several
// threads. Callers never pass a token, a password or a message's text.
#pragma once

#include <string>

namespace kq::relay {

enum class LogLevel { Error, Warning, Info };

void logLine(LogLevel level, const std::string& text);

}  // namespace kq::relay
