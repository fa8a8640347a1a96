// The protocol layer fed with bytes: exact PDUs out, exact pieces and fields
// in, and the reassembler checked against whole-stream splitting.
#include "protocol.h"
#include "support/pdu.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using kq::protocol::FieldMap;
using kq::protocol::Reassembler;
using Strings = std::vector<std::string>;

using kq::test::framed;

// ---- Builders ---------------------------------------------------------------

struct BuilderCase {
    // Printed when the row fails, since the framed strings carry control bytes and are hard to
    // tell apart.
    const char* name;
    std::string built;
    // The PDU without its STX and ETX. The test adds them with framed(), so a row spells out just
    // the text between them.
    std::string body;
};

// Compares whole PDUs, so the order of the fields counts as much as their values. A builder that
// moves responseformat, for example, fails here even if a parser would read the same map.
TEST(ProtocolBuilders, WriteExactBytes) {
    namespace p = kq::protocol;
    // The rows also fix what is escaped. The login row keeps the blank in "se cret" raw, while the
    // second SMS row turns "+49 1" into "%2B49%201" and leaves the message type "SMS TEXT&x" as it
    // is. An acknowledgement repeats the id exactly as given, so "%34%32" does not become "42".
    // The smallest and largest 32-bit ids guard the sign and the full width of the number.
    const BuilderCase cases[] = {
        {"version", p::versionRequest(1), "transactionid=1&action=getversion&responseformat=urlencoded"},
        {"login, blank in password kept", p::loginRequest(3, "admin", "se cret"),
         "transactionid=3&action=login&username=admin&password=se cret&responseformat=urlencoded"},
        {"keep-alive", p::keepAliveRequest(7), "transactionid=7&action=keepalive&responseformat=urlencoded"},
        {"test SMS", p::sendMessageRequest(5, {"", "0011111", "SMS:TEXT", "Helloooo", "ABCDEFGH", ""}),
         "transactionid=5&action=sendmessage&responseformat=urlencoded&originator=&recipient=0011111"
         "&messagetype=SMS:TEXT&messagedata=Helloooo&messageid=ABCDEFGH&serviceprovider="},
        {"SMS encodes all but the type",
         p::sendMessageRequest(9, {"+49 1", "00-1", "SMS TEXT&x", "a b&c\xE9", "ABCDEFGH", "p.q"}),
         "transactionid=9&action=sendmessage&responseformat=urlencoded&originator=%2B49%201"
         "&recipient=00%2D1&messagetype=SMS TEXT&x&messagedata=a%20b%26c%E9&messageid=ABCDEFGH"
         "&serviceprovider=p%2Eq"},
        {"acknowledgement", p::acknowledgement("42", "deliveryreport"),
         "transactionid=42&action=deliveryreport&acceptreport.statuscode=0"
         "&acceptreport.statusmessage=acknowledged"},
        {"acknowledgement without id", p::acknowledgement("", "sendmessage"),
         "transactionid=&action=sendmessage&acceptreport.statuscode=0"
         "&acceptreport.statusmessage=acknowledged"},
        {"acknowledgement echoes escapes", p::acknowledgement("%34%32", "messagereceived"),
         "transactionid=%34%32&action=messagereceived&acceptreport.statuscode=0"
         "&acceptreport.statusmessage=acknowledged"},
        {"negative id", p::keepAliveRequest(-17), "transactionid=-17&action=keepalive&responseformat=urlencoded"},
        {"smallest id", p::versionRequest(std::numeric_limits<std::int32_t>::min()),
         "transactionid=-2147483648&action=getversion&responseformat=urlencoded"},
        {"largest id", p::versionRequest(std::numeric_limits<std::int32_t>::max()),
         "transactionid=2147483647&action=getversion&responseformat=urlencoded"},
        {"zero id", p::keepAliveRequest(0), "transactionid=0&action=keepalive&responseformat=urlencoded"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.built, framed(c.body)) << c.name;
}

// ---- Percent-encoding -------------------------------------------------------

TEST(ProtocolUrlEncode, Table) {
    // The s suffix is needed where a value holds NUL: a plain literal would be read as a C string,
    // making "\0" empty and "a\0b" just "a". The bytes from 0x80 up are negative where char is
    // signed, and must still give exactly two digits, such as "%E9".
    const std::pair<std::string, std::string> cases[] = {
        {"Helloooo", "Helloooo"},
        {"0011111", "0011111"},
        {"azAZ09", "azAZ09"},
        {"SMS:TEXT", "SMS%3ATEXT"},
        {" ", "%20"},
        {"-._~", "%2D%2E%5F%7E"},
        {"%&=+", "%25%26%3D%2B"},
        {"\0"s, "%00"},
        {"a\0b"s, "a%00b"},
        {"\x80", "%80"},
        {"\xE9", "%E9"},
        {"\xFF", "%FF"},
        {"", ""},
    };
    for (const auto& [value, encoded] : cases) EXPECT_EQ(kq::protocol::urlEncode(value), encoded) << value;
}

// Gives 0 to 15 for a digit, or -1 for any other character. 'E' gives 'E' - 'A' + 10 = 14.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case digits are refused too
}

