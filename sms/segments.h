// How many SMS parts a text takes: in the GSM 03.38 default alphabet when
// every character is in it (its extension characters take two septets),
// else in UCS-2, counted in UTF-16 units.
#pragma once

#include <string>
#include <string_view>

namespace kq::sms {

enum class Encoding { Gsm, Ucs2 };

struct Segments {
    Encoding encoding = Encoding::Gsm;
    int units = 0;  // septets for GSM, UTF-16 units for UCS-2
    int parts = 1;  // an empty text counts one, though textProblem refuses it
};

// `text` is valid UTF-8 (the input reader checks it).
Segments segmentsOf(std::string_view text);

const char* encodingName(Encoding encoding);

// A concatenated SMS numbers its parts in one octet.
constexpr int MostParts = 255;

// Why `text` cannot go as an SMS, "" when it can: it is empty or white space
// only, or longer than MostParts parts. `segments` is segmentsOf(text).
std::string textProblem(std::string_view text, const Segments& segments);

}  // namespace kq::sms
