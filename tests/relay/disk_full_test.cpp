// kqRelay with its data directory on a small tmpfs that fills up while
// messages are POSTed: submits are refused with 503 store_failed, nothing
// that got a 2xx is lost, and the relay serves again once there is room.
#include "relay_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kq::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A tmpfs of `size` at a fresh folder, unmounted at the end whatever the
// test's fate (after the relay on it, which is declared after this).
class SmallDisk {
public:
    explicit SmallDisk(const std::string& size) : root(makeTempDir() + "/data") {
        std::filesystem::create_directory(root);
        if (::geteuid() != 0) {
            problem = "not root";
            return;
        }
        if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size + ",mode=0700").c_str()) != 0)
            problem = std::string("mount: ") + std::strerror(errno);
    }
    ~SmallDisk() {
        if (!mounted()) return;
        if (::umount2(root.c_str(), 0) != 0) ::umount2(root.c_str(), MNT_DETACH);
    }
    bool mounted() const { return problem.empty(); }
    const std::string& path() const { return root; }
    const std::string& why() const { return problem; }

    // Writes a file until the disk has no room left; its size.
    std::size_t fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        std::size_t total = 0;
        for (std::size_t chunk : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{64}, std::size_t{1}}) {
            const std::string bytes(chunk, 'x');
            for (ssize_t wrote; (wrote = ::write(fd, bytes.data(), bytes.size())) > 0;) total += static_cast<std::size_t>(wrote);
        }
        ::close(fd);
        return total;
    }
    void free() { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return root + "/filler"; }
    std::string root;
    std::string problem;
};

std::string keyedMessage(int index) {
    return json{{"to", "+4915100000001"}, {"text", "disk " + std::to_string(index)}, {"key", "disk-" + std::to_string(index)}}
        .dump();
}

TEST(RelayDiskFull, SubmitsAreRefusedWhileTheDiskIsFullAndNothingAnsweredIsLost) {
    SmallDisk disk("8m");
    if (!disk.mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk.why() << ")";
    RelaySetup setup;
    setup.dataDir = disk.path();
    // The reports the stop left unacknowledged come again after the restart.
    setup.simArguments = {"--keep-reports"};
    RelayRun run(setup);
    ASSERT_TRUE(run.started()) << run.log();
    const std::string token = run.addToken("app", "send,read");
    ASSERT_FALSE(token.empty());

    std::vector<std::string> answered;  // ids that got a 2xx
    int next = 0;
    const auto postOne = [&] {
        // Each key once: a refused one is not what this test follows.
        const HttpReply reply = run.post(keyedMessage(next++), token);
        if (reply.status == 202 || reply.status == 200) answered.push_back(reply.json().value("id", ""));
        return reply;
    };
    for (int i = 0; i < 20; ++i) ASSERT_EQ(postOne().status, 202);

    ASSERT_GT(disk.fill(), 0u);
    // Commits may still find room the files had taken before: POST until one
    // is refused. Every refusal is the store's.
    HttpReply refused;
    int refusals = 0;
    std::string otherAnswers;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         refusals < 3 && std::chrono::steady_clock::now() < deadline;) {
        const HttpReply reply = postOne();
        if (reply.status == 503 && reply.json()["error"].value("code", "") == "store_failed") {
            refused = reply;
            ++refusals;
        } else if (reply.status != 202) {
            otherAnswers += std::to_string(reply.status) + " " + reply.body + "\n";
        }
    }
    EXPECT_GE(refusals, 3) << "submits went on being taken on a full disk";
    EXPECT_TRUE(otherAnswers.empty()) << otherAnswers;
    EXPECT_FALSE(refused.json()["error"].value("message", "").empty()) << refused.body;
    EXPECT_EQ(httpRequest(run.port(), "GET", "/healthz").status, 200) << "the relay stopped serving\n" << run.log();
    // Not ready while the data directory takes no writes, whichever file's
    // commits still find room.
    const HttpReply full = httpRequest(run.port(), "GET", "/readyz");
    EXPECT_EQ(full.status, 503) << full.body;
    EXPECT_NE(full.body.find("data directory"), std::string::npos) << full.body;

    // Room again: submits are taken again without a restart.
    disk.free();
    bool takenAgain = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;
         !takenAgain && std::chrono::steady_clock::now() < deadline;) {
        takenAgain = postOne().status == 202;
        if (!takenAgain) std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(takenAgain) << run.log();
    EXPECT_EQ(httpRequest(run.port(), "GET", "/readyz").status, 200);
    const ProcessResult stopped = run.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.out;

    run.startAgain();
    ASSERT_TRUE(run.started()) << run.log();
    for (const std::string& id : answered) {
        const json message = run.waitForMessage(id, token, [](const json& m) { return m["status"] == "delivered"; });
        EXPECT_EQ(message.value("status", ""), "delivered") << "message " << id << ": " << message.dump() << "\n"
                                                             << stopped.out << "\n" << run.log();
    }
    std::printf("relay disk full: %zu messages answered 2xx, %d refused with 503 store_failed\n", answered.size(), refusals);
}

}  // namespace
}  // namespace kq::test