// Fails on anything the encoder must never produce.
std::string strictDecode(const std::string& encoded) {
    // Kept apart from percentDecode, which also takes lower-case digits, "+" and broken escapes.
    // Decoding the encoder's output with that function alone would let such output pass unnoticed.
    std::string decoded;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded += encoded[i];
            continue;
        }
        // The bounds are tested before each read, so an escape cut off by the end of the text
        // counts as a bad digit. In "%4", low becomes -1 and the decode fails.
        const int high = i + 1 < encoded.size() ? hexValue(encoded[i + 1]) : -1;
        const int low = i + 2 < encoded.size() ? hexValue(encoded[i + 2]) : -1;
        if (high < 0 || low < 0) {
            ADD_FAILURE() << "bad escape at " << i << " in " << encoded;
            // The failure is already recorded; the empty result just ends the decode without a
            // half-read value.
            return {};
        }
        // "%E9" gives 14 * 16 + 9 = 233, which the cast turns into the byte 0xE9.
        decoded += static_cast<char>(high * 16 + low);
        // Steps over the two digits; the loop's own ++i then passes the last of the three
        // characters.
        i += 2;
    }
    return decoded;
}

// Takes an int so that bytes 128 to 255 stay positive and fall outside the ranges. Unlike
// std::isalnum, the answer does not depend on the locale.
bool isAsciiAlphanumeric(int c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Encodes each byte alone against an independently printed escape, then the 256 bytes together.
// The second pass shows that neighbours do not affect each other and that NUL does not end the
// text.
TEST(ProtocolUrlEncode, EveryByteValue) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        const std::string one(1, static_cast<char>(c));
        // Room for "%", two digits and the closing NUL. c is at most 255, so "%02X" never prints a
        // third digit.
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", c);
        EXPECT_EQ(kq::protocol::urlEncode(one), isAsciiAlphanumeric(c) ? one : std::string(escape))
            << "byte " << c;
        all += one;
    }
    const std::string encoded = kq::protocol::urlEncode(all);
    // The 62 letters and digits stay one byte long and the other 194 grow to three: 62 + 582 =
    // 644.
    EXPECT_EQ(encoded.size(), 62 + 3 * (256 - 62));
    // The strict decoder refuses lower-case hexadecimal digits.
    EXPECT_EQ(strictDecode(encoded), all);
}

TEST(ProtocolPercentDecode, ReadsWhatTheGatewayWrites) {
    // Decoding happens in one pass: in "%2B%20+" the escape yields a real "+", which is not then
    // turned into a blank. An invalid escape stays as written, and scanning resumes right after
    // its "%", so "%%41" becomes "%A". The literal before "e" is split because a hex escape would
    // otherwise take that letter as another digit.
    const std::pair<std::string, std::string> cases[] = {
        {"Helloooo", "Helloooo"},
        {"message+accepted", "message accepted"},
        {"%2B%20+", "+  "},
        {"Gr%C3%BC%c3%9Fe", "Gr\xC3\xBC\xC3\x9F" "e"},
        {"a%00b", "a\0b"s},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%G1%1G", "%G1%1G"},
        {"%%41", "%A"},
        {"", ""},
    };
    for (const auto& [value, decoded] : cases) EXPECT_EQ(kq::protocol::percentDecode(value), decoded) << value;
    std::string all;
    for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
    // The round trip works because the encoder writes a blank as "%20" and a plus as "%2B", so no
    // bare "+" is left for the decoder to read as a blank.
    EXPECT_EQ(kq::protocol::percentDecode(kq::protocol::urlEncode(all)), all);
}

TEST(ProtocolHoldsReservedByte, OnlyAmpersandStxEtx) {
    // The check looks at raw bytes, so the escaped "%26" is not reserved. 0x01 and 0x04 lie on
    // either side of STX and ETX and catch a range that is one too wide; "\0\x03" shows that the
    // search goes on past a NUL.
    const std::pair<std::string, bool> cases[] = {
        {"", false},         {"admin", false},   {"SMS:TEXT", false}, {"a=b", false},
        {"%26", false},      {"a\0b"s, false},   {"\x01\x04", false}, {"\xFF", false},
        {"a&b", true},       {"&", true},        {"x\x02", true},     {"\x03y", true},
        {"\0\x03"s, true},
    };
    for (const auto& [value, reserved] : cases)
        EXPECT_EQ(kq::protocol::holdsReservedByte(value), reserved) << testing::PrintToString(value);
}

