/*
 * Asks Windows for the text of an error code and returns it as UTF-8 without its closing
 * punctuation.
 */
#include "sqlite.h"

#include <windows.h>

#include <iterator>

namespace kq::sqlite {

std::string systemReason(int code) {
    wchar_t text[512];
    // A system message may hold inserts such as %1; as no arguments are passed, IGNORE_INSERTS
    // leaves them as plain text.
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(code), 0, text, static_cast<DWORD>(std::size(text)),
                                        nullptr);
    if (length == 0) return "system error " + std::to_string(code);
    // In UTF-8 like every other line, without the ".\r\n" Windows ends it with.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    // length leaves out the terminating NUL, so size does too and the string ends with the
    // message.
    std::string reason(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), reason.data(), size, nullptr, nullptr);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.' ||
                               reason.back() == ' '))
        reason.pop_back();
    return reason;
}

}  // namespace kq::sqlite
