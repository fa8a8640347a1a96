// kqSend's CSV reader and writer: what a spreadsheet or a script may hand it,
// and every error a bad file gives, with its line.
#include "csv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using kq::send::InputRow;
using kq::send::readInput;

// One well-formed file and what must come out of it. The cases fill these members by position, so
// a new member belongs at the end with a default, or every case below has to change.
struct Good {
    const char* name;
    std::string content;
    std::vector<std::vector<std::string>> rows;  // line, recipient, text, originator, type, provider
    kq::send::ReadOptions options{};
    // Both counts are checked in the streaming test alone, because readInput() is called here
    // without anything that would return them.
    long emptyRows = 0;
    long emptyColumns = 0;
};

// Everything the streaming reader hands out, fed `chunk` bytes at a time.
struct Streamed {
    std::vector<InputRow> rows;
    std::vector<kq::send::InputError> problems;
    long emptyRows = 0;
    long emptyColumns = 0;
};

// Runs an InputReader to its end and gathers whatever it gives, so a test can compare rows,
// problems and counts after the fact. `chunk` must not be 0: the callback would then return 0
// before handing over a byte, just as it does at the end of the content.
Streamed stream(const std::string& content, std::size_t chunk, kq::send::ReadOptions options = {}) {
    std::size_t offset = 0;
    // The callback captures `offset`, `content` and `chunk` by reference, so the reader must not
    // outlive this call.
    kq::send::InputReader reader(
        [&](char* into, std::size_t most) {
            // The smallest of three limits: the room the reader offers, the chunk size under test
            // and the bytes left. Once the content is used up the last one is 0, and so is the
            // result.
            const std::size_t n = std::min({most, chunk, content.size() - offset});
            content.copy(into, n, offset);
            offset += n;
            return n;
        },
        options);
    Streamed out;
    // Both objects are reused for every call and copied into `out`. A value the reader left over
    // from an earlier row would therefore show up in a later one, which the priority and key test
    // looks for.
    InputRow row;
    kq::send::InputError problem;
    for (;;) {
        // A problem does not leave the loop; only End does. That lets a test see which rows follow
        // a bad one.
        const auto next = reader.next(row, problem);
        if (next == kq::send::InputReader::Next::End) break;
        if (next == kq::send::InputReader::Next::Row) out.rows.push_back(row);
        else out.problems.push_back(problem);
    }
    // Read after the loop, since empty rows may come as late as the last line of the file.
    out.emptyRows = reader.emptyRows();
    out.emptyColumns = reader.emptyColumns();
    return out;
}

std::vector<std::string> flatten(const InputRow& row) {
    return {std::to_string(row.line), row.recipient, row.text, row.originator.value_or("<none>"),
            row.type.value_or("<none>"), row.serviceProvider.value_or("<none>")};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Good.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const Good& c, std::ostream* out) { *out << c.name; }

class SendCsvGood : public testing::TestWithParam<Good> {};

TEST_P(SendCsvGood, ReadsEveryRow) {
    std::vector<InputRow> rows;
    const auto error = readInput(GetParam().content, rows, GetParam().options);
    // The message is streamed only when the assertion fails, so `error` is not dereferenced while
    // it is empty.
    ASSERT_FALSE(error) << error->message;
    std::vector<std::vector<std::string>> got;
    for (const auto& row : rows) got.push_back(flatten(row));
    EXPECT_EQ(got, GetParam().rows);
}

// A read may end anywhere: inside a quote, between CR and LF, inside the
// byte order mark or a UTF-8 sequence.
TEST_P(SendCsvGood, ReadsTheSameWhateverTheReadsEndOn) {
    // One byte at a time splits every CRLF, doubled quote and multi-byte character. The byte order
    // mark has three bytes: reads of 2 end inside it, reads of 3 exactly behind it. Reads of 7
    // mostly hold several fields or parts of them.
    for (const std::size_t chunk : {1u, 2u, 3u, 7u}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
        const Streamed out = stream(GetParam().content, chunk, GetParam().options);
        EXPECT_TRUE(out.problems.empty()) << out.problems.front().message;
        std::vector<std::vector<std::string>> got;
        for (const auto& row : out.rows) got.push_back(flatten(row));
        EXPECT_EQ(got, GetParam().rows);
        EXPECT_EQ(out.emptyRows, GetParam().emptyRows);
        EXPECT_EQ(out.emptyColumns, GetParam().emptyColumns);
    }
}