TEST(ProtocolIsUtf8, TakesWellFormedSequencesOnly) {
    // The refused rows pair each length with its limits: U+10FFFF passes as F4 8F BF BF, while the
    // next code point, F4 90 80 80, does not. Overlong forms have the right bit pattern but a
    // value that fits fewer bytes: C0 AF carries 0x2F, which is one byte in proper UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", true},  // two, and three bytes
        {"\xF0\x9F\x98\x80", true},                        // four bytes
        {"\xF4\x8F\xBF\xBF", true},                        // U+10FFFF, the last
        {"\xFF", false},                                    // no lead byte
        {"\x80", false},                                    // a continuation alone
        {"\xC3(", false},                                   // a lead without its continuation
        {"\xE2\x82", false},                               // cut off at the end
        {"\xC0\xAF", false},                               // overlong "/"
        {"\xE0\x80\xAF", false},                          // overlong, three bytes
        {"\xED\xA0\x80", false},                          // a surrogate
        {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
        {"\xF8\x88\x80\x80\x80", false},                // five bytes
    };
    for (const auto& [text, utf8] : cases)
        EXPECT_EQ(kq::protocol::isUtf8(text), utf8) << testing::PrintToString(text);
}

// ---- Message ids ------------------------------------------------------------

bool allIn(const std::string& text, char first, char last) {
    // An empty text passes, so the callers check the length separately.
    for (const char c : text)
        if (c < first || c > last) return false;
    return true;
}

// Covers lengths and alphabets: zero and negative lengths give an empty string, true selects lower
// case, and message ids are eight capitals.
TEST(ProtocolIdGenerator, LettersAndLengths) {
    // A fixed seed makes the draws below the same in each run, so the letter count cannot fail by
    // chance now and then.
    kq::protocol::IdGenerator ids(12345);
    EXPECT_EQ(ids.randomString(0, false), "");
    EXPECT_EQ(ids.randomString(-5, true), "");
    // The smallest value has no positive counterpart in 32 bits, and converted to an unsigned size
    // it would be huge. It must be refused before either happens.
    EXPECT_EQ(ids.randomString(std::numeric_limits<std::int32_t>::min(), false), "");

    const std::string lower = ids.randomString(12, true);
    EXPECT_EQ(lower.size(), 12u);
    EXPECT_TRUE(allIn(lower, 'a', 'z')) << lower;

    std::set<char> seen;
    // 200 ids of 8 letters make 1600 draws. With even odds, a given letter is missing with a
    // chance of (25/26)^1600, below 10^-27, so a missing A or Z points to a wrong range rather
    // than bad luck.
    for (int draw = 0; draw < 200; ++draw) {
        const std::string id = ids.generateMessageId();
        ASSERT_EQ(id.size(), 8u);
        ASSERT_TRUE(allIn(id, 'A', 'Z')) << id;
        seen.insert(id.begin(), id.end());
    }
    EXPECT_EQ(seen.size(), 26u) << "1600 draws reach every letter, Z and A included";
}

TEST(ProtocolIdGenerator, SeededEnginesRepeatDefaultOnesDiffer) {
    // Equal seeds must give equal strings and a neighbouring seed a different one. Both
    // comparisons are repeatable, as no random seed is involved.
    kq::protocol::IdGenerator a(7), b(7), c(8);
    const std::string fromA = a.randomString(32, false);
    EXPECT_EQ(fromA, b.randomString(32, false));
    EXPECT_NE(fromA, c.randomString(32, false));

    // Four ids each: a chance collision is 26^-32.
    kq::protocol::IdGenerator first, second;
    std::string fromFirst, fromSecond;
    for (int i = 0; i < 4; ++i) {
        fromFirst += first.generateMessageId();
        fromSecond += second.generateMessageId();
    }
    EXPECT_NE(fromFirst, fromSecond);
}

