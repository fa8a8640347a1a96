/*
 * Claims a folder for kqRelay in two steps that share `root` and `lockFd`: open() creates the
 * folder or recognises it by its marker file, then lock() takes an exclusive flock on a file
 * inside it. open() must succeed first, since lock() builds its path from `root`. Failures come
 * back as a DataDirProblem, which separates a foreign or held folder from a system error.
 */
#include "data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kq::relay {

namespace {

constexpr const char* MarkerName = "KQRELAY";
constexpr const char* MarkerText = "kqRelay data directory\n";
constexpr const char* LockName = "kqrelay.lock";

// A folder that cannot be listed counts as not empty, so open() refuses it instead of claiming it.
bool isEmptyFolder(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (!folder) return false;
    bool empty = true;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(folder);
    return empty;
}

// EEXIST counts as success, because "accounts" is already there when a directory is used again.
bool makeFolder(const std::string& path) {
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

DataDir::~DataDir() {
    if (lockFd >= 0) ::close(lockFd);
}

bool DataDir::open(const std::string& path, DataDirProblem& problem) {
    // Trailing slashes go, so "/data/kq//" becomes "/data/kq"; the length check keeps "/" itself.
    root = path;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string marker = root + "/" + MarkerName;
    struct stat info {};
    if (::stat(root.c_str(), &info) != 0) {
        if (errno != ENOENT || !makeFolder(root)) {
            problem = {false, systemError("data directory " + root)};
            return false;
        }
    } else if (!S_ISDIR(info.st_mode)) {
        problem = {true, "data directory " + root + " is not a directory"};
        return false;
    }
    if (::stat(marker.c_str(), &info) != 0) {
        // Only an empty folder becomes ours: one holding anything else is
        // another program's, and writing SQLite files there could hurt it.
        if (!isEmptyFolder(root)) {
            problem = {true, "data directory " + root + " is not kqRelay's (it holds files and no " +
                                 MarkerName + " marker)"};
            return false;
        }
        std::ofstream out(marker);
        out << MarkerText;
        // Closed before the check, because a buffered write may fail only when it is flushed.
        out.close();
        if (!out) {
            problem = {false, systemError("data directory " + root + ": cannot write its marker")};
            return false;
        }
    }
    if (!makeFolder(root + "/accounts")) {
        problem = {false, systemError("data directory " + root + "/accounts")};
        return false;
    }
    return true;
}

bool DataDir::lock(DataDirProblem& problem) {
    const std::string file = root + "/" + LockName;
    lockFd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0) {
        problem = {false, systemError("lock file " + file)};
        return false;
    }
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means that another open descriptor holds the lock; other errors are the
        // system's.
        const bool held = errno == EWOULDBLOCK;
        problem = {held, held ? "data directory " + root + " is in use by another kqRelay"
                              : systemError("lock file " + file)};
        ::close(lockFd);
        // Back to -1, or the destructor would close a number that may by then belong to another
        // file.
        lockFd = -1;
        return false;
    }
    // The holder's pid, for whoever looks; the lock itself is what counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so that a shorter pid leaves no digits of a longer one; a failure here does
    // not fail the lock.
    if (::ftruncate(lockFd, 0) == 0) {
        [[maybe_unused]] const auto written = ::write(lockFd, pid.data(), pid.size());
    }
    return true;
}

}  // namespace kq::relay
