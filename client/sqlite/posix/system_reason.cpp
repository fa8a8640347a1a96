/*
 * Turns an errno value into the C library's text for it.
 */
#include "sqlite.h"

#include <cstring>

namespace kq::sqlite {

std::string systemReason(int code) { return std::strerror(code); }

}  // namespace kq::sqlite
