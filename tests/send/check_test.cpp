// The whole-file check: what a file adds up to, its duplicates, and the
// problems it reports, up to a limit.
#include "check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kq::send::CheckOptions;
using kq::send::InputCheck;
using kq::send::InputError;
using kq::send::InputRow;

// Feeds CSV text through readInput into an InputCheck and compares its counts, duplicate pairs,
// problems and printed summary with values worked out by hand. The helper keeps the order of
// calls: read the rows, add each one in file order, then finish, whose argument is the number of
// empty rows to report. File order matters because a repeat is recorded as its own line paired
// with an earlier one. The raw recipient and dry run tests drive InputCheck themselves, one to
// look at the row after add, the other to give finish a count of its own.
InputCheck checkAll(const std::string& content, CheckOptions options = {}) {
    std::vector<InputRow> rows;
    const auto error = kq::send::readInput(content, rows);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and so does not compile in a
    // function that returns an InputCheck. The message is built only on failure, so an empty error
    // is not dereferenced.
    EXPECT_FALSE(error) << error->message;
    InputCheck check(options);
    for (auto& row : rows) check.add(row);
    check.finish(0);
    return check;
}

const std::string Mixed =
    "recipient,text\n"
    "+49 151 1,hello\n"       // 2
    "+491511,hello\n"         // 3: line 2 again, once its spaces are gone
    "+491511,Hello\n"         // 4: another text
    "+491522,Привет\n"        // 5
    "+491511,hello\n"         // 6: line 2 a second time
    "+491522," + std::string(161, 'a') + "\n";  // 7: two parts

TEST(SendCheck, CountsRowsRecipientsEncodingsAndSegments) {
    const InputCheck check = checkAll(Mixed);
    EXPECT_EQ(check.problemCount(), 0);
    EXPECT_EQ(check.rows(), 6);
    EXPECT_EQ(check.messages(), 6);
    EXPECT_EQ(check.distinctRecipients(), 2);
    EXPECT_EQ(check.texts(kq::sms::Encoding::Gsm), 5);
    EXPECT_EQ(check.texts(kq::sms::Encoding::Ucs2), 1);
    EXPECT_EQ(check.segments(kq::sms::Encoding::Gsm), 6);
    EXPECT_EQ(check.segments(), 7);
    EXPECT_EQ(check.duplicates().byLine, (std::vector<std::pair<int, int>>{{3, 2}, {6, 2}}));
    EXPECT_EQ(check.duplicates().firstOf(6), 2);
    EXPECT_EQ(check.duplicates().firstOf(4), 0);
    EXPECT_EQ(check.duplicates().repeatsOf(2), (std::vector<int>{3, 6}));
    EXPECT_TRUE(check.duplicates().repeatsOf(3).empty());
}

TEST(SendCheck, DedupCountsOnlyWhatIsSent) {
    CheckOptions options;
    options.dedup = true;
    const InputCheck check = checkAll(Mixed, options);
    EXPECT_EQ(check.rows(), 6);
    EXPECT_EQ(check.messages(), 4);
    EXPECT_EQ(check.texts(kq::sms::Encoding::Gsm), 3);
    EXPECT_EQ(check.segments(), 5);
}

