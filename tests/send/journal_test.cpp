// kqSend's journal carried over to an edited input: which record goes to
// which line of it, in a table of edits, and the refusals that leave the
// journal as it was.
#include "journal.h"
#include "support/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using kq::send::Journal;
using kq::send::LineRecord;

// A line of an input as the journal sees it: its number in the file and its content.
struct Line {
    int line;
    std::string recipient, text;
};

struct Kept {
    Line line;
    // Judging by the counts expected below, "delivered", "accepted" and "rejected" are settled,
    // while "" and "unanswered" are not.
    std::string outcome;
};

struct CarryCase {
    const char* name;
    std::vector<Kept> earlier;   // each record's message id is "M" and its line
    std::vector<Line> edited;
    std::map<int, int> carried;  // line of the edited input -> line of the earlier record it got
    // How many of the carried records are settled; never more than the size of `carried`.
    long settledCarried;
};

void PrintTo(const CarryCase& c, std::ostream* out) { *out << c.name; }

// The journal is kept under the first identity and carried over to the second. They have to
// differ, or carry() would not find the journal edited.
const std::string EarlierInput = "fnv1a:earlier";
const std::string EditedInput = "fnv1a:edited";

// A journal in a folder of its own, kept for one input and carried over
// to another.
class JournalFile : public testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Writes a journal for the earlier input and closes it on return, so that later helpers open
    // it from the file. A failed assertion leaves only this helper, not the test that called it.
    void keep(const std::vector<Kept>& records) {
        std::string error;
        auto journal = Journal::open(path, EarlierInput, false, error);
        ASSERT_TRUE(journal) << error;
        for (const Kept& kept : records) {
            LineRecord r;
            r.line = kept.line.line;
            r.messageId = "M" + std::to_string(kept.line.line);
            r.outcome = kept.outcome;
            // Derived from the line number, as the message id is, so a test can check after a
            // carry-over that both moved together.
            r.key = "key " + std::to_string(kept.line.line);
            r.recipient = kept.line.recipient;
            // The record holds a digest and not the text, so carry() has to pass digests made by
            // the same function.
            r.textDigest = kq::send::textDigest(kept.line.text);
            journal->record(r);
        }
        // Needed before the journal closes: records still held back at that point are lost, as the
        // write-ahead test shows.
        ASSERT_TRUE(journal->flush(error)) << error;
    }

    // Carries the journal over to `edited`; false with the refusal in `error`.
    bool carry(const std::vector<Line>& edited, kq::send::CarriedOver& carried, std::string& error) {
        // Passes true where keep() and records() pass false: the journal on disk belongs to
        // another input, and this call has to accept that.
        auto journal = Journal::open(path, EditedInput, true, error);
        if (!journal) return false;
        EXPECT_TRUE(journal->edited());
        // The order is begin, then each line of the edited input, then finish with the new
        // identity. `ok` ends the chain at the first refusal, so no later call can replace its
        // message in `error`.
        bool ok = journal->beginCarryOver(false, error);
        for (const Line& line : edited)
            ok = ok && journal->carryLine(line.line, line.recipient, kq::send::textDigest(line.text), error);
        return ok && journal->finishCarryOver(EditedInput, carried, error);
    }

    // Reads the journal back through a new opening, so it sees what is in the file and not what an
    // object still holds. A journal that does not open fails the test and gives an empty list.
    std::vector<LineRecord> records(const std::string& identity) {
        std::string error;
        auto journal = Journal::open(path, identity, false, error);
        EXPECT_TRUE(journal) << error;
        std::vector<LineRecord> all;
        if (journal) {
            EXPECT_TRUE(journal->recordsAfter(0, 1000, all, error)) << error;
        }
        return all;
    }

    // Declared before `path`, whose initial value uses it; members are initialised in the order of
    // declaration.
    std::string dir = kq::test::makeTempDir();
    std::string path = dir + "/run.journal";
};

class SendJournalCarryOver : public JournalFile, public testing::WithParamInterface<CarryCase> {};

class SendJournalWriteAhead : public JournalFile, public testing::WithParamInterface<bool> {};

