// kqSendBench: kqSend's memory and check time on a large file. It writes a
// file of N rows, then runs the built kqSend on it five times: the check
// alone (--dry-run), a send against kqSim without a journal, a send with a
// journal stopped by SIGINT halfway, and that run resumed; then, with a row
// added to the file, a run with --resume-edited, which carries the journal
// over and sends that row alone. For each it prints the peak resident set
// (from wait4's rusage) and the wall time. Nothing is asserted.
//
//   kqSendBench [--rows N] [--connections N] [--dir PATH] [--sender PATH] [--sim PATH] [--help]
#include "support/sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Measures another program from outside: main writes the input, and each run goes through
// runSender, which spawns the sender, waits for it with wait4 and returns a Figures that print
// turns into one line. The runs share one folder, and those that send share one simulator. Their
// order matters: the run cut short and those after it are given the same journal, and the extra
// row is appended once the resumed run has ended.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Goes to kqSim and, as KQ_PASSWORD, to the sender, so that the two agree.
constexpr char Password[] = "bench-password";
constexpr auto PollPeriod = std::chrono::milliseconds(50);
// One text in this many is not GSM, so the check counts both encodings.
constexpr long UnicodeEvery = 10;

struct Settings {
    long rows = 1000000;
    int connections = 1000;
    std::string dir;
    std::string sender;
    std::string sim;
};

struct Figures {
    int status = -1;
    long peakKiB = 0;
    double seconds = 0;
};

// The path of a program in the folder argv[0] names: build/kqSendBench gives build/kqSend. A bare
// name holds no folder, so the current one is taken.
std::string besideMe(const char* argv0, const std::string& name) {
    std::string self = argv0;
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/" + name;
}

void usage(std::FILE* to) {
    std::fprintf(
        to,
        "usage: kqSendBench [--rows N] [--connections N] [--dir PATH] [--sender PATH] [--sim PATH]\n"
        "                   [--help]\n"
        "Writes a CSV file of N rows and runs the built kqSend on it: --dry-run, a send\n"
        "against kqSim without a journal, one with a journal stopped by SIGINT halfway,\n"
        "and that run resumed, then with a row added --resume-edited; prints the peak\n"
        "resident set and the time of each.\n"
        "  --rows N         rows of the file (1000000)\n"
        "  --connections N  kqSend's --connections (1000)\n"
        "  --dir PATH       folder for the file, journal and logs (a new one in /tmp)\n"
        "  --sender PATH    the kqSend to run (the one beside kqSendBench)\n"
        "  --sim PATH       the kqSim to run (the one beside kqSendBench)\n");
}

// Reads the options as pairs of name and value; --help takes no value, so main looks for it before
// this is called.
bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--rows") settings.rows = std::atol(value.c_str());
        else if (arg == "--connections") settings.connections = std::atoi(value.c_str());
        else if (arg == "--dir") settings.dir = value;
        else if (arg == "--sender") settings.sender = value;
        else if (arg == "--sim") settings.sim = value;
        else return false;
    }
    // atol and atoi give 0 for text that is no number, so this rejects it along with zero and
    // negatives.
    return settings.rows > 0 && settings.connections > 0;
}

void writeInput(const std::string& path, long rows) {
    std::ofstream out(path, std::ios::binary);
    out << "recipient,text\n";
    char line[160];
    for (long i = 0; i < rows; ++i) {
        const bool unicode = i % UnicodeEvery == 0;
        // Row 123 becomes +4915100000123 with the code 974037 (123 * 7919); row 10 has 79190,
        // padded to 079190. The text holds no comma or quote, so the field needs no quoting.
        std::snprintf(line, sizeof line, "+49151%08ld,%s number %ld: your code is %06ld\n", i,
                      unicode ? "Grüße – Hallo" : "Hello", i, (i * 7919) % 1000000);
        out << line;
    }
}

// Counts newlines, so a last line still being written is left out until it ends. A file that is
// not there yet counts 0, which lets runSender poll before the sender has made it.
long linesIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    long lines = 0;
    char buffer[1 << 16];
    // The last, short block makes read fail yet leaves its bytes in the buffer; gcount keeps them
    // in the count.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) lines += buffer[i] == '\n';
        if (!in) break;
    }
    return lines;
}