TEST(ProtocolIdGenerator, LeavesRandUntouched) {
    // Records what std::rand gives after srand(7), then seeds it alike again and uses the
    // generators before reading. One hidden call to rand or srand in them would shift or restart
    // the sequence.
    std::srand(7);
    int expected[5];
    for (int& value : expected) value = std::rand();

    std::srand(7);
    // Constructed after the second srand, so that seeding in either constructor would show up too.
    kq::protocol::IdGenerator fresh;
    kq::protocol::IdGenerator seeded(99);
    for (int i = 0; i < 10; ++i) {
        fresh.generateMessageId();
        seeded.randomString(5, true);
    }
    for (const int value : expected) EXPECT_EQ(std::rand(), value);
}

// ---- SplitString, SplitPdu --------------------------------------------------

struct SplitCase {
    std::string text;
    // A set of single characters, not one separator string: "&=" splits "a=b&c" at both signs. An
    // empty set leaves the text whole.
    std::string delimiters;
    // Just the tokens the call adds. Empty tokens are left out, so "&&&" adds nothing.
    Strings appended;
};

TEST(ProtocolSplitString, Table) {
    const SplitCase cases[] = {
        {"a&&b&", "&", {"a", "b"}},
        {"&&&", "&", {}},
        {"", "&", {}},
        {"key=", "=", {"key"}},
        {"=value", "=", {"value"}},
        {"a=b=c", "=", {"a", "b", "c"}},
        {"a=b&c", "&=", {"a", "b", "c"}},
        {"=&&=x", "=&", {"x"}},
        {"a&b", "", {"a&b"}},
        {"", "", {}},
        {"a\0b\0"s, "\0"s, {"a", "b"}},
        {"x\x03y", "\x03", {"x", "y"}},
    };
    for (const auto& c : cases) {
        // Put in first to show that SplitString appends to the caller's vector and does not clear
        // it.
        Strings tokens{"kept"};
        kq::protocol::SplitString(c.text, c.delimiters, tokens);
        Strings expected{"kept"};
        expected.insert(expected.end(), c.appended.begin(), c.appended.end());
        EXPECT_EQ(tokens, expected) << testing::PrintToString(c.text) << " at "
                                    << testing::PrintToString(c.delimiters);
    }
}

TEST(ProtocolSplitPdu, Table) {
    // An ETX ends a piece, and the first byte of that piece is dropped whatever it is:
    // "z\x02x=1\x03" loses the z and keeps the STX. A piece with no bytes adds nothing, whereas a
    // lone STX adds an empty body. What follows the last ETX comes last with its first byte
    // intact, even when empty, so each row ends in such a tail.
    const std::pair<std::string, Strings> cases[] = {
        {"", {""}},
        {"\x02x=1\x03", {"x=1", ""}},
        {"\x02x=1\x03\x02y=2\x03", {"x=1", "y=2", ""}},
        {"\x02x=1\x03\x02y=", {"x=1", "\x02y="}},
        {"\x02x=1", {"\x02x=1"}},
        {"\x03\x03", {""}},
        {"\x02\x03", {"", ""}},
        {"z\x02x=1\x03", {"\x02x=1", ""}},
        {"\x02\0=\0\x03"s, {"\0=\0"s, ""}},
        {"\x03\x02\x03\x03y", {"", "y"}},
    };
    for (const auto& [text, appended] : cases) {
        Strings pdus{"kept"};
        kq::protocol::SplitPdu(text, pdus);
        Strings expected{"kept"};
        expected.insert(expected.end(), appended.begin(), appended.end());
        EXPECT_EQ(pdus, expected) << testing::PrintToString(text);
    }
}

// ---- Field map and acknowledgement rule -------------------------------------

TEST(ProtocolParseFields, Table) {
    // A pair counts when it has a key and a value that are both non-empty, and tokens after the
    // value are ignored: "a=b=c" gives a the value b. A later pair replaces an earlier one, so a
    // ends as 3 in "a=1&b=2&a=3". Values stay undecoded and untrimmed, and keys differ by case.
    const std::pair<std::string, FieldMap> cases[] = {
        {"transactionid=9&action=deliveryreport&x=", {{"transactionid", "9"}, {"action", "deliveryreport"}}},
        {"a=b=c", {{"a", "b"}}},
        {"a==b", {{"a", "b"}}},
        {"=v&k=&&lonely", {}},
        {"a=1&b=2&a=3", {{"a", "3"}, {"b", "2"}}},
        {"Key=%41+b&key= x ", {{"Key", "%41+b"}, {"key", " x "}}},
        {"", {}},
    };
    for (const auto& [body, fields] : cases)
        EXPECT_EQ(kq::protocol::parseFields(body), fields) << testing::PrintToString(body);
}

