// The data directory: kqRelay's SQLite files, held by one kqRelay at a time
// and refused when it belongs to something else.
#pragma once

#include <string>

namespace kq::relay {

// Why a data directory could not be had, and whether that is the
// "locked or not ours" case (exit status 3) or another failure.
struct DataDirProblem {
    bool lockedOrForeign = false;
    std::string reason;
};

class DataDir {
public:
    DataDir() = default;
    ~DataDir();
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;

    // Creates the folder when it is missing (and its marker), refuses one
    // that holds files without the marker. Does not lock.
    bool open(const std::string& path, DataDirProblem& problem);
    // Takes the folder's lock for this process's lifetime (the kernel lets
    // go when the process ends, kill -9 included).
    bool lock(DataDirProblem& problem);

    const std::string& path() const { return root; }
    std::string recordsFile() const { return root + "/relay.db"; }
    std::string tokensFile() const { return root + "/tokens.db"; }
    std::string journalFile() const { return root + "/outcomes.journal"; }
    std::string accountStore(const std::string& account) const { return root + "/accounts/" + account + ".outbox"; }

private:
    std::string root;
    int lockFd = -1;
};

}  // namespace kq::relay
