// kqSend's CSV reader and writer: what a spreadsheet or a script may hand it,
// and every error a bad file gives, with its line.
#include "csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kq::send::InputRow;
using kq::send::readInput;

struct Good {
    const char* name;
    std::string content;
    std::vector<std::vector<std::string>> rows;  // line, recipient, text, originator, type, provider
};

std::vector<std::string> flatten(const InputRow& row) {
    return {std::to_string(row.line), row.recipient, row.text, row.originator.value_or("<none>"),
            row.type.value_or("<none>"), row.serviceProvider.value_or("<none>")};
}

void PrintTo(const Good& c, std::ostream* out) { *out << c.name; }

class SendCsvGood : public testing::TestWithParam<Good> {};

TEST_P(SendCsvGood, ReadsEveryRow) {
    std::vector<InputRow> rows;
    const auto error = readInput(GetParam().content, rows);
    ASSERT_FALSE(error) << error->message;
    std::vector<std::vector<std::string>> got;
    for (const auto& row : rows) got.push_back(flatten(row));
    EXPECT_EQ(got, GetParam().rows);
}

const std::string N = "<none>";

INSTANTIATE_TEST_SUITE_P(, SendCsvGood,
    testing::Values(
        Good{"Plain", "recipient,text\n+491,hello\n+492,world\n",
             {{"2", "+491", "hello", N, N, N}, {"3", "+492", "world", N, N, N}}},
        Good{"CrlfAndNoLastLineEnd", "recipient,text\r\n+491,hello\r\n+492,world",
             {{"2", "+491", "hello", N, N, N}, {"3", "+492", "world", N, N, N}}},
        Good{"ByteOrderMark", "\xEF\xBB\xBFrecipient,text\n+491,hi\n",
             {{"2", "+491", "hi", N, N, N}}},
        Good{"QuotedCommaQuoteAndNewlines",
             "recipient,text\n+491,\"a, \"\"b\"\"\nc\r\nd\"\n+492,next\n",
             // The second row starts on line 5: the first spans lines 2 to 4.
             {{"2", "+491", "a, \"b\"\nc\r\nd", N, N, N}, {"5", "+492", "next", N, N, N}}},
        Good{"OptionalColumnsInAnyOrder",
             "type,text,service_provider,recipient,originator\n"
             "SMS:FLASH,hi,prov,+491,kq\n,hi,,+492,\n",
             {{"2", "+491", "hi", "kq", "SMS:FLASH", "prov"}, {"3", "+492", "hi", N, N, N}}},
        Good{"BlankLinesSkippedUtf8Kept", "recipient,text\n\n+491,Grüße €\n\n",
             {{"3", "+491", "Grüße €", N, N, N}}},
        Good{"EmptyTextAllowed", "recipient,text\n+491,\n", {{"2", "+491", "", N, N, N}}},
        Good{"HeaderOnly", "recipient,text\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct Bad {
    const char* name;
    std::string content;
    int line;
    const char* message;
};

void PrintTo(const Bad& c, std::ostream* out) { *out << c.name; }

class SendCsvBad : public testing::TestWithParam<Bad> {};

TEST_P(SendCsvBad, NamesTheLine) {
    std::vector<InputRow> rows{InputRow{}};
    const auto error = readInput(GetParam().content, rows);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->line, GetParam().line);
    EXPECT_EQ(error->message, GetParam().message);
    EXPECT_EQ(rows.size(), 1u) << "a bad file hands back no rows";
}

INSTANTIATE_TEST_SUITE_P(, SendCsvBad,
    testing::Values(
        Bad{"Empty", "", 1, "line 1: no header row"},
        Bad{"UnknownColumn", "recipient,text,orginator\n", 1, "line 1: unknown column \"orginator\""},
        Bad{"ColumnTwice", "recipient,text,text\n", 1, "line 1: column \"text\" twice"},
        Bad{"NoText", "recipient\n+491\n", 1, "line 1: no \"text\" column"},
        Bad{"NoRecipient", "text\nhi\n", 1, "line 1: no \"recipient\" column"},
        Bad{"TooManyFields", "recipient,text\n+491,a\n+492,b,c\n", 3,
            "line 3: 3 fields, the header has 2"},
        Bad{"TooFewFields", "recipient,text\n+491\n", 2, "line 2: 1 fields, the header has 2"},
        Bad{"EmptyRecipient", "recipient,text\n+491,a\n,b\n", 3, "line 3: empty recipient"},
        Bad{"UnterminatedQuote", "recipient,text\n+491,a\n+492,\"open\nmore\n", 3,
            "line 3: unterminated quote"},
        Bad{"TextAfterClosingQuote", "recipient,text\n+491,\"a\"b\n", 2,
            "line 2: text after a closing quote"},
        Bad{"StrayQuote", "recipient,text\n+491,a\"b\n", 2, "line 2: quote inside an unquoted field"},
        Bad{"NotUtf8", "recipient,text\n+491,ok\n+492,\xC3(\n", 3, "line 3: not UTF-8"},
        Bad{"TruncatedUtf8AtEnd", "recipient,text\n+491,\xE2\x82", 2, "line 2: not UTF-8"},
        Bad{"ErrorAfterQuotedNewlines", "recipient,text\n+491,\"a\nb\"\n,c\n", 4,
            "line 4: empty recipient"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SendCsvWrite, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(kq::send::csvLine({"12", "+491", "a,b", "say \"hi\"", "two\nlines", ""}),
              "12,+491,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\n");
    // What the writer writes, the reader reads back unchanged.
    const std::string text = "x, \"y\"\r\nz";
    std::vector<InputRow> rows;
    ASSERT_FALSE(readInput("recipient,text\n" + kq::send::csvLine({"+49", text}), rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, text);
}

}  // namespace
