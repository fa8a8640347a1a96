// The command-line reader on its own: how arguments become options, values
// and positionals, which problem stops it, numbers, and the password's sources.
#include "cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli = kq::cli;

namespace {

// What a reading left behind, in one comparable line.
struct Outcome {
    // The placeholder differs from an empty string, so a reading that stored nothing can be told
    // from "--host=", which stores "".
    std::string host = "(none)";
    std::string port = "(none)";
    bool quiet = false;
    bool help = false;
    std::vector<std::string> positional;
    std::string problem;  // "<kind> <argument>: <line>", "" for none

    // Every field takes part in the comparison, so a case also checks what must not have changed:
    // an option that should have been left alone has to keep its default.
    bool operator==(const Outcome&) const = default;
};

// gtest prints both sides of a failed comparison through this operator. Positionals are quoted so
// that an empty one, or one with blanks, can still be seen.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    out << "host=" << o.host << " port=" << o.port << " quiet=" << o.quiet << " help=" << o.help
        << " positional=[";
    for (const auto& p : o.positional) out << '"' << p << "\" ";
    return out << "] problem=" << o.problem;
}

// The switch has no default label, so a compiler that warns about unhandled enumerators can point
// here when a kind is added. The return after it serves a value outside the listed ones.
const char* kindName(cli::Problem::Kind kind) {
    switch (kind) {
    case cli::Problem::UnknownOption: return "unknown";
    case cli::Problem::MissingValue: return "missing";
    case cli::Problem::UnwantedValue: return "unwanted";
    case cli::Problem::BadValue: return "bad";
    }
    return "?";
}

// Reads the arguments through a small table of four options and flattens the result into an
// Outcome. The table's actions refer to the local outcome, so table and outcome must live through
// the parse call.
Outcome readWith(const std::vector<std::string>& arguments) {
    Outcome o;
    const cli::Option options[] = {
        {"help", cli::Flag, cli::set(o.help), 'h', cli::Stop},
        {"quiet", cli::Flag, cli::set(o.quiet)},
        {"host", cli::Value, cli::store(o.host)},
        {"port", cli::Value,
         [&o](std::string_view value) {
             // The text returned is the problem line, and an empty one means the value was taken.
             // The check comes before the store, so a refused "-1" leaves port at "(none)".
             if (!cli::number(value, 1, 65535)) return "bad port: " + std::string(value);
             o.port = value;
             return std::string();
         }},
    };
    // The first entry is the program's own name, as in main. It must not come back as a
    // positional, which the case with no arguments checks.
    std::vector<const char*> argv{"tool"};
    // The pointers borrow the strings' own storage, so the arguments must not change or go away
    // before parse returns.
    for (const auto& a : arguments) argv.push_back(a.c_str());
    const cli::Parsed parsed = cli::parse(options, static_cast<int>(argv.size()), argv.data());
    // Positionals are copied whether or not a problem follows, so a case sees what had been
    // collected when the reading stopped.
    o.positional = parsed.positional;
    if (parsed.problem) {
        const cli::Problem& p = *parsed.problem;
        // For "--port" with "-1" this gives "bad --port: bad port: -1": the kind, the argument,
        // then the line that the port's own action returned.
        o.problem = std::string(kindName(p.kind)) + " " + p.argument + ": " + p.line;
        // The option found is the one named, so a tool may ask it again.
        if (p.kind == cli::Problem::UnknownOption) {
            EXPECT_EQ(p.option, nullptr);
        } else {
            EXPECT_NE(p.option, nullptr);
            if (p.option) {
                // The argument named in a problem leaves out the attached value: "--quiet=yes" is
                // reported as "--quiet", which equals two dashes and the option's name.
                EXPECT_EQ("--" + std::string(p.option->name), p.argument);
            }
        }
    }
    return o;
}

struct ReadCase {
    const char* name;
    std::vector<std::string> arguments;
    Outcome expected;
};

// Without this gtest has no readable form for the parameter and falls back to dumping its bytes.
void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

