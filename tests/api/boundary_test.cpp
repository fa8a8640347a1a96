// The library's boundary and the kqTest console's command line, checked on
// the built files.
#include "kqApi.h"
#include "kqConnection.h"
#include "support/connection_peer.h"
#include "support/process.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

using kq::test::binDir;
using kq::test::runProcess;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::string Library = binDir() + "/libkqApi.so";
const std::string Console = binDir() + "/kqTest";

using kq::test::splitLines;

TEST(ApiBoundary, LibraryExportsOnlyTheFactory) {
    const auto nm = runProcess({"/usr/bin/nm", "-D", "--defined-only", Library});
    ASSERT_EQ(nm.status, 0) << nm.err;
    std::vector<std::string> names;
    // The name is what follows the last space of an nm line. Without a space, rfind gives npos,
    // which plus one wraps to 0, so the whole line is taken.
    for (const auto& line : splitLines(nm.out)) names.push_back(line.substr(line.rfind(' ') + 1));
    // ElementsAre matches the complete list, so one further export fails the test just as a
    // missing factory does.
    EXPECT_THAT(names, testing::ElementsAre("CreateSmsConnection"));
}

TEST(ApiBoundary, LibraryImportsNoConsoleOrLoadingFunction) {
    // Loading and the console belong to the programs (kq::host); a library
    // that imports them carries code its callers never asked for.
    const auto nm = runProcess({"/usr/bin/nm", "-D", "--undefined-only", Library});
    ASSERT_EQ(nm.status, 0) << nm.err;
    // The space before and the "@" of the symbol version behind pin the whole name, so a longer
    // symbol that merely contains "isatty" does not count.
    for (const char* host : {"dlopen", "dlsym", "dlclose", "tcgetattr", "tcsetattr", "isatty"})
        EXPECT_THAT(nm.out, Not(HasSubstr(std::string(" ") + host + "@"))) << host;
}

TEST(ApiBoundary, LoadingTheLibraryRunsNoCodeOfItsOwn) {
    // Static initialisers of the library's own files (an <iostream> include
    // brings one) show as _GLOBAL__sub_I_<file> symbols.
    const auto nm = runProcess({"/usr/bin/nm", Library});
    ASSERT_EQ(nm.status, 0) << nm.err;
    EXPECT_THAT(nm.out, Not(HasSubstr("_GLOBAL__sub_I_")));
}

TEST(ApiBoundary, ConsoleDoesNotLinkTheLibrary) {
    const auto readelf = runProcess({"/usr/bin/readelf", "-d", Console});
    ASSERT_EQ(readelf.status, 0) << readelf.err;
    // Shows that a dynamic section was really printed; on empty output the negative check below
    // would pass without proving anything.
    EXPECT_THAT(readelf.out, HasSubstr("(NEEDED)"));
    EXPECT_THAT(readelf.out, Not(HasSubstr("kqApi")));
}

