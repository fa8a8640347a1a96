// The Windows start of a program linked with kq::utf8_main. main would get the
// command line in the ANSI code page, losing every character that it cannot
// show; wmain gets it as the system holds it, in UTF-16, and passes it on in
// UTF-8.
#include "host.h"
#include "utf16.h"

#include <string>
#include <vector>

extern "C" int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(kq::platform::detail::narrowed(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    kq::platform::detail::useUtf8ConsoleOutput();
    return kq::platform::utf8Main(argc, pointers.data());
}