TEST(ProtocolAcknowledgementFor, Table) {
    struct Case {
        std::string body;
        bool acknowledged;
        std::string transactionId;
        std::string action;
    };
    // The last non-empty action decides, after the same splitting as in parseFields: an empty
    // "action=" leaves the earlier one standing, but a later "action=keepalive" cancels the
    // acknowledgement. A missing transaction id does not, and is returned empty. Escapes in the id
    // are left alone so that the reply can echo them.
    const Case cases[] = {
        {"transactionid=9&action=deliveryreport&x=", true, "9", "deliveryreport"},
        {"action=sendmessage&transactionid=-3", true, "-3", "sendmessage"},
        {"transactionid=1&action=messagereceived", true, "1", "messagereceived"},
        {"action=sendmessage", true, "", "sendmessage"},
        {"transactionid=%34%32&action=deliveryreport", true, "%34%32", "deliveryreport"},
        {"action=keepalive&action=messagereceived", true, "", "messagereceived"},
        {"action=deliveryreport&action=&transactionid=5&transactionid=", true, "5", "deliveryreport"},
        {"=action=x&action==sendmessage=extra&&transactionid=7=8", true, "7", "sendmessage"},
        {"transactionid=2&action=deliveryreport&action=keepalive", false, "", ""},
        {"transactionid=2&action=keepalive", false, "", ""},
        {"transactionid=2&action=", false, "", ""},
        {"transactionid=2&action=Sendmessage", false, "", ""},
        {"transactionid=2&action=sendmessage ", false, "", ""},
        {"transactionid=2&Action=sendmessage", false, "", ""},
        {"transactionid=2", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        // Through the map, and straight from the body: the same decision.
        for (const auto& ack : {kq::protocol::acknowledgementFor(kq::protocol::parseFields(c.body)),
                                kq::protocol::acknowledgementForBody(c.body)}) {
            // Must stop the test on a mismatch: ack is dereferenced below, which needs a value.
            // For refused rows the id and action columns are not read.
            ASSERT_EQ(ack.has_value(), c.acknowledged) << c.body;
            if (!ack) continue;
            EXPECT_EQ(ack->transactionId, c.transactionId) << c.body;
            EXPECT_EQ(ack->action, c.action) << c.body;
        }
    }
}

// ---- Reassembler ------------------------------------------------------------

// Gateway traffic with the awkward cases mixed in: a stray byte before a PDU,
// an empty body, doubled ETX, NUL bytes, and an unfinished PDU at the end.
const std::string Stream =
    "\x02transactionid=10&action=deliveryreport&messageid=ABCDEFGH&statuscode=0\x03"
    "\x02transactionid=12&action=sendmessage&statusmessage=accepted\x03"
    "z\x02stray=1\x03"
    "\x02\x03"
    "\x03\x03"
    "\x02transactionid=14&action=messagereceived&messagedata=a\0b\x03"s
    "\x02transactionid=16&action=keepalive\x03"
    "\x02transactionid=18&action=deliv";

struct Split {
    Strings bodies;
    // The bytes after the last ETX, their STX included, which is what a Reassembler should still
    // hold.
    std::string tail;
};

Split splitWhole(const std::string& text) {
    Strings pieces;
    kq::protocol::SplitPdu(text, pieces);
    // The tail is copied before pop_back removes it. back() is valid even for an empty text, since
    // SplitPdu appends a tail in that case too.
    Split split{{}, pieces.back()};
    pieces.pop_back();
    split.bodies = std::move(pieces);
    return split;
}

void feedAll(Reassembler& reassembler, std::string_view bytes, Strings& bodies) {
    // feed appends to bodies, so one vector gathers the output of several calls in order.
    const auto fed = reassembler.feed(bytes, bodies);
    EXPECT_EQ(fed.oversizedDropped, 0u);
}

TEST(ProtocolReassembler, MatchesSplitPduAtEveryCut) {
    const Split whole = splitWhole(Stream);
    // The doubled ETX adds nothing and the lone STX adds an empty body, which leaves six. Without
    // this check, two equally wrong splits could still agree.
    ASSERT_EQ(whole.bodies.size(), 6u);
    for (std::size_t first = 0; first <= Stream.size(); ++first) {
        // second starts at first, so the three pieces may also be empty, as with cuts at 0 and 0.
        // A cut therefore falls before and after each STX, ETX and NUL at some point.
        for (std::size_t second = first; second <= Stream.size(); ++second) {
            // A fresh one for each pair of cuts, as an unfinished PDU stays buffered and would run
            // into the next round.
            Reassembler reassembler;
            Strings bodies;
            const std::string_view all(Stream);
            feedAll(reassembler, all.substr(0, first), bodies);
            feedAll(reassembler, all.substr(first, second - first), bodies);
            feedAll(reassembler, all.substr(second), bodies);
            ASSERT_EQ(bodies, whole.bodies) << "cuts at " << first << " and " << second;
            // The unfinished PDU at the end of Stream, 30 bytes with its STX, has to be held whole
            // wherever the cuts fell.
            ASSERT_EQ(reassembler.buffered(), whole.tail.size());
        }
    }
}

TEST(ProtocolReassembler, ByteByByteMatchesSplitPduOfEachPrefix) {
    Reassembler reassembler;
    Strings bodies;
    // One Reassembler lives through the whole stream here, and its output is compared after each
    // byte. This shows that a body comes out with its own ETX, not one call later.
    for (std::size_t i = 0; i < Stream.size(); ++i) {
        feedAll(reassembler, std::string_view(Stream).substr(i, 1), bodies);
        // Splits the prefix again from the start, so the expected value owes nothing to earlier
        // steps.
        const Split prefix = splitWhole(Stream.substr(0, i + 1));
        ASSERT_EQ(bodies, prefix.bodies) << "after byte " << i;
        ASSERT_EQ(reassembler.buffered(), prefix.tail.size()) << "after byte " << i;
    }
}

// Feeds `stream` in pieces of `step` bytes and totals what comes out.
struct Fed {
    Strings bodies;
    std::size_t dropped = 0;
    // The highest fill seen between calls; what the buffer reaches inside feed is not visible
    // here.
    std::size_t mostBuffered = 0;
};

Fed feedInSteps(std::size_t bound, const std::string& stream, std::size_t step) {
    Reassembler reassembler(bound);
    Fed fed;
    // step must not be 0, or the loop would never advance. The last substr is cut to what is left,
    // so the stream length need not be a multiple of step.
    for (std::size_t at = 0; at < stream.size(); at += step) {
        fed.dropped += reassembler.feed(std::string_view(stream).substr(at, step), fed.bodies).oversizedDropped;
        fed.mostBuffered = std::max(fed.mostBuffered, reassembler.buffered());
    }
    return fed;
}

TEST(ProtocolReassembler, DropsOversizedPduAndGoesOn) {
    constexpr std::size_t Bound = 16;
    // The STX counts towards the bound and the ETX does not, so 1 + 15 = 16 still fits.
    const std::string fits = framed(std::string(Bound - 1, 'f'));   // STX + 15 bytes: exactly the bound
    const std::string tooLong = framed(std::string(Bound, 'x'));    // one byte more
    // Holds an STX near its end. In the default framing that byte is plain data and must not end
    // the dropping early; the ETX does.
    const std::string huge = framed("a=" + std::string(200, 'h') + "&b=\x02");
    const std::string stream = fits + tooLong + "\x02k=1\x03" + huge + "\x02k=2\x03\x02open";

    // From single bytes to the whole stream in one call. The last shows that an oversized PDU is
    // refused even when its ETX is already at hand, so the outcome does not depend on how the
    // bytes arrive.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        const Fed fed = feedInSteps(Bound, stream, step);
        EXPECT_EQ(fed.bodies, (Strings{std::string(Bound - 1, 'f'), "k=1", "k=2"})) << "step " << step;
        // One for tooLong and one for huge, although at small steps huge is spread over many
        // calls.
        EXPECT_EQ(fed.dropped, 2u) << "step " << step;
        EXPECT_LE(fed.mostBuffered, Bound) << "step " << step;
    }
}

