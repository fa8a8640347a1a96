// The host seam for kq's programs: their start, loading a library at run time,
// the console, ending on request and files. posix/ and win32/ implement it
// (host.cpp, and main.cpp for kq::utf8_main); the libraries never link it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace kq::platform {

// ---- The program's start --------------------------------------------------

// A program linked with kq::utf8_main defines this instead of main. It gets
// the command line in UTF-8 on every system (Windows hands its programs
// UTF-16, which wmain converts), with console output set to UTF-8 for the run
// (Windows; the console's own code page is put back at exit).
int utf8Main(int argc, char** argv);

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

// The value of an environment variable in UTF-8; false when it is not set.
bool environmentVariable(const char* name, std::string& value);

// How a line is redrawn in place on what `stream` (stdout or stderr) writes to.
enum class Redraw {
    None,       // no console: a file, a pipe, or NUL (which _isatty takes for one)
    Sequences,  // "\r", and ESC[K clears what the last line had beyond the new one
    // "\r", and spaces over what the last line had beyond the new one: a
    // Windows console, which needs no escape sequences for it then (wine's,
    // and those before Windows 10, show them as text).
    Spaces,
};
Redraw redrawOf(std::FILE* stream);

// The width in columns of the console behind `stream`; 0 when it is none or
// does not tell.
std::size_t consoleColumns(std::FILE* stream);

// ---- Ending on request ----------------------------------------------------

// Has `handler` called when the user or the system asks the program to end:
// Ctrl+C, SIGTERM and SIGHUP on POSIX; Ctrl+C, Ctrl+Break, a closed console,
// log-off and shut-down on Windows, where the process is then given until
// the system's own time-out to finish. `handler` runs in a signal handler or
// a thread of its own, so it may do only what a signal handler may. From then
// on a write to a closed pipe or past a file size limit fails rather than
// ending the process.
void onEndRequest(void (*handler)());

// Ends the process at once with `status`: nothing flushed, no exit handlers.
[[noreturn]] void endNow(int status);

// ---- Files named in UTF-8 -------------------------------------------------

// std::fopen with a UTF-8 path (a wide-character open on Windows).
std::FILE* openFile(const std::string& path, const char* mode);

// A file for reading and writing that is removed once closed, in the
// system's folder for them (on Windows the user's, where std::tmpfile would
// use the root of the drive). nullptr with errno set on failure.
std::FILE* temporaryFile();

// Whether both paths name one existing file, whatever names or links lead
// to it.
bool sameFile(const std::string& first, const std::string& second);

// Bytes go through `stream` unchanged: no line-end translation (Windows'
// text mode) and no end at Ctrl+Z. Nothing to do on POSIX.
void makeBinary(std::FILE* stream);

}  // namespace kq::platform
