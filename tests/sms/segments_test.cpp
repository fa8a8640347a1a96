// Texts and the SMS parts they take: the default alphabet with its
// extension characters, UCS-2 with surrogate pairs, and the limits of one
// part and of each further one.
#include "segments.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kq::sms::Encoding;

// Checks how kq::sms::segmentsOf counts units and parts, and which texts kq::sms::textProblem then
// refuses. Two tables feed two parameterised tests, and this helper builds their long texts. It
// repeats a whole string rather than a char because "ж", "€" and "😀" take several bytes in UTF-8:
// times("ж", 70) is 140 bytes but 70 units.
std::string times(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

struct Text {
    const char* name;
    // Owns its characters, since many rows are built from temporaries that times() returns; a
    // const char* into them would dangle.
    std::string text;
    Encoding encoding;
    // Units of the chosen encoding, neither bytes nor characters: "{[€]}" is 5 characters but 10
    // units, as each takes an escape as well.
    int units;
    int parts;
};

void PrintTo(const Text& c, std::ostream* out) { *out << c.name; }

class SmsSegments : public testing::TestWithParam<Text> {};

TEST_P(SmsSegments, CountsPartsOfTheText) {
    const auto segments = kq::sms::segmentsOf(GetParam().text);
    EXPECT_EQ(segments.encoding, GetParam().encoding);
    EXPECT_EQ(segments.units, GetParam().units);
    EXPECT_EQ(segments.parts, GetParam().parts);
}

// One part holds 160 GSM or 70 UCS-2 units, but parts of a longer text hold 153 or 67, so 307 GSM
// units need three. Dividing is not enough: 152 + 2 + 152 is 306 units, exactly 2 * 153, yet the
// "€" may not straddle parts. It moves to the second, which then takes 151 more letters, and the
// last one needs a third.
INSTANTIATE_TEST_SUITE_P(, SmsSegments,
    testing::Values(
        Text{"Empty", "", Encoding::Gsm, 0, 1},
        Text{"PlainAscii", "Hello, world!", Encoding::Gsm, 13, 1},
        Text{"GsmLettersBeyondAscii", "Grüße à Æsop £5 ¿Δ?", Encoding::Gsm, 19, 1},
        Text{"ExtensionCharactersCountTwo", "{[€]}", Encoding::Gsm, 10, 1},
        Text{"Gsm160IsOnePart", times("a", 160), Encoding::Gsm, 160, 1},
        Text{"Gsm161IsTwoParts", times("a", 161), Encoding::Gsm, 161, 2},
        Text{"Gsm306IsTwoParts", times("a", 306), Encoding::Gsm, 306, 2},
        Text{"Gsm307IsThreeParts", times("a", 307), Encoding::Gsm, 307, 3},
        Text{"EscapeNotSplitOverParts", times("a", 152) + "€" + times("a", 152), Encoding::Gsm, 306, 3},
        Text{"ExtensionFillsOnePart", times("€", 80), Encoding::Gsm, 160, 1},
        Text{"BacktickIsNotGsm", "a`b", Encoding::Ucs2, 3, 1},
        Text{"Cyrillic", "Привет", Encoding::Ucs2, 6, 1},
        Text{"Ucs2At70IsOnePart", times("ж", 70), Encoding::Ucs2, 70, 1},
        Text{"Ucs2At71IsTwoParts", times("ж", 71), Encoding::Ucs2, 71, 2},
        Text{"Ucs2At134IsTwoParts", times("ж", 134), Encoding::Ucs2, 134, 2},
        Text{"Ucs2At135IsThreeParts", times("ж", 135), Encoding::Ucs2, 135, 3},
        Text{"EmojiIsTwoUnits", "ok 😀", Encoding::Ucs2, 5, 1},
        Text{"Emoji35FillOnePart", times("😀", 35), Encoding::Ucs2, 70, 1},
        Text{"SurrogatePairNotSplit", times("a", 66) + "😀" + times("a", 66), Encoding::Ucs2, 134, 3},
        Text{"OneNonGsmMakesAllUcs2", times("a", 100) + "ж", Encoding::Ucs2, 101, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

struct Refusal {
    const char* name;
    std::string text;
    const char* problem;  // "" when it can go
};

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class SmsText : public testing::TestWithParam<Refusal> {};

// Nothing to send, and more parts than a concatenated SMS can number, are
// refused whatever limit the sender set.
TEST_P(SmsText, IsRefusedWhenItCannotGoAsOneSms) {
    const std::string& text = GetParam().text;
    // The text is passed along with its segments because the count cannot show a blank text: the
    // empty one also counts as one part.
    EXPECT_EQ(kq::sms::textProblem(text, kq::sms::segmentsOf(text)), GetParam().problem);
}

// The limit is tested on both sides: 153 * 255 = 39015 units fill 255 parts, and one more makes
// 256. For UCS-2, 67 * 255 + 1 = 17086 units do the same.
INSTANTIATE_TEST_SUITE_P(, SmsText,
    testing::Values(
        Refusal{"Empty", "", "empty text"},
        Refusal{"WhiteSpaceOnly", " \r\n\t", "the text is white space only"},
        Refusal{"OneCharacter", ".", ""},
        Refusal{"Gsm255PartsGo", times("a", 153 * 255), ""},
        Refusal{"Gsm256PartsRefused", times("a", 153 * 255 + 1), "256 segments, an SMS has at most 255"},
        Refusal{"Ucs2256PartsRefused", times("ж", 67 * 255 + 1), "256 segments, an SMS has at most 255"},
        Refusal{"FiftyThousandCharacters", times("x", 50000), "327 segments, an SMS has at most 255"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
