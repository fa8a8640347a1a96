/*
 * Recognises a file by the device and inode that stat reports for its path. take() stores the
 * pair, stillAt() compares a fresh one, and a failed stat makes either return false.
 */
#include "sqlite.h"

#include <sys/stat.h>

namespace kq::sqlite {

bool FileIdentity::take(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    device = static_cast<std::uint64_t>(status.st_dev);
    inode = static_cast<std::uint64_t>(status.st_ino);
    return true;
}

bool FileIdentity::stillAt(const std::string& path) const {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && static_cast<std::uint64_t>(status.st_dev) == device &&
           static_cast<std::uint64_t>(status.st_ino) == inode;
}

}  // namespace kq::sqlite