TEST(ApiBoundary, FactoryGivesIndependentConnections) {
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here and
    // not at a later call. The handle is never closed, because the connections made below outlive
    // the test and their code lies in this module.
    void* module = ::dlopen(Library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    const auto factory = reinterpret_cast<CreateSmsConnectionFn>(::dlsym(module, "CreateSmsConnection"));
    ASSERT_NE(factory, nullptr);
    // Connections live until the process ends: kept reachable here.
    static kqApi* const first = factory();
    static kqApi* const second = factory();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    // Closing a never-connected connection is harmless, and leaves the other alone.
    EXPECT_EQ(first->close(), 0);
    EXPECT_EQ(first->close(), 0);
    // The second connection was never connected either, yet it still hands out an eight-character
    // message id after the first has been closed twice.
    EXPECT_EQ(second->sendMessage("1", "x", "", "SMS:TEXT", "").size(), 8u);
}

TEST(ApiConnection, NewConnectionsStartTheirOwnCounterAndQueue) {
    kqConnection first;
    kqConnection second;
    kqConnectionTestPeer firstPeer(first), secondPeer(second);
    EXPECT_EQ(firstPeer.transactionId(), -1);
    EXPECT_FALSE(firstPeer.loggedIn());
    EXPECT_EQ(firstPeer.queuedCount(), 0u);
    // Each draw adds two: from the initial -1 the first is 1, the next 3.
    EXPECT_EQ(firstPeer.nextTransactionId(), 1);
    EXPECT_EQ(firstPeer.nextTransactionId(), 3);
    // With a counter shared between the connections this draw would give 5, after the two taken
    // from the first.
    EXPECT_EQ(secondPeer.nextTransactionId(), 1);
}

// ---- kqTest's command line ------------------------------------------------

struct ConsoleCase {
    // Becomes the last part of the test's name, so it must be unique among the cases and hold only
    // what GoogleTest accepts there: letters and digits, no spaces or dashes.
    const char* name;
    std::vector<std::string> arguments;
    bool withPassword;
    int status;
    const char* outputHas;  // on stdout for status 0, on stderr otherwise
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the struct's bytes.
void PrintTo(const ConsoleCase& c, std::ostream* out) { *out << c.name; }

class ApiConsoleCommandLine : public testing::TestWithParam<ConsoleCase> {};

TEST_P(ApiConsoleCommandLine, EndsWithItsStatus) {
    const ConsoleCase& c = GetParam();
    std::vector<std::string> argv{Console};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    kq::test::ProcessOptions options;
    // The entry is set in both cases, with nullopt when the case wants no password, so the outcome
    // does not hang on how the tests were started.
    options.environment["KQ_PASSWORD"] =
        c.withPassword ? std::optional<std::string>("secret") : std::nullopt;
    const auto result = runProcess(argv, options);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    // The stream is chosen by the expected status, not the actual one; a wrong status is already
    // reported above, together with both outputs.
    EXPECT_THAT(c.status == 0 ? result.out : result.err, HasSubstr(c.outputHas));
    // None of these runs gets as far as loading the library.
    EXPECT_THAT(result.out, Not(HasSubstr("Loaded")));
}

// Help and Version run without a password, which shows that they need none. The option errors are
// given one, so that status 2 cannot come from a missing password instead. 70000 lies above the
// highest port, 65535, and "95x" would pass as 95 if parsing merely stopped at the first
// non-digit.
INSTANTIATE_TEST_SUITE_P(, ApiConsoleCommandLine,
    testing::Values(
        ConsoleCase{"Help", {"--help"}, false, 0, "Usage: kqTest"},
        ConsoleCase{"Version", {"--version"}, false, 0, "kqTest 1."},
        ConsoleCase{"UnknownOption", {"--bogus", "1"}, true, 2, "unknown option"},
        ConsoleCase{"MissingValue", {"--host"}, true, 2, "missing value"},
        ConsoleCase{"PortTooLarge", {"--port", "70000"}, true, 2, "bad port"},
        ConsoleCase{"PortZero", {"--port", "0"}, true, 2, "bad port"},
        ConsoleCase{"PortNotANumber", {"--port", "95x"}, true, 2, "bad port"},
        ConsoleCase{"NoPasswordWithoutTerminal", {}, false, 2, "no password"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ApiConsoleLoading, NoLibraryBesideItFailsWithStatusThree) {
    // A copy of kqTest alone in an empty folder; the current directory holds
    // a library, which must not be picked up.
    const std::string alone = kq::test::makeTempDir();
    const std::string lure = kq::test::makeTempDir();
    std::filesystem::copy_file(Console, alone + "/kqTest");
    std::filesystem::copy_file(Library, lure + "/libkqApi.so");
    kq::test::ProcessOptions options;
    options.environment["KQ_PASSWORD"] = "secret";
    // The dynamic loader searches the folders in this variable, so a value inherited from the
    // test's environment could supply a library and hide the failure.
    options.environment["LD_LIBRARY_PATH"] = std::nullopt;
    // Running inside the lure folder puts a loadable library within reach of any search that tries
    // the current directory; picking it up would change both the status and the first line checked
    // below.
    options.workingDirectory = lure;
    const auto result = runProcess({alone + "/kqTest"}, options);
    EXPECT_EQ(result.status, 3);
    ASSERT_FALSE(splitLines(result.out).empty());
    // Only the first line is fixed; whatever follows it is left open, except for "Loaded".
    EXPECT_EQ(splitLines(result.out).front(), "Unable to load libkqApi.so");
    EXPECT_THAT(result.out, Not(HasSubstr("Loaded")));
    std::filesystem::remove_all(alone);
    std::filesystem::remove_all(lure);
}

TEST(ApiConsoleLoading, LibraryWithoutTheFactoryFailsWithStatusThree) {
    const std::string path = binDir() + "/libkq_no_factory.so";
    kq::test::ProcessOptions options;
    options.environment["KQ_PASSWORD"] = "secret";
    const auto result = runProcess({Console, "--library", path}, options);
    EXPECT_EQ(result.status, 3);
    ASSERT_FALSE(splitLines(result.out).empty());
    // The message repeats the path passed to --library, where the run without that option names
    // plain libkqApi.so.
    EXPECT_EQ(splitLines(result.out).front(), "Unable to load " + path);
}

}  // namespace