// Must be the same text that flatten() puts in for an absent value.
const std::string N = "<none>";

// An empty {} for the options keeps the defaults where a count has to follow. In "recipient,text,,
// ,\r\n" three columns at the end have no name, one of them holding just a space, hence 3 empty
// columns; its row ",,,," is the 1 empty row. In "recipient,,text," the count is 1, not 2: the
// nameless column between two names is ignored but not counted. The name of a case becomes part of
// the test's name, so it must be unique and made of letters and digits.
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
             {{"3", "+491", "Grüße €", N, N, N}}, {}, 2},
        Good{"HeaderInAnyCaseWithSpaces", " Recipient ,TEXT,\tOriginator \n+491,hi,kq\n",
             {{"2", "+491", "hi", "kq", N, N}}},
        Good{"SpreadsheetEmptyRowsSkippedAndCounted", "recipient,text\r\n,\r\n+491,hi\r\n,\r\n\"\",\r\n",
             {{"3", "+491", "hi", N, N, N}}, {}, 3},
        Good{"SemicolonDelimiter", "recipient;text\n+491;\"a;b, c\"\n;\n",
             {{"2", "+491", "a;b, c", N, N, N}}, {';', false}, 1},
        Good{"TabDelimiter", "recipient\ttext\n+491\thi, there\n",
             {{"2", "+491", "hi, there", N, N, N}}, {'\t', false}},
        Good{"ExcelsTrailingEmptyColumnsIgnored", "recipient,text,, ,\r\n+491,hi,,,\r\n,,,,\r\n",
             {{"2", "+491", "hi", N, N, N}}, {}, 1, 3},
        Good{"EmptyHeaderBetweenNamesIgnoredWhenAsked", "recipient,,text,\n+491,x,hi,\n",
             {{"2", "+491", "hi", N, N, N}}, {',', true}, 0, 1},
        Good{"ValueUnderATrailingEmptyHeaderIgnoredWhenAsked", "recipient,text,\n+491,hi,x\n",
             {{"2", "+491", "hi", N, N, N}}, {',', true}, 0, 1},
        Good{"UnknownColumnsIgnoredWhenAsked", "name,recipient,text,note\nAda,+491,hi,x\n",
             {{"2", "+491", "hi", N, N, N}}, {',', true}},
        Good{"LoneCarriageReturnIsText", "recipient,text\n+491,a\rb\r\n",
             {{"2", "+491", "a\rb", N, N, N}}},
        Good{"EmptyTextAllowed", "recipient,text\n+491,\n", {{"2", "+491", "", N, N, N}}},
        Good{"HeaderOnly", "recipient,text\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ASCII `text` as UTF-16 behind `mark`, a byte order mark or none.
std::string utf16(const std::string& mark, const std::string& text, bool bigEndian) {
    std::string bytes = mark;
    // Braces are needed: they build a string of two characters, while parentheses would take the
    // first argument as a count. 'r' becomes 00 72 in big-endian order and 72 00 in little-endian
    // order.
    for (const char c : text) bytes += bigEndian ? std::string{'\0', c} : std::string{c, '\0'};
    return bytes;
}

// One malformed file and the first problem readInput() must return for it. The line is held
// separately as well as in the message, because callers get both.
struct Bad {
    const char* name;
    std::string content;
    int line;
    const char* message;
    kq::send::ReadOptions options{};
};

void PrintTo(const Bad& c, std::ostream* out) { *out << c.name; }

class SendCsvBad : public testing::TestWithParam<Bad> {};

TEST_P(SendCsvBad, NamesTheLine) {
    // The one row put in beforehand shows that a failed read leaves the vector's size alone: rows
    // appended before the error would make it larger, and clearing it would make it 0.
    std::vector<InputRow> rows{InputRow{}};
    const auto error = readInput(GetParam().content, rows, GetParam().options);
    // An ASSERT, because the lines below dereference `error`.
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
        Bad{"NotUtf8", "recipient,text\n+491,ok\n+492,\xC3(\n", 3,
            "line 3: not UTF-8 (Windows-1252 perhaps): save it as \"CSV UTF-8\""},
        Bad{"TruncatedUtf8AtEnd", "recipient,text\n+491,\xE2\x82", 2,
            "line 2: not UTF-8 (Windows-1252 perhaps): save it as \"CSV UTF-8\""},
        Bad{"Windows1252", "recipient,text\n+491,Gr\xFC\xDF" "e\n", 2,
            "line 2: not UTF-8 (Windows-1252 perhaps): save it as \"CSV UTF-8\""},
        // What a spreadsheet saves as "Unicode text": UTF-16, tab-separated.
        Bad{"Utf16LittleEndian", utf16("\xFF\xFE", "recipient\ttext\n+491\thi\n", false), 1,
            "line 1: the file is UTF-16: save it as \"CSV UTF-8\""},
        Bad{"Utf16BigEndian", utf16("\xFE\xFF", "recipient,text\n", true), 1,
            "line 1: the file is UTF-16: save it as \"CSV UTF-8\""},
        Bad{"Utf16WithoutByteOrderMark", utf16("", "recipient\ttext\n", false), 1,
            "line 1: the file is UTF-16: save it as \"CSV UTF-8\""},
        Bad{"EmptyHeaderBetweenNames", "recipient,,text\n+491,,hi\n", 1,
            "line 1: column 2 has no name: name it, or give --ignore-columns to skip it"},
        Bad{"ValueUnderATrailingEmptyHeader", "recipient,text,,\n+491,hi,,\n+492,hello, world,\n", 3,
            "line 3: a value in column 3, which has no header (a text that holds the separator needs quotes)"},
        Bad{"ErrorAfterQuotedNewlines", "recipient,text\n+491,\"a\nb\"\n,c\n", 4,
            "line 4: empty recipient"},
        Bad{"UnknownColumnAsWritten", "Recipient,Text,Orginator\n", 1, "line 1: unknown column \"Orginator\""},
        Bad{"ColumnTwiceInAnotherCase", "recipient,text,TEXT \n", 1, "line 1: column \"text\" twice"},
        Bad{"SemicolonsGetAHint", "recipient;text\n+491;hi\n", 1,
            "line 1: the header holds ';' but no ',': for such a file give --delimiter ';'"},
        Bad{"TabsGetAHint", "recipient\ttext\n+491\thi\n", 1,
            "line 1: the header holds tab but no ',': for such a file give --delimiter tab"},
        Bad{"CommasGetAHintUnderSemicolons", "recipient,text\n", 1,
            "line 1: the header holds ',' but no ';': for such a file give --delimiter ','", {';', false}},
        Bad{"IgnoredColumnsStillNeedRecipient", "name,text\nAda,hi\n", 1, "line 1: no \"recipient\" column",
            {',', true}}),
    [](const auto& info) { return std::string(info.param.name); });