// A line with an earlier line's key is not sent, whatever its content, and
// takes the outcome of the line that is: with --dedup through a duplicate
// too, however the two chain.
TEST(SendCheck, LinesWithAnEarlierKeyFollowTheLineThatIsSent) {
    const std::string keyed =
        "recipient,text,key\n"
        "+491511,one,a\n"    // 2
        "+491522,two,b\n"    // 3
        "+491533,three,a\n"  // 4: line 2's key
        "+491522,two,\n"     // 5: line 3's content, no key
        "+491544,four,c\n"   // 6
        "+491555,five,c\n"   // 7: line 6's key
        "+491511,one,d\n";   // 8: line 2's content under a key of its own
    using Pairs = std::vector<std::pair<int, int>>;
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "--dedup" : "no --dedup");
        CheckOptions options;
        options.dedup = dedup;
        const InputCheck check = checkAll(keyed, options);
        EXPECT_EQ(check.sameKey().byLine, (Pairs{{4, 2}, {7, 6}}));
        EXPECT_EQ(check.duplicates().byLine, (Pairs{{5, 3}, {8, 2}}));
        // sameKey and duplicates are the same in both runs; only followers depends on dedup, where
        // it is the two lists merged in line order.
        const Pairs followers = dedup ? Pairs{{4, 2}, {5, 3}, {7, 6}, {8, 2}} : Pairs{{4, 2}, {7, 6}};
        EXPECT_EQ(check.followers().byLine, followers);
        // Of 7 rows, 5 are sent without dedup and 3 with it. Each text fits one segment, so the
        // segment total must equal the messages.
        EXPECT_EQ(check.messages(), 7 - static_cast<long>(followers.size()));
        EXPECT_EQ(check.segments(), check.messages()) << "what is not sent is not counted";
        EXPECT_EQ(check.followers().repeatsOf(2), dedup ? (std::vector<int>{4, 8}) : std::vector<int>{4});
    }
    // A chain: line 4 repeats line 3's content, which has line 2's key.
    CheckOptions dedup;
    dedup.dedup = true;
    const InputCheck chained = checkAll("recipient,text,key\n+491511,one,a\n+491522,two,a\n+491522,two,\n", dedup);
    EXPECT_EQ(chained.followers().byLine, (Pairs{{3, 2}, {4, 2}}));
    EXPECT_EQ(chained.messages(), 1);
}

// One recipient however its international prefix is written: counted once,
// and with --dedup sent once. A national number is another recipient.
TEST(SendCheck, ThePrefixFormsOfANumberAreOneRecipient) {
    const std::string forms =
        "recipient,text\n"
        "+4915112345678,hello\n"     // 2
        "004915112345678,hello\n"    // 3: line 2's number
        "49 151 12345678,hello\n"    // 4: line 2's number
        "+49 (0) 151 12345678,hello\n" // 5: line 2's number, its (0) removed
        "015112345678,hello\n";      // 6: a national number
    using Pairs = std::vector<std::pair<int, int>>;
    for (const bool dedup : {false, true}) {
        SCOPED_TRACE(dedup ? "--dedup" : "no --dedup");
        CheckOptions options;
        options.dedup = dedup;
        const InputCheck check = checkAll(forms, options);
        EXPECT_EQ(check.problemCount(), 0);
        EXPECT_EQ(check.distinctRecipients(), 2);
        EXPECT_EQ(check.duplicates().byLine, (Pairs{{3, 2}, {4, 2}, {5, 2}}));
        EXPECT_EQ(check.messages(), dedup ? 2 : 5);
    }
}

TEST(SendCheck, RawRecipientsAreNeitherCheckedNorChanged) {
    CheckOptions options;
    options.rawRecipients = true;
    InputCheck check(options);
    // The initialisers go by position, so a field added to InputRow in between shifts them; the
    // false is for high.
    InputRow row{2, " 12 ab ", "hi", {}, {}, {}, false, {}};
    check.add(row);
    EXPECT_EQ(check.problemCount(), 0);
    EXPECT_EQ(row.recipient, " 12 ab ");
}