// Starts from the defaults and applies one change, so a case spells out only what differs and the
// comparison holds the rest to its default.
Outcome with(std::function<void(Outcome&)> change) {
    Outcome o;
    change(o);
    return o;
}

class CliReading : public testing::TestWithParam<ReadCase> {};

TEST_P(CliReading, GivesOptionsPositionalsAndTheFirstProblem) {
    EXPECT_EQ(readWith(GetParam().arguments), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    , CliReading,
    testing::Values(
        ReadCase{"Nothing", {}, Outcome{}},
        ReadCase{"ValueAfterTheName", {"--port", "9"}, with([](Outcome& o) { o.port = "9"; })},
        ReadCase{"ValueAfterEquals", {"--port=9"}, with([](Outcome& o) { o.port = "9"; })},
        ReadCase{"EmptyValueAfterEquals", {"--host="}, with([](Outcome& o) { o.host = ""; })},
        ReadCase{"EqualsInsideTheValue", {"--host=a=b"}, with([](Outcome& o) { o.host = "a=b"; })},
        ReadCase{"LaterValueWins", {"--port", "1", "--port=2"}, with([](Outcome& o) { o.port = "2"; })},
        ReadCase{"ValueMayLookLikeAnOption", {"--host", "--quiet"}, with([](Outcome& o) { o.host = "--quiet"; })},
        ReadCase{"LoneDashAsAValue", {"--host", "-"}, with([](Outcome& o) { o.host = "-"; })},
        ReadCase{"LoneDashAsAPositional", {"-", "--quiet"}, with([](Outcome& o) {
                     // A single dash is an ordinary argument, not an option without a name, and
                     // the flag after it is still read.
                     o.positional = {"-"};
                     o.quiet = true;
                 })},
        ReadCase{"PositionalsAroundOptions", {"a", "--quiet", "b"}, with([](Outcome& o) {
                     o.positional = {"a", "b"};
                     o.quiet = true;
                 })},
        ReadCase{"ShortHelpStopsTheReading", {"-h", "--bogus"}, with([](Outcome& o) { o.help = true; })},
        ReadCase{"LongHelpStopsTheReading", {"--quiet", "--help", "-i"}, with([](Outcome& o) {
                     // The flag before the help option keeps its effect, while "-i" after it is
                     // not reached. Read on its own, "-i" would be an unknown option.
                     o.quiet = true;
                     o.help = true;
                 })},
        ReadCase{"UnknownShortOption", {"-i", "list.csv"},
                 with([](Outcome& o) { o.problem = "unknown -i: unknown option -i"; })},
        ReadCase{"UnknownLongOption", {"--bogus", "1"},
                 with([](Outcome& o) { o.problem = "unknown --bogus: unknown option --bogus"; })},
        ReadCase{"UnknownLongOptionWithValue", {"--bogus=1"},
                 with([](Outcome& o) { o.problem = "unknown --bogus: unknown option --bogus"; })},
        ReadCase{"LettersRunTogether", {"-hq"},
                 with([](Outcome& o) { o.problem = "unknown -hq: unknown option -hq"; })},
        ReadCase{"ThreeDashes", {"---port", "9"},
                 with([](Outcome& o) { o.problem = "unknown ---port: unknown option ---port"; })},
        ReadCase{"UnknownOptionStopsTheReading", {"--bogus", "--port", "9"},
                 with([](Outcome& o) { o.problem = "unknown --bogus: unknown option --bogus"; })},
        ReadCase{"DashDashEndsTheOptions", {"--quiet", "--", "-x", "--port", "--"}, with([](Outcome& o) {
                     o.quiet = true;
                     // Only the first "--" is consumed. The second stands among the positionals,
                     // and "--port" there needs no value.
                     o.positional = {"-x", "--port", "--"};
                 })},
        ReadCase{"MissingValueAtTheEnd", {"--quiet", "--port"}, with([](Outcome& o) {
                     // A problem does not undo what was read before it: quiet stays set although
                     // the reading ends at the option after it.
                     o.quiet = true;
                     o.problem = "missing --port: --port needs a value";
                 })},
        ReadCase{"FlagGivenAValue", {"--quiet=yes"},
                 with([](Outcome& o) { o.problem = "unwanted --quiet: --quiet takes no value"; })},
        ReadCase{"BadValueStopsTheReading", {"--port", "-1", "--bogus"},
                 with([](Outcome& o) { o.problem = "bad --port: bad port: -1"; })},
        ReadCase{"BadValueAfterEquals", {"--port="},
                 with([](Outcome& o) { o.problem = "bad --port: bad port: "; })}),
    [](const auto& info) { return std::string(info.param.name); });

// Both bounds belong to the range, as 65535 is taken with 65535 as the highest. An empty
// expectation means the text is refused as a whole, so "95x" does not become 95.
struct NumberCase {
    const char* name;
    std::string text;
    long long lowest, highest;
    std::optional<long long> expected;
};

void PrintTo(const NumberCase& c, std::ostream* out) { *out << c.name; }

class CliNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(CliNumber, IsWholeAndWithinItsRange) {
    const NumberCase& c = GetParam();
    // The text goes into the failure message in quotes, since a leading blank or an empty text
    // would not show otherwise.
    EXPECT_EQ(cli::number(c.text, c.lowest, c.highest), c.expected) << '"' << c.text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    , CliNumber,
    testing::Values(NumberCase{"Highest", "65535", 1, 65535, 65535},
                    NumberCase{"AboveHighest", "65536", 1, 65535, std::nullopt},
                    NumberCase{"BelowLowest", "0", 1, 65535, std::nullopt},
                    NumberCase{"NegativeLowest", "-1", -1, 10, -1},
                    NumberCase{"LeadingZeros", "0009", 1, 65535, 9},
                    NumberCase{"TrailingLetter", "95x", 1, 65535, std::nullopt},
                    NumberCase{"Empty", "", 0, 10, std::nullopt},
                    NumberCase{"PlusSign", "+5", 0, 10, std::nullopt},
                    NumberCase{"LeadingSpace", " 5", 0, 10, std::nullopt},
                    NumberCase{"Overflow", "99999999999999999999", 0, 10, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Never at a prompt: ctest may run with the developer's terminal as standard
// input, so a test that may ask puts /dev/null there first.
TEST(CliPassword, ComesFromTheEnvironmentEvenWhenEmpty) {
    ::setenv(cli::PasswordVariable, "", 1);
    // The old content makes the next checks mean something: a password left untouched would still
    // read "old" instead of the empty value that was set.
    std::string password = "old";
    EXPECT_EQ(cli::readPassword(password, false), cli::Password::Given);
    EXPECT_EQ(password, "");
    ::setenv(cli::PasswordVariable, "pa ss&", 1);
    EXPECT_EQ(cli::readPassword(password, false), cli::Password::Given);
    EXPECT_EQ(password, "pa ss&");
}

TEST(CliPassword, WithoutTheVariableAndNotToBeAskedHasNoSource) {
    ::unsetenv(cli::PasswordVariable);
    std::string password = "old";
    EXPECT_EQ(cli::readPassword(password, false), cli::Password::NoSource);
    // A failed lookup leaves the caller's string as it was.
    EXPECT_EQ(password, "old");
}

TEST(CliPassword, WithoutTheVariableAndNoTerminalHasNoSource) {
    ::unsetenv(cli::PasswordVariable);
    // This replaces standard input for the rest of the process. It is an ASSERT because going on
    // after a failure could leave a real terminal there, and the call below would then wait for
    // someone to type.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    std::string password = "old";
    // The true allows asking, so the missing terminal is the only thing that keeps the call from
    // prompting.
    EXPECT_EQ(cli::readPassword(password, true), cli::Password::NoSource);
    EXPECT_EQ(password, "old");
}

}  // namespace
