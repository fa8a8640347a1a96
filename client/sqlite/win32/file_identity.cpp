#include "sqlite.h"

#include <windows.h>

namespace kq::sqlite {
namespace {

// The UTF-8 path as Windows' wide names; empty when it is not UTF-8.
std::wstring widePath(const std::string& path) {
    const int size = static_cast<int>(path.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), size, wide.data(), length);
    return wide;
}

// The volume and file index of the file at `path`. The handle asks for no
// access and shares everything, so it never stands in the way of the
// database's own.
bool identify(const std::string& path, std::uint64_t& volume, std::uint64_t& index) {
    const std::wstring wide = widePath(path);
    if (wide.empty()) return false;
    HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION information{};
    const bool known = GetFileInformationByHandle(file, &information) != 0;
    CloseHandle(file);
    if (!known) return false;
    volume = information.dwVolumeSerialNumber;
    index = (static_cast<std::uint64_t>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
    return true;
}

}  // namespace

bool FileIdentity::take(const std::string& path) { return identify(path, device, inode); }

bool FileIdentity::stillAt(const std::string& path) const {
    std::uint64_t volume = 0, index = 0;
    return identify(path, volume, index) && volume == device && index == inode;
}

}  // namespace kq::sqlite