// The priority and key columns: what a row gets from them, or the problem
// that names its line ("" when none).
struct ColumnCase {
    const char* name;
    std::string cells;  // "priority,key" of the row
    bool high;
    const char* key;  // nullptr: none
    // An empty string when the row is good, never nullptr, since the test reads its first
    // character. When it is set, `high` and `key` are not compared.
    const char* problem;
};

void PrintTo(const ColumnCase& c, std::ostream* out) { *out << c.name; }

class SendCsvPriorityAndKey : public testing::TestWithParam<ColumnCase> {};

TEST_P(SendCsvPriorityAndKey, AreTakenOrNameTheLine) {
    const auto& c = GetParam();
    // `cells` must hold exactly one separating comma, or the row would fail on its number of
    // fields instead of its values. The header's mixed case shows that these two names are matched
    // in any case too.
    const Streamed out = stream("recipient,text,Priority,KEY\n+491,hi," + c.cells + "\n+492,next,,\n", 64);
    // The next row is read whatever this one held.
    ASSERT_FALSE(out.rows.empty());
    // back() is the second row whether or not the first was accepted. Its empty cells must give
    // normal priority and no key, even right after a row that set both.
    EXPECT_EQ(out.rows.back().recipient, "+492");
    EXPECT_FALSE(out.rows.back().high);
    EXPECT_FALSE(out.rows.back().key);
    if (*c.problem) {
        ASSERT_EQ(out.problems.size(), 1u);
        EXPECT_EQ(out.problems[0].message, c.problem);
        EXPECT_EQ(out.rows.size(), 1u);
        return;
    }
    ASSERT_TRUE(out.problems.empty()) << out.problems[0].message;
    ASSERT_EQ(out.rows.size(), 2u);
    EXPECT_EQ(out.rows[0].high, c.high);
    EXPECT_EQ(out.rows[0].key.value_or("<none>"), c.key ? c.key : "<none>");
}

// Kept at namespace scope because a case below stores its c_str(), which has to stay valid until
// the tests have run.
const std::string LongestKey(64, 'k');

