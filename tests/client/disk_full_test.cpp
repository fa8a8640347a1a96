// kqClient with its store on a disk that fills up while messages are
// accepted and delivered: submits fail meanwhile, and once there is room
// again nothing of what happened is lost. The disk is a small tmpfs mounted
// in a mount namespace of the test's own, made before any thread starts.
#include "harness.h"

#include <gmock/gmock.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

using namespace kqtest;
using testing::HasSubstr;

namespace {

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A tmpfs of its own for this process: as root a mount namespace, else a
// user namespace with one (only while the process has a single thread).
class SmallDisk {
public:
    static constexpr const char* Size = "1m";

    SmallDisk() {
        char pattern[] = "/tmp/kqdiskfull.XXXXXX";
        if (!::mkdtemp(pattern)) {
            why = "no directory to mount on";
            return;
        }
        dir = pattern;
        if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                why = std::string("no mount namespace: ") + std::strerror(errno);
                return;
            }
            writeFile("/proc/self/setgroups", "deny");
            writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Nothing mounted here may reach the namespace the test started in.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, (std::string("size=") + Size).c_str()) != 0) {
            why = std::string("mounting a tmpfs is not allowed: ") + std::strerror(errno);
            return;
        }
        mounted = true;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
        if (!dir.empty()) ::rmdir(dir.c_str());
    }

    // Takes every byte left with one file; false when the disk did not fill.
    bool fill() {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return false;
        const std::string chunk(64 * 1024, 'f');
        ssize_t written;
        while ((written = ::write(fd, chunk.data(), chunk.size())) > 0) {
        }
        const bool full = written < 0 && errno == ENOSPC;
        ::close(fd);
        return full;
    }
    void free() { std::filesystem::remove(filler()); }

    std::string dir;
    bool mounted = false;
    std::string why;

private:
    std::string filler() const { return dir + "/filler"; }
};

// Made during static initialisation: before gtest or any test starts a thread.
SmallDisk disk;

std::vector<std::string> recoveredIds(kqc_client* client, std::set<std::string>* accepted = nullptr) {
    struct Found {
        std::vector<std::string> ids;
        std::set<std::string>* accepted;
    } found{{}, accepted};
    kqc_recovered(client, [](const kqc_recovered_message* m, void* context) {
        auto& f = *static_cast<Found*>(context);
        f.ids.push_back(m->message_id);
        if (m->accepted && f.accepted) f.accepted->insert(m->message_id);
    }, &found);
    return found.ids;
}

class ClientDiskFull : public ClientTest {
protected:
    void SetUp() override {
        if (!disk.mounted) GTEST_SKIP() << "needs a small tmpfs of its own: " << disk.why;
        std::filesystem::remove(path);
    }
    void TearDown() override {
        ClientTest::TearDown();
        if (!disk.mounted) return;
        disk.free();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
    }

    kqc_options storeOptions() { return storeOptionsAt(path); }

    bool logged(const std::string& words) {
        return events.waitFor([&](const std::vector<Seen>& seen) {
            for (const Seen& e : seen)
                if (e.type == KQC_EVENT_LOG && e.reason.find(words) != std::string::npos) return true;
            return false;
        });
    }

    std::string path = disk.dir + "/outbox.db";
};

TEST_F(ClientDiskFull, NothingDeliveredComesBackAndNothingAcceptedIsWrittenAgain) {
    constexpr std::size_t Count = 6;
    constexpr std::size_t Delivered = 4;  // the rest are accepted and wait for their reports
    startGateway(true);
    openClient(storeOptions());
    auto session = loggedInSession(0, true);
    ASSERT_TRUE(session);
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < Count; ++i) ids.push_back(submit(("+4915" + std::to_string(i)).c_str()));
    ASSERT_TRUE(session->waitFor([&](const std::vector<kq::sim::Pdu>& pdus) {
        return std::count_if(pdus.begin(), pdus.end(), [](const kq::sim::Pdu& p) {
                   return fieldOf(p, "action") == "sendmessage" && p.fields.count("recipient");
               }) >= static_cast<std::ptrdiff_t>(Count);
    }, Deadline));

    ASSERT_TRUE(disk.fill()) << "the disk did not fill";
    const auto written = submissions(*session);
    for (std::size_t i = 0; i < Count; ++i) {
        const std::string id = fieldOf(written[i], "messageid");
        session->sendRaw(acceptance(fieldOf(written[i], "transactionid"), id));
        if (i < Delivered) session->sendRaw(report(std::to_string(900 + i), id));
    }
    ASSERT_TRUE(logged("kept and tried again")) << "the failure was not reported";
    // Nothing the store could not record is passed on or acknowledged: a
    // crash now would leave the gateway to say it again.
    std::this_thread::sleep_for(200ms);
    for (const std::string& each : ids) EXPECT_TRUE(events.outcomesOf(each).empty()) << each;
    EXPECT_FALSE(session->waitForAcknowledgements(1, 100ms)) << "acknowledged before its commit";

    // The store cannot write: a submit says so at once and queues nothing.
    kqc_sms sms{"+4916", "while full", nullptr, nullptr, nullptr};
    char id[9] = {};
    EXPECT_EQ(kqc_submit(client, &sms, id), KQC_ERR_STORE);
    std::size_t queued = 99;
    char manyIds[2][9] = {};
    const kqc_sms many[2] = {sms, sms};
    EXPECT_EQ(kqc_submit_many(client, many, 2, manyIds, &queued), KQC_ERR_STORE);
    EXPECT_EQ(queued, 0u);
    EXPECT_EQ(stats().queued, 0u);

    disk.free();
    ASSERT_TRUE(logged("writes again")) << "the kept writes never committed";
    for (std::size_t i = 0; i < Count; ++i) ASSERT_TRUE(events.waitOutcomes(ids[i], i < Delivered ? 2 : 1)) << ids[i];
    EXPECT_TRUE(session->waitForAcknowledgements(Count + Delivered, Deadline));
    const auto failures = events.ofType(KQC_EVENT_LOG);
    EXPECT_EQ(std::count_if(failures.begin(), failures.end(),
                            [](const Seen& e) { return e.reason.find("cannot write") != std::string::npos; }),
              1)
        << "one line when writing starts to fail, not one per retry";
    closeClient();
    engine->stop();

    // The next run: the delivered are gone; the accepted wait for their
    // reports and are not written to the gateway again.
    startGateway(false);
    openClient(storeOptions());
    std::set<std::string> accepted;
    const auto recovered = recoveredIds(client, &accepted);
    EXPECT_EQ(recovered, std::vector<std::string>(ids.begin() + Delivered, ids.end()));
    EXPECT_EQ(accepted, std::set<std::string>(ids.begin() + Delivered, ids.end()));
    const std::string fresh = submit("+4917", "after the disk had room again");
    ASSERT_TRUE(events.waitOutcomes(fresh, 1));
    auto second = engine->waitForSession(0, Deadline);
    ASSERT_TRUE(second);
    std::vector<std::string> rewritten;
    for (const auto& pdu : submissions(*second)) rewritten.push_back(fieldOf(pdu, "messageid"));
    EXPECT_EQ(rewritten, std::vector<std::string>{fresh});
}

}  // namespace
