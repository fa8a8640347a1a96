// The command-line reader of kq's programs (kqTest, kqSend, kqSim). It only
// says what went wrong; each program keeps its own usage, lines and statuses.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kq::cli {

// Takes an option's value (a flag gets ""): "" when it is good, else the line
// that says what is wrong with it.
using Take = std::function<std::string(std::string_view value)>;

enum Takes { Flag, Value };
// Stop: nothing after the option is read (--help, --version).
enum After { GoOn, Stop };

struct Option {
    std::string_view name;  // the long name, without its "--"
    Takes takes = Flag;
    Take take;
    char letter = 0;  // its one-dash form, e.g. 'h' for -h; 0: none
    After after = GoOn;
};

// Takers for the common cases.
Take set(bool& flag, bool to = true);
Take store(std::string& into);

struct Problem {
    enum Kind {
        UnknownOption,  // "-i", "--bogus"
        MissingValue,   // "--port" at the end
        UnwantedValue,  // "--quiet=1"
        BadValue,       // refused by the option's taker
    };
    Kind kind;
    std::string argument;           // the option as written, without "=value"
    std::string line;               // the reader's line, or the taker's for BadValue
    const Option* option = nullptr;  // nullptr for UnknownOption
};

struct Parsed {
    std::vector<std::string> positional;
    std::optional<Problem> problem;  // the first one; nothing after it is read
};

// Reads argv[1..argc). "--name value" and "--name=value" give a value, which
// may start with "-"; any other argument that starts with "-" must be an
// option, except "-" alone. After "--" every argument is positional.
Parsed parse(std::span<const Option> options, int argc, const char* const* argv);

// A whole decimal number within [lowest, highest]; nothing else ("+5", " 5",
// "5x", "").
std::optional<long long> number(std::string_view text, long long lowest, long long highest);

// ---- The password ------------------------------------------------------------

inline constexpr char PasswordVariable[] = "KQ_PASSWORD";

enum class Password {
    Given,
    NoSource,      // not in the environment, and no terminal to ask on
    NothingTyped,  // the end of input at the prompt
};

// Never from the command line, where other local users can read it: from
// KQ_PASSWORD, else, when `mayAsk` and standard input is a terminal, typed
// at a prompt without echo.
Password readPassword(std::string& into, bool mayAsk);

}  // namespace kq::cli
