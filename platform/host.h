// The host seam for kq's programs: loading a library at run time and the
// console. posix/host.cpp and win32/host.cpp implement it; the libraries
// never link it.
#pragma once

#include <string>

namespace kq::platform {

// ---- Dynamic loading ------------------------------------------------------

using LibraryHandle = void*;

// The folder of the running executable, with a trailing separator.
std::string executableDirectory();

// The file name of the kq library on this platform.
const char* libraryFileName();

// Loads a library by path. A bare file name is looked for in the executable's
// folder first, then on the system's search path, never in the current
// directory. nullptr on failure.
LibraryHandle loadLibrary(const std::string& path);
void* findSymbol(LibraryHandle library, const char* name);
void unloadLibrary(LibraryHandle library);

// ---- Console --------------------------------------------------------------

// Prints a prompt and waits for one line of standard input; returns at once at
// the end of input. Runs no command processor.
void pauseConsole();

// True when standard input is an interactive console.
bool stdinIsTerminal();

// Prints `prompt` on standard error and reads one line from the console with
// echo off. False at end of input. Echo comes back also when Ctrl+C or a
// signal ends the process at the prompt.
bool readSecret(const std::string& prompt, std::string& secret);

}  // namespace kq::platform
