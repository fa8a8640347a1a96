/*
 * Supplies rows from a named file, standard input or the command line's one message through the
 * same next and restart calls. On the first reading the byte source hands each chunk to the CSV
 * reader, adds it to the identity hash and, for standard input, writes it to a temporary copy. The
 * first reading must reach its end before identity is taken or restart is called, since the hash
 * is finished only there.
 */
#include "input.h"

#include "host.h"

#include <cerrno>
#include <cstring>

namespace kq::send {

std::unique_ptr<Input> Input::open(const Settings& settings, std::string& error) {
    if (settings.input.empty()) return std::unique_ptr<Input>(new Input(settings, nullptr, false));
    if (settings.input == "-") {
        // Read as the bytes it holds, as a named file is: the same identity
        // for the same content on every system.
        platform::makeBinary(stdin);
        return std::unique_ptr<Input>(new Input(settings, stdin, false));
    }
    std::FILE* file = platform::openFile(settings.input, "rb");
    if (!file) {
        error = "cannot read " + settings.input + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<Input>(new Input(settings, file, true));
}

// Keeps a reference to the settings, so they must outlive this object.
Input::Input(const Settings& settings, std::FILE* file, bool ownFile)
    : settings(settings), file(file), ownFile(ownFile) {
    if (!file) {
        // The identity the one message has always had in a journal.
        contentIdentity = inputIdentity(settings.recipient + '\n' + settings.text);
        return;
    }
    if (file == stdin) {
        copy = platform::temporaryFile();
        if (!copy) failure = std::string("cannot keep a copy of standard input: ") + std::strerror(errno);
    }
    startReader();
}

Input::~Input() {
    // Standard input and the single message come with ownFile false, so neither is closed here.
    if (ownFile) std::fclose(file);
    if (copy) std::fclose(copy);
}

void Input::startReader() {
    // A named file has no copy, so it is its own source on later readings too.
    std::FILE* from = firstReading || !copy ? file : copy;
    reader.emplace(
        [this, from](char* into, std::size_t most) -> std::size_t {
            const std::size_t got = std::fread(into, 1, most, from);
            if (got == 0 && std::ferror(from) && failure.empty())
                failure = "cannot read " + settings.input + ": " + std::strerror(errno);
            // Later readings stop here; otherwise the copy would be written to while it is read.
            if (!firstReading) return got;
            hash.add(std::string_view(into, got));
            if (copy && got > 0 && std::fwrite(into, 1, got, copy) != got && failure.empty())
                failure = std::string("cannot keep a copy of standard input: ") + std::strerror(errno);
            if (got == 0) contentIdentity = hash.value();
            return got;
        },
        ReadOptions{settings.delimiter, settings.ignoreColumns});
}

void Input::restart() {
    messageGiven = false;
    if (!file) return;
    // Cleared before startReader, which picks its source by it.
    firstReading = false;
    std::FILE* from = copy ? copy : file;
    std::clearerr(from);
    // C requires repositioning between writing a stream and reading it back, as happens with the
    // copy.
    std::rewind(from);
    startReader();
}

InputReader::Next Input::next(InputRow& row, InputError& problem) {
    if (file) return reader->next(row, problem);
    if (messageGiven) return InputReader::Next::End;
    messageGiven = true;
    row = InputRow{};
    row.line = 1;
    row.recipient = settings.recipient;
    row.text = settings.text;
    return InputReader::Next::Row;
}

}  // namespace kq::send