INSTANTIATE_TEST_SUITE_P(, SendCsvPriorityAndKey,
    testing::Values(
        ColumnCase{"BothEmpty", ",", false, nullptr, ""},
        ColumnCase{"High", "high,", true, nullptr, ""},
        ColumnCase{"HighInAnyCase", "HIGH,", true, nullptr, ""},
        ColumnCase{"Normal", "Normal,", false, nullptr, ""},
        ColumnCase{"UnknownPriority", "urgent,", false, nullptr,
                   "line 2: bad priority \"urgent\": high, normal or empty"},
        ColumnCase{"PriorityWithSpace", "high ,", false, nullptr,
                   "line 2: bad priority \"high \": high, normal or empty"},
        ColumnCase{"NumericPriority", "1,", false, nullptr, "line 2: bad priority \"1\": high, normal or empty"},
        ColumnCase{"Key", "high,order-17", true, "order-17", ""},
        ColumnCase{"KeyOfOneCharacter", ",x", false, "x", ""},
        ColumnCase{"KeyWithSpacesAndQuotes", ",\"a \"\"b\"\" ~\"", false, "a \"b\" ~", ""},
        ColumnCase{"KeyOf64", "," + LongestKey, false, LongestKey.c_str(), ""},
        ColumnCase{"KeyOf65", "," + LongestKey + "k", false, nullptr, "line 2: bad key: 65 characters, at most 64"},
        ColumnCase{"KeyWithTab", ",a\tb", false, nullptr, "line 2: bad key: only printable ASCII characters"},
        ColumnCase{"KeyWithUtf8", ",grü", false, nullptr, "line 2: bad key: only printable ASCII characters"},
        ColumnCase{"KeyWithLineEnd", ",\"a\nb\"", false, nullptr, "line 2: bad key: only printable ASCII characters"}),
    [](const auto& info) { return std::string(info.param.name); });

// The check reports every bad row, so the reader goes on after one.
TEST(SendCsvStream, GoesOnAfterABadRow) {
    const Streamed out = stream(
        "recipient,text\n+491,a\n+492,b,c\n+493,\"x\"y\n+494,\"two\nlines\"\n+495,e\"f\n,g\n+496,\xC3(\n+497,h\n", 5);
    std::vector<int> rows, problems;
    for (const auto& row : out.rows) rows.push_back(row.line);
    for (const auto& problem : out.problems) problems.push_back(problem.line);
    EXPECT_EQ(rows, (std::vector<int>{2, 5, 10}));
    EXPECT_EQ(problems, (std::vector<int>{3, 4, 7, 8, 9}));
}

// The unknown columns come first, from left to right, then the missing one. The data row gives
// neither a row nor a problem, as there is no usable header to read it by.
TEST(SendCsvStream, ABadHeaderGivesEachProblemAndNoRow) {
    const Streamed out = stream("recipient,txt,foo\n+491,a,b\n", 64);
    EXPECT_TRUE(out.rows.empty());
    std::vector<std::string> messages;
    for (const auto& problem : out.problems) messages.push_back(problem.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"line 1: unknown column \"txt\"", "line 1: unknown column \"foo\"",
                                                  "line 1: no \"text\" column"}));
}

TEST(SendCsvStream, AnUnterminatedQuoteEndsTheReading) {
    const Streamed out = stream("recipient,text\n+491,a\n+492,\"open\n+493,b\n", 64);
    ASSERT_EQ(out.rows.size(), 1u);
    ASSERT_EQ(out.problems.size(), 1u);
    EXPECT_EQ(out.problems[0].message, "line 3: unterminated quote");
}

TEST(SendCsvWrite, QuotesOnlyWhatNeedsIt) {
    // A comma, a quote or a line break brings quotes around a field, and a quote inside it is
    // doubled. An empty field stays bare, and the line end is part of the result.
    EXPECT_EQ(kq::send::csvLine({"12", "+491", "a,b", "say \"hi\"", "two\nlines", ""}),
              "12,+491,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\n");
    // What the writer writes, the reader reads back unchanged.
    const std::string text = "x, \"y\"\r\nz";
    // The text joins all the special characters, and its CRLF must come back as both bytes, not as
    // a lone "\n".
    std::vector<InputRow> rows;
    ASSERT_FALSE(readInput("recipient,text\n" + kq::send::csvLine({"+49", text}), rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, text);
}

}  // namespace