// The records of lines about to be handed to kqClient are committed at once,
// with what was kept before them; while the other commits are held back
// (a journal lagging behind kqClient's store), those records alone.
TEST_P(SendJournalWriteAhead, CommitsTheLinesAboutToBeHandedOver) {
    // The journal lives in the inner block alone, so it is closed before records() opens the file
    // again.
    const bool held = GetParam();
    {
        std::string error;
        auto journal = Journal::open(path, EarlierInput, false, error);
        ASSERT_TRUE(journal) << error;
        journal->holdBack(held);
        // An ordinary record, kept before the write-ahead. Whether it survives is what separates
        // the two cases.
        LineRecord delivered;
        delivered.line = 1;
        delivered.messageId = "M1";
        delivered.outcome = "delivered";
        journal->record(delivered);
        std::vector<LineRecord> ahead(2);
        for (int i = 0; i < 2; ++i) {
            ahead[i].line = 2 + i;
            ahead[i].key = "key " + std::to_string(2 + i);
            ahead[i].recipient = "+4912";
            ahead[i].textDigest = kq::send::textDigest("hi");
        }
        ASSERT_TRUE(journal->writeAhead(ahead, error)) << error;
        // Closed as a kill would leave it: whatever is still held is lost.
    }
    std::vector<int> lines;
    for (const LineRecord& r : records(EarlierInput)) {
        lines.push_back(r.line);
        if (r.line > 1) {
            EXPECT_EQ(r.key, "key " + std::to_string(r.line));
            EXPECT_EQ(r.recipient, "+4912");
            EXPECT_EQ(r.outcome, "");
        }
    }
    EXPECT_EQ(lines, held ? std::vector<int>({2, 3}) : std::vector<int>({1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(, SendJournalWriteAhead, testing::Bool(),
    [](const auto& info) { return std::string(info.param ? "Held" : "NotHeld"); });

TEST_P(SendJournalCarryOver, GivesEachUnchangedLineItsRecord) {
    const auto& c = GetParam();
    keep(c.earlier);
    kq::send::CarriedOver carried;
    std::string error;
    ASSERT_TRUE(carry(c.edited, carried, error)) << error;
    // Counts the lines of the edited input, including those that found no record.
    EXPECT_EQ(carried.lines, static_cast<long>(c.edited.size()));
    EXPECT_EQ(carried.carried, static_cast<long>(c.carried.size()));
    EXPECT_EQ(carried.carriedSettled, c.settledCarried);

    // The journal is the edited input's now, holding the carried records alone.
    std::map<int, std::string> ids;
    // Opening under the new identity also shows that finishCarryOver() made the journal the edited
    // input's.
    for (const LineRecord& r : records(EditedInput)) {
        ids[r.line] = r.messageId;
        EXPECT_EQ(r.key, "key " + r.messageId.substr(1)) << "line " << r.line << " lost its key";
    }
    // Compared as whole maps, so a record on a line that should have none fails the test just as a
    // missing one does.
    std::map<int, std::string> expected;
    for (const auto& [line, from] : c.carried) expected[line] = "M" + std::to_string(from);
    EXPECT_EQ(ids, expected);
}

const Line A{2, "+4912", "alpha"};
const Line B{3, "+4913", "beta"};
const Line C{4, "+4914", "gamma"};

// Takes its argument by value, so the constants above keep their own numbers.
Line at(Line line, int number) {
    line.line = number;
    return line;
}

INSTANTIATE_TEST_SUITE_P(, SendJournalCarryOver,
    testing::Values(
        CarryCase{"Unchanged", {{A, "delivered"}, {B, "accepted"}}, {A, B}, {{2, 2}, {3, 3}}, 2},
        CarryCase{"MovedLines", {{A, "delivered"}, {B, "delivered"}, {C, "delivered"}},
                  {at(C, 2), at(A, 3), {4, "+4999", "new"}, at(B, 5)}, {{2, 4}, {3, 2}, {5, 3}}, 3},
        CarryCase{"TextChanged", {{A, "delivered"}, {B, "delivered"}}, {A, {3, "+4913", "beta!"}}, {{2, 2}}, 1},
        CarryCase{"SameTextToAnotherRecipient", {{A, "delivered"}, {B, "delivered"}}, {A, {3, "+4919", "beta"}},
                  {{2, 2}}, 1},
        CarryCase{"RepeatedAsOften", {{A, "delivered"}, {at(A, 3), "rejected"}, {C, "delivered"}},
                  {at(A, 5), at(C, 6), at(A, 7)}, {{5, 2}, {6, 4}, {7, 3}}, 3},
        CarryCase{"RepeatedMoreOften", {{A, "delivered"}, {B, "delivered"}}, {A, B, at(A, 4)}, {{2, 2}, {3, 3}}, 2},
        CarryCase{"RepeatedLessOften", {{A, "delivered"}, {at(A, 3), "delivered"}, {C, "delivered"}},
                  {at(A, 2), at(C, 3)}, {{2, 2}, {3, 4}}, 2},
        CarryCase{"NumberWrittenAnotherWay", {{A, "delivered"}, {B, "delivered"}},
                  {{2, "004912", "alpha"}, {3, "4913", "beta"}}, {{2, 2}, {3, 3}}, 2},
        CarryCase{"NationalNumberIsAnother", {{A, "delivered"}, {B, "delivered"}}, {{2, "012", "alpha"}, B},
                  {{3, 3}}, 1},
        CarryCase{"UnsettledRecordsToo", {{A, ""}, {B, "unanswered"}, {C, "delivered"}}, {at(C, 2), at(B, 3), at(A, 4)},
                  {{2, 4}, {3, 3}, {4, 2}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::vector<Kept> earlier;
    std::vector<Line> edited;
    // A part of the refusal, looked for anywhere in the error.
    const char* said;
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SendJournalCarryOverRefused : public JournalFile, public testing::WithParamInterface<RefusalCase> {};

// A refused carry-over leaves the journal as it was: the earlier input's.
TEST_P(SendJournalCarryOverRefused, LeavesTheJournalAsItWas) {
    const auto& c = GetParam();
    keep(c.earlier);
    // Read before the attempt, through the same helper as afterwards, so the two lists can be
    // compared.
    const auto before = records(EarlierInput);
    kq::send::CarriedOver carried;
    std::string error;
    EXPECT_FALSE(carry(c.edited, carried, error));
    EXPECT_THAT(error, testing::HasSubstr(c.said));
    // Opening under the earlier identity must still work, which shows that the refusal did not
    // hand the journal to the edited input.
    const auto after = records(EarlierInput);
    // Fatal, as the loop below uses one index for both lists.
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].line, before[i].line);
        EXPECT_EQ(after[i].messageId, before[i].messageId);
    }
}

INSTANTIATE_TEST_SUITE_P(, SendJournalCarryOverRefused,
    testing::Values(
        RefusalCase{"NothingInCommon", {{A, "delivered"}}, {at(B, 2)}, "no line of this input has the recipient"},
        RefusalCase{"SettledWithoutContent", {{A, "delivered"}, {{3, "", ""}, "delivered"}}, {A, B},
                    "settled lines without their recipient and text (kept by an earlier kqSend): 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
