// kqSend's input as it is read twice: once to check it all, then again,
// row by row, while it is sent. Standard input is copied aside on the first
// reading, so it can be read again too.
#pragma once

#include "csv.h"
#include "journal.h"
#include "settings.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

namespace kq::send {

class Input {
public:
    // The input the settings name: a file, standard input ("-"), or the one
    // message of the command line as line 1. nullptr with a line in `error`
    // when it cannot be opened.
    static std::unique_ptr<Input> open(const Settings& settings, std::string& error);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // The next row or problem, as InputReader gives them.
    InputReader::Next next(InputRow& row, InputError& problem);
    long emptyRows() const { return reader ? reader->emptyRows() : 0; }
    long emptyColumns() const { return reader ? reader->emptyColumns() : 0; }
    // Reads from the first row again.
    void restart();

    // Once the first reading has reached the end: the identity of the
    // content, and why a read failed ("" when none did).
    const std::string& identity() const { return contentIdentity; }
    const std::string& readError() const { return failure; }

private:
    Input(const Settings& settings, std::FILE* file, bool ownFile);
    void startReader();

    const Settings& settings;
    std::FILE* file = nullptr;  // nullptr: the one message
    bool ownFile = false;
    std::FILE* copy = nullptr;  // standard input as read the first time
    bool firstReading = true;
    bool messageGiven = false;
    IdentityHash hash;
    std::string contentIdentity;
    std::string failure;
    std::optional<InputReader> reader;
};

}  // namespace kq::send