TEST(ProtocolReassembler, DropsUpToTheEtxThatEndsTheOversizedPdu) {
    Reassembler reassembler(8);
    Strings bodies;
    // The literal is split because the hex escape would take the digits that follow. STX and ten
    // digits are 11 bytes against a bound of 8, so the PDU is dropped before any ETX is seen.
    EXPECT_EQ(reassembler.feed("\x02" "0123456789", bodies).oversizedDropped, 1u);
    EXPECT_EQ(reassembler.buffered(), 0u);
    // More than the bound again, but still part of the PDU already counted, so nothing is added.
    EXPECT_EQ(reassembler.feed("more bytes, still no end", bodies).oversizedDropped, 0u);
    EXPECT_EQ(reassembler.buffered(), 0u);
    // "zk=0" follows that ETX and starts afresh: its first byte is dropped like
    // any piece's, exactly as whole-stream splitting would drop it.
    EXPECT_EQ(reassembler.feed("end\x03zk=0\x03\x02k=1\x03\x02k=", bodies).oversizedDropped, 0u);
    EXPECT_EQ(bodies, (Strings{"k=0", "k=1"}));
    // The new unfinished PDU: STX, "k" and "=".
    EXPECT_EQ(reassembler.buffered(), 3u);
}

// ---- Reassembler framing at STX -------------------------------------------------

