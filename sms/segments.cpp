#include "segments.h"

#include <cstdint>
#include <vector>

namespace kq::sms {

namespace {

// One part holds 160 septets or 70 UTF-16 units; parts of a longer text
// give up room to the concatenation header: 153 and 67.
constexpr int GsmSingle = 160, GsmPart = 153;
constexpr int Ucs2Single = 70, Ucs2Part = 67;

// The default alphabet beyond printable ASCII, and the ASCII it lacks.
constexpr char32_t GsmBasicBeyondAscii[] = {
    U'£', U'¥', U'è', U'é', U'ù', U'ì', U'ò', U'Ç', U'Ø', U'ø', U'Å', U'å', U'Δ', U'Φ', U'Γ', U'Λ',
    U'Ω', U'Π', U'Ψ', U'Σ', U'Θ', U'Ξ', U'Æ', U'æ', U'ß', U'É', U'¤', U'¡', U'Ä', U'Ö', U'Ñ', U'Ü',
    U'§', U'¿', U'ä', U'ö', U'ñ', U'ü', U'à'};
constexpr char32_t AsciiNotInGsm[] = {U'`', U'^', U'{', U'}', U'\\', U'[', U'~', U']', U'|'};
// Written as an escape and the character: two septets.
constexpr char32_t GsmExtension[] = {U'\f', U'^', U'{', U'}', U'\\', U'[', U'~', U']', U'|', U'€'};

template <std::size_t N>
bool among(char32_t c, const char32_t (&set)[N]) {
    for (const char32_t member : set)
        if (member == c) return true;
    return false;
}

// Septets of one character in the default alphabet; 0 when it is not there.
int gsmSeptets(char32_t c) {
    if (among(c, GsmExtension)) return 2;
    if (c == U'\n' || c == U'\r') return 1;
    if (c >= 0x20 && c < 0x7F) return among(c, AsciiNotInGsm) ? 0 : 1;
    return among(c, GsmBasicBeyondAscii) ? 1 : 0;
}

std::vector<char32_t> codePoints(std::string_view text) {
    std::vector<char32_t> points;
    points.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k)
            c = (c << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
        points.push_back(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return points;
}

// Parts when each character of `widths` stays whole within one part.
int partsOf(const std::vector<int>& widths, int total, int single, int part) {
    if (total <= single) return 1;
    int parts = 1, used = 0;
    for (const int width : widths) {
        if (used + width > part) {
            ++parts;
            used = 0;
        }
        used += width;
    }
    return parts;
}

}  // namespace

Segments segmentsOf(std::string_view text) {
    const std::vector<char32_t> points = codePoints(text);
    std::vector<int> widths;
    widths.reserve(points.size());
    Segments result;
    for (const char32_t c : points) {
        const int septets = gsmSeptets(c);
        if (septets == 0) {
            result.encoding = Encoding::Ucs2;
            break;
        }
        widths.push_back(septets);
        result.units += septets;
    }
    if (result.encoding == Encoding::Gsm) {
        result.parts = partsOf(widths, result.units, GsmSingle, GsmPart);
        return result;
    }
    widths.clear();
    result.units = 0;
    for (const char32_t c : points) {
        const int units = c > 0xFFFF ? 2 : 1;  // a surrogate pair
        widths.push_back(units);
        result.units += units;
    }
    result.parts = partsOf(widths, result.units, Ucs2Single, Ucs2Part);
    return result;
}

const char* encodingName(Encoding encoding) { return encoding == Encoding::Gsm ? "GSM 03.38" : "UCS-2"; }

std::string textProblem(std::string_view text, const Segments& segments) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return text.empty() ? "empty text" : "the text is white space only";
    if (segments.parts > MostParts)
        return std::to_string(segments.parts) + " segments, an SMS has at most " + std::to_string(MostParts);
    return "";
}

}  // namespace kq::sms