// Runs the sender with its output in files of its own and, when
// `interruptAt` is positive, sends it SIGINT once `results` holds that many
// lines.
Figures runSender(const std::vector<std::string>& argv, bool withPassword, const std::string& logPath,
                  const std::string& results = "", long interruptAt = 0) {
    // An inherited KQ_PASSWORD is dropped, so withPassword alone decides whether the sender sees
    // one.
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("KQ_PASSWORD=", 0) != 0) environment.push_back(*e);
    if (withPassword) environment.push_back(std::string("KQ_PASSWORD=") + Password);
    // These arrays point into the strings of environment and argv, so both must be complete by
    // now: growing a vector can move its strings.
    std::vector<char*> envp, args;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order added: coming after the open of standard output, this sends
    // standard error to the log too.
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    Figures figures;
    const auto started = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &files, nullptr, args.data(), envp.data()) != 0) {
        std::fprintf(stderr, "kqSendBench: cannot run %s\n", args[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&files);

    int status = 0;
    rusage usage{};
    bool interrupted = false;
    for (;;) {
        // Polls only while an interrupt is still due; otherwise it blocks, so the end is seen at
        // once and the time is not rounded up to a poll. The usage is this child's own, where
        // getrusage(RUSAGE_CHILDREN) would give the largest of the children so far.
        const pid_t done = ::wait4(pid, &status, interruptAt > 0 && !interrupted ? WNOHANG : 0, &usage);
        if (done == pid) break;
        if (done < 0) {
            std::perror("kqSendBench: wait4");
            std::exit(1);
        }
        // With 1000000 rows interruptAt is 500000, and the first count of 500001 or more sends the
        // signal. The flag then makes the next wait4 block, so the signal goes out once.
        if (linesIn(results) > interruptAt) {
            ::kill(pid, SIGINT);
            interrupted = true;
        } else {
            std::this_thread::sleep_for(PollPeriod);
        }
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    figures.peakKiB = usage.ru_maxrss;
    // A sender ended by a signal shows as in a shell: SIGKILL, 9, gives 137.
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return figures;
}

void print(const char* what, const Figures& f) {
    std::printf("%-36s peak RSS %7.1f MB   %7.2f s   exit %d\n", what, static_cast<double>(f.peakKiB) / 1024,
                f.seconds, f.status);
    std::fflush(stdout);
}

// kqSend before --dry-run read and checked the whole file before it asked
// for a password: run without one, that is its check alone.
bool knows(const std::string& sender, const std::string& dir, const std::string& option) {
    const std::string log = dir + "/help.txt";
    runSender({sender, "--help"}, false, log);
    std::ifstream in(log);
    const std::string help{std::istreambuf_iterator<char>(in), {}};
    return help.find(option) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
    }
    if (!parse(argc, argv, settings)) {
        usage(stderr);
        return 2;
    }
    if (settings.sender.empty()) settings.sender = besideMe(argv[0], "kqSend");
    if (settings.sim.empty()) settings.sim = besideMe(argv[0], "kqSim");
    // A folder made here is removed at the end; one given with --dir stays, with its logs and
    // journal.
    const bool ownDir = settings.dir.empty();
    if (ownDir) settings.dir = kq::test::makeTempDir();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Children inherit the limit, so this comes before the first of them: a thousand connections
    // take as many descriptors in the sender and again in kqSim.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    const std::string& dir = settings.dir;
    const std::string input = dir + "/rows.csv";
    writeInput(input, settings.rows);
    std::printf("kqSendBench: %ld rows (%.1f MB), %d connections, %s\n", settings.rows,
                static_cast<double>(std::filesystem::file_size(input)) / 1e6, settings.connections,
                settings.sender.c_str());

    const std::string& kqSend = settings.sender;
    if (knows(kqSend, dir, "--dry-run"))
        print("checked (--dry-run)", runSender({kqSend, "--dry-run", "--input", input}, true, dir + "/check.log"));
    else
        print("checked (no password)", runSender({kqSend, "--input", input}, false, dir + "/check.log"));

    // Started after the check, which is thereby measured without this simulator running beside it.
    kq::test::SimProcess kqSim({"--quiet", "--report-delay-ms", "0", "--threads", "4"}, {settings.sim, Password});
    if (!kqSim.started()) {
        std::fprintf(stderr, "kqSendBench: kqSim did not start\n%s", kqSim.stop().err.c_str());
        return 1;
    }
    const std::vector<std::string> sending = {kqSend, "--port", std::to_string(kqSim.port()), "--connections",
                                              std::to_string(settings.connections), "--wait-reports", "5",
                                              "--quiet", "--input", input};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> all = sending;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    print("sent, no journal", runSender(with({"--results", dir + "/sent.csv"}), true, dir + "/sent.log"));
    const std::string journal = dir + "/run.journal";
    print("sent with a journal, SIGINT halfway",
          runSender(with({"--journal", journal, "--results", dir + "/first.csv"}), true, dir + "/first.log",
                    dir + "/first.csv", settings.rows / 2));
    print("resumed from the journal",
          runSender(with({"--journal", journal, "--results", dir + "/second.csv"}), true, dir + "/second.log"));
    if (knows(kqSend, dir, "--resume-edited")) {
        // The temporary stream closes at the end of the statement, so the row is in the file
        // before the sender starts. Its number has seven digits after +49151 and the generated
        // ones at least eight, so it matches none of them.
        std::ofstream(input, std::ios::app) << "+491510000000,a row added after the run\n";
        print("a row added, --resume-edited",
              runSender(with({"--journal", journal, "--resume-edited", "--results", dir + "/edited.csv"}), true,
                        dir + "/edited.log"));
    }
    kqSim.stop();
    if (ownDir) std::filesystem::remove_all(dir);
    return 0;
}