// Feeds `stream` cut at `first` and `second` and totals what comes out.
struct FedAtStx {
    Strings bodies;
    // Bytes outside any PDU, summed over the three calls.
    std::size_t skipped = 0;
    std::size_t dropped = 0;
    std::size_t buffered = 0;
};

FedAtStx feedAtStx(std::size_t bound, std::string_view stream, std::size_t first, std::size_t second) {
    // In this framing a PDU begins at an STX, so line ends and other bytes between PDUs are passed
    // over instead of losing one byte to the STX's place.
    Reassembler reassembler(bound, Reassembler::Framing::AtStx);
    FedAtStx fed;
    for (const std::string_view piece :
         {stream.substr(0, first), stream.substr(first, second - first), stream.substr(second)}) {
        const auto result = reassembler.feed(piece, fed.bodies);
        fed.skipped += result.skippedBytes;
        fed.dropped += result.oversizedDropped;
        // Checked after each piece, so a breach in the middle of the stream is not hidden by a
        // later emptying.
        EXPECT_LE(reassembler.buffered(), bound);
    }
    fed.buffered = reassembler.buffered();
    return fed;
}

struct AtStxCase {
    const char* name;
    std::size_t bound;
    std::string stream;
    Strings bodies;
    // Bytes of an oversized PDU are not in this number; that PDU counts once in dropped.
    std::size_t skipped;
    std::size_t dropped;
    std::size_t buffered;  // the unfinished PDU, its STX included
};

TEST(ProtocolReassembler, AtStxSkipsWhatLiesOutsidePdusAtEveryCut) {
    constexpr std::size_t Unbounded = kq::protocol::MaxInboundPduBytes;
    // An STX inside an open PDU abandons it: in "\x02k=\x02k=2\x03" the first three bytes count as
    // skipped. If the abandoned PDU had already passed the bound, it counts as dropped instead and
    // skips nothing. With a bound of 4, "abc" and its STX fit, while "abcd" makes 5. An oversized
    // tail is dropped without waiting for its end, which leaves nothing buffered.
    const AtStxCase cases[] = {
        {"LineEndAfterEachPdu", Unbounded,
         "\x02transactionid=10&action=deliveryreport\x03\r\n\x02" "action=sendmessage&transactionid=12\x03\r\n",
         {"transactionid=10&action=deliveryreport", "action=sendmessage&transactionid=12"}, 4, 0, 0},
        {"BytesBeforeTheFirstStx", Unbounded, "junk\x02k=1\x03", {"k=1"}, 4, 0, 0},
        {"StrayEtxBetweenPdus", Unbounded, "\x03\x02k=1\x03\x03\x03\x02k=2\x03", {"k=1", "k=2"}, 3, 0, 0},
        {"EmptyPduIsAnEmptyBody", Unbounded, "\x02\x03\n\x02\x03", {"", ""}, 1, 0, 0},
        {"StxInsideAnOpenPduStartsTheNext", Unbounded, "\x02k=\x02k=2\x03", {"k=2"}, 3, 0, 0},
        {"NulIsData", Unbounded, "\x02k=\0b\x03\0"s, {"k=\0b"s}, 1, 0, 0},
        {"UnfinishedPduIsKept", Unbounded, "\x02k=1\x03\r\n\x02k=", {"k=1"}, 2, 0, 3},
        {"OversizedPduDroppedToItsEtx", 8, "\x02" "0123456789\x03\r\n\x02k=1\x03", {"k=1"}, 2, 1, 0},
        {"OversizedPduDroppedToTheNextStx", 8, "\x02" "0123456789\x02k=1\x03", {"k=1"}, 0, 1, 0},
        {"OversizedPduCutShortIsDroppedNotSkipped", 4, "\x02" "0123\x02k=\x03", {"k="}, 0, 1, 0},
        {"ExactlyTheBoundFits", 4, "\x02" "abc\x03\x02" "abcd\x03", {"abc"}, 0, 1, 0},
        {"OversizedTailIsDropped", 4, "\x02k=1\x03\x02" "0123456", {"k=1"}, 0, 1, 0},
    };
    for (const AtStxCase& c : cases) {
        for (std::size_t first = 0; first <= c.stream.size(); ++first) {
            for (std::size_t second = first; second <= c.stream.size(); ++second) {
                // The counts must be the same for any pair of cuts, also when skipped bytes were
                // taken in by an earlier call and are given up in a later one.
                const FedAtStx fed = feedAtStx(c.bound, c.stream, first, second);
                ASSERT_EQ(fed.bodies, c.bodies) << c.name << ", cuts at " << first << " and " << second;
                ASSERT_EQ(fed.skipped, c.skipped) << c.name << ", cuts at " << first << " and " << second;
                ASSERT_EQ(fed.dropped, c.dropped) << c.name << ", cuts at " << first << " and " << second;
                ASSERT_EQ(fed.buffered, c.buffered) << c.name << ", cuts at " << first << " and " << second;
            }
        }
    }
}