// Whatever --max-segments says: an SMS needs a text, and has 255 parts at most.
TEST(SendCheck, EmptyTextsAndTextsPastTheLastPartAreRefused) {
    for (const int maxSegments : {0, 1000}) {
        SCOPED_TRACE("--max-segments " + std::to_string(maxSegments));
        CheckOptions options;
        options.maxSegments = maxSegments;
        const InputCheck check = checkAll("recipient,text\n+491511,\n+491522,\"  \"\n+491533," +
                                              std::string(153 * 255 + 1, 'a') + "\n+491544," +
                                              std::string(153 * 255, 'a') + "\n",
                                          options);
        EXPECT_EQ(check.rows(), 1);
        ASSERT_EQ(check.problems().size(), 3u);
        EXPECT_EQ(check.problems()[0].message, "line 2: empty text");
        EXPECT_EQ(check.problems()[1].message, "line 3: the text is white space only");
        EXPECT_EQ(check.problems()[2].message, "line 4: 256 segments, an SMS has at most 255");
    }
}

TEST(SendCheck, NamesEveryBadLineAndKeepsTheFirstOnes) {
    CheckOptions options;
    options.maxSegments = 1;
    std::string content = "recipient,text\n+491511,ok\n12,short\n+491511," + std::string(161, 'x') + "\n";
    for (int i = 0; i < 30; ++i) content += "4.91510000006E+12,float\n";
    const InputCheck check = checkAll(content, options);
    EXPECT_EQ(check.rows(), 1);
    EXPECT_EQ(check.problemCount(), 32);
    // problemCount goes on past the limit, but the stored list stops at ProblemsKept. ASSERT,
    // because the lines below index into the list.
    ASSERT_EQ(check.problems().size(), InputCheck::ProblemsKept);
    EXPECT_EQ(check.problems()[0].message, "line 3: bad recipient \"12\": 2 digits, at least 3");
    EXPECT_EQ(check.problems()[1].message, "line 4: 2 segments, --max-segments is 1");
    EXPECT_THAT(check.problems()[2].message, testing::StartsWith("line 5: bad recipient \"4.91510000006E+12\""));
}

TEST(SendCheck, DescribesTheFileForADryRun) {
    CheckOptions options;
    options.dedup = true;
    InputCheck check(options);
    std::vector<InputRow> rows;
    ASSERT_FALSE(kq::send::readInput(Mixed, rows));
    for (auto& row : rows) check.add(row);
    // Mixed has no empty rows; the 2 is handed in to show that the summary prints what finish is
    // given.
    check.finish(2);
    EXPECT_EQ(kq::send::describe(check),
              "rows                          6\n"
              "recipients                    2  distinct\n"
              "duplicates                    2  lines 3 repeats 2, 6 repeats 2, not sent (--dedup)\n"
              "empty rows skipped            2\n"
              "messages                      4  to send\n"
              "GSM 03.38 texts               3  4 segments\n"
              "UCS-2 texts                   1  1 segments\n"
              "segments                      5  in total\n");
}

// What a dry run says it changed or skipped: the (0) removed from numbers,
// the first lines named, and the empty columns at the header's end.
TEST(SendCheck, DescribesWhatItRemovedAndSkipped) {
    std::string content = "recipient,text,,\n+49 (0) 151 1,a,,\n+4915122,b,,\n";
    for (int i = 3; i <= 5; ++i) content += "+44 (0)20 79" + std::to_string(i) + ",c,,\n";
    std::vector<InputRow> rows;
    ASSERT_FALSE(kq::send::readInput(content, rows));
    InputCheck check({});
    for (auto& row : rows) check.add(row);
    check.finish(0, 2);
    EXPECT_EQ(rows[0].recipient, "+491511");
    EXPECT_EQ(kq::send::describe(check),
              "rows                          5\n"
              "recipients                    5  distinct\n"
              "duplicates                    0\n"
              "empty columns                 2  at the header's end, ignored\n"
              "(0) removed                   4  lines 2, 4, 5, ..., after the country code\n"
              "messages                      5  to send\n"
              "GSM 03.38 texts               5  5 segments\n"
              "UCS-2 texts                   0  0 segments\n"
              "segments                      5  in total\n");
    EXPECT_EQ(kq::send::describeTrunkZeros(check), "4 numbers had their (0) removed (lines 2, 4, 5, ...)");
}

}  // namespace
