// How many SMS parts a text takes: in the GSM 03.38 default alphabet when
// every character is in it (its extension characters take two septets),
// else in UCS-2, counted in UTF-16 units.
#pragma once

#include <string_view>

namespace kq::send {

enum class Encoding { Gsm, Ucs2 };

struct Segments {
    Encoding encoding = Encoding::Gsm;
    int units = 0;  // septets for GSM, UTF-16 units for UCS-2
    int parts = 1;  // an empty text is still one SMS
};

// `text` is valid UTF-8 (the input reader checks it).
Segments segmentsOf(std::string_view text);

const char* encodingName(Encoding encoding);

}  // namespace kq::send