TEST(ProtocolReassembler, AsSplitPduStillTakesTheByteAfterAnEtxAsStx) {
    // What kqApi has always read from a line end after each PDU: the next
    // PDU's STX becomes part of its body, and nothing counts as skipped.
    Reassembler reassembler;
    Strings bodies;
    const auto fed = reassembler.feed("\x02k=1\x03\r\n\x02k=2\x03", bodies);
    // The CR stands first after the ETX and is dropped as if it were the STX; LF, the real STX and
    // "k=2" remain as the second body.
    EXPECT_EQ(bodies, (Strings{"k=1", "\n\x02k=2"}));
    EXPECT_EQ(fed.skippedBytes, 0u);
}

// One reply at a time, as the handshake reads them: each step stops at the
// first ETX and leaves what follows alone.
struct FrameCase {
    const char* name;
    std::string bytes;
    // How many bytes the call takes, the ETX included. The caller has to offer the rest again.
    std::size_t consumed;
    bool ended;
    // Tells a frame with an empty body, STX and ETX, from a lone ETX that has no body at all. The
    // body string is empty in both.
    bool hasBody;
    std::string body;
};

TEST(ProtocolReassembler, FeedFrameStopsAtTheFirstEtx) {
    const FrameCase cases[] = {
        {"WholeReply", "\x02" "a=1\x03\x02" "b=2\x03", 5, true, true, "a=1"},
        {"StrayEtxIsAFrameWithoutBody", "\x03\x02" "a=1\x03", 1, true, false, ""},
        {"LoneStxGivesAnEmptyBody", "\x02\x03rest", 2, true, true, ""},
        {"NoEtxKeepsEverything", "\x02" "a=1", 4, false, false, ""},
        {"NulIsData", "\x02" "a=\0b\x03"s, 6, true, true, "a=\0b"s},
    };
    for (const FrameCase& c : cases) {
        // Fresh in each row, because the row without an ETX leaves its bytes buffered.
        Reassembler reassembler;
        Reassembler::Frame frame;
        Reassembler::FeedResult result;
        // In the first row STX, "a=1" and ETX make 5, so the second PDU is left to the caller.
        EXPECT_EQ(reassembler.feedFrame(c.bytes, frame, result), c.consumed) << c.name;
        EXPECT_EQ(frame.ended, c.ended) << c.name;
        EXPECT_EQ(frame.hasBody, c.hasBody) << c.name;
        EXPECT_EQ(frame.body, c.body) << c.name;
        EXPECT_EQ(result.oversizedDropped, 0u) << c.name;
    }
}

TEST(ProtocolReassembler, FeedFrameJoinsAReplyAcrossSteps) {
    Reassembler reassembler;
    Reassembler::Frame frame;
    Reassembler::FeedResult result;
    // STX, the 14 characters of "statusmessage=" and "act": 18 bytes, all taken since no ETX is
    // among them.
    EXPECT_EQ(reassembler.feedFrame("\x02statusmessage=act", frame, result), 18u);
    EXPECT_FALSE(frame.ended);
    // 11 characters and the ETX. The STX and "next" stay with the caller, which is why the buffer
    // is empty at the end.
    EXPECT_EQ(reassembler.feedFrame("ive+account\x03\x02next", frame, result), 12u);
    EXPECT_TRUE(frame.ended);
    // Joined from both calls and handed over undecoded: the "+" is still there.
    EXPECT_EQ(frame.body, "statusmessage=active+account");
    EXPECT_EQ(reassembler.buffered(), 0u);
}

TEST(ProtocolReassembler, FeedFrameReportsAnOversizedReply) {
    Reassembler reassembler(8);
    Reassembler::Frame frame;
    Reassembler::FeedResult result;
    // All 11 bytes are taken although the bound is 8. The drop is reported in result, while the
    // frame stays open because its ETX has not come yet.
    EXPECT_EQ(reassembler.feedFrame("\x02" "0123456789", frame, result), 11u);
    EXPECT_EQ(result.oversizedDropped, 1u);
    EXPECT_FALSE(frame.ended);
}

}  // namespace
