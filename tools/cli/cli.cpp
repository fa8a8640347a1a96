/*
 * Turns an argument vector into calls on the caller's option table, and reads the password. parse
 * walks the arguments once, looks each option up by name or letter, and passes its value to the
 * option's taker, which may write straight into the caller's variables. Effects therefore happen
 * during the walk: when parse returns a problem, the options before it have already been applied.
 */
#include "cli.h"

#include "host.h"

#include <algorithm>
#include <charconv>

namespace kq::cli {

namespace {

const Option* findByName(std::span<const Option> options, std::string_view name) {
    const auto found = std::find_if(options.begin(), options.end(),
                                    [name](const Option& o) { return o.name == name; });
    // This points into the caller's table, and a Problem carries the pointer out of parse, so the
    // table must outlive the Parsed result.
    return found == options.end() ? nullptr : &*found;
}

const Option* findByLetter(std::span<const Option> options, char letter) {
    const auto found = std::find_if(options.begin(), options.end(),
                                    [letter](const Option& o) { return o.letter != 0 && o.letter == letter; });
    return found == options.end() ? nullptr : &*found;
}

Problem unknown(std::string_view argument) {
    return {Problem::UnknownOption, std::string(argument), "unknown option " + std::string(argument)};
}

}  // namespace

// The taker keeps a reference, so the flag must live as long as the option table is used; the same
// holds for the string given to store.
Take set(bool& flag, bool to) {
    return [&flag, to](std::string_view) {
        flag = to;
        return std::string();
    };
}

Take store(std::string& into) {
    return [&into](std::string_view value) {
        into = value;
        return std::string();
    };
}

Parsed parse(std::span<const Option> options, int argc, const char* const* argv) {
    Parsed parsed;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            parsed.positional.insert(parsed.positional.end(), argv + i + 1, argv + argc);
            break;
        }
        // The size test comes first because an empty argument has no first character; it counts as
        // positional.
        if (argument.size() < 2 || argument[0] != '-') {
            parsed.positional.emplace_back(argument);
            continue;
        }

        // "--name", "--name=value" or "-x".
        std::string_view written = argument;
        std::optional<std::string_view> attached;
        const Option* option = nullptr;
        if (argument[1] == '-') {
            // Split at the first '=': "--a=b=c" gives the value "b=c", and "--a=" attaches an
            // empty value, which is not the same as none.
            if (const auto equals = argument.find('='); equals != std::string_view::npos) {
                written = argument.substr(0, equals);
                attached = argument.substr(equals + 1);
            }
            option = findByName(options, written.substr(2));
        } else if (argument.size() == 2) {
            // Longer one-dash arguments such as "-xy" find no option, so letters cannot be
            // combined or carry a value.
            option = findByLetter(options, argument[1]);
        }
        if (!option) {
            parsed.problem = unknown(written);
            return parsed;
        }

        std::string_view value;
        if (option->takes == Value) {
            if (attached) {
                value = *attached;
            } else if (i + 1 < argc) {
                // The next argument is taken whatever it looks like, even "--".
                value = argv[++i];
            } else {
                parsed.problem = {Problem::MissingValue, std::string(written),
                                  std::string(written) + " needs a value", option};
                return parsed;
            }
        } else if (attached) {
            parsed.problem = {Problem::UnwantedValue, std::string(written),
                              std::string(written) + " takes no value", option};
            return parsed;
        }
        if (std::string line = option->take(value); !line.empty()) {
            parsed.problem = {Problem::BadValue, std::string(written), std::move(line), option};
            return parsed;
        }
        if (option->after == Stop) break;
    }
    return parsed;
}

std::optional<long long> number(std::string_view text, long long lowest, long long highest) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so `end` exposes trailing text,
    // and a number too large for long long comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

Password readPassword(std::string& into, bool mayAsk) {
    if (platform::environmentVariable(PasswordVariable, into)) return Password::Given;
    if (!mayAsk || !platform::stdinIsTerminal()) return Password::NoSource;
    return platform::readSecret("Password: ", into) ? Password::Given : Password::NothingTyped;
}

}  // namespace kq::cli
