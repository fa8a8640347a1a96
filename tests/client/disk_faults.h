// Faults of a disk for the store's tests, through SQLite's file system
// layer: no code of the store knows of them.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace kqtest {

// SQLite's default file system with two faults added: while `full` is set,
// every write fails as a full disk does; while `slowSyncMs` is above 0,
// each sync takes that long more, as on a disk that is slow to flush.
// Registered as the default at its first use, so a store in this process
// (the library's too: it links the same SQLite) writes through it without
// knowing.
class FaultyDisk {
public:
    static FaultyDisk& instance() {
        static FaultyDisk disk;
        return disk;
    }
    std::atomic<bool> full{false};
    std::atomic<int> slowSyncMs{0};

private:
    struct File {
        sqlite3_file base;
        sqlite3_file* real;  // SQLite's own file, right after this one
    };

    FaultyDisk() {
        real = sqlite3_vfs_find(nullptr);
        vfs = *real;
        vfs.zName = "kq-faulty-disk";
        vfs.szOsFile = static_cast<int>(sizeof(File)) + real->szOsFile;
        vfs.xOpen = &FaultyDisk::open;
        methods.iVersion = 3;
        methods.xClose = [](sqlite3_file* f) { return real_(f)->pMethods->xClose(real_(f)); };
        methods.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
            return real_(f)->pMethods->xRead(real_(f), data, amount, offset);
        };
        methods.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
            if (instance().full) return SQLITE_FULL;
            return real_(f)->pMethods->xWrite(real_(f), data, amount, offset);
        };
        methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
            return real_(f)->pMethods->xTruncate(real_(f), size);
        };
        methods.xSync = [](sqlite3_file* f, int flags) {
            if (const int delay = instance().slowSyncMs.load(); delay > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            return real_(f)->pMethods->xSync(real_(f), flags);
        };
        methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
            return real_(f)->pMethods->xFileSize(real_(f), size);
        };
        methods.xLock = [](sqlite3_file* f, int level) { return real_(f)->pMethods->xLock(real_(f), level); };
        methods.xUnlock = [](sqlite3_file* f, int level) { return real_(f)->pMethods->xUnlock(real_(f), level); };
        methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
            return real_(f)->pMethods->xCheckReservedLock(real_(f), out);
        };
        methods.xFileControl = [](sqlite3_file* f, int op, void* arg) {
            return real_(f)->pMethods->xFileControl(real_(f), op, arg);
        };
        methods.xSectorSize = [](sqlite3_file* f) { return real_(f)->pMethods->xSectorSize(real_(f)); };
        methods.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real_(f)->pMethods->xDeviceCharacteristics(real_(f));
        };
        methods.xShmMap = [](sqlite3_file* f, int region, int size, int extend, void volatile** out) {
            return real_(f)->pMethods->xShmMap(real_(f), region, size, extend, out);
        };
        methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
            return real_(f)->pMethods->xShmLock(real_(f), offset, n, flags);
        };
        methods.xShmBarrier = [](sqlite3_file* f) { real_(f)->pMethods->xShmBarrier(real_(f)); };
        methods.xShmUnmap = [](sqlite3_file* f, int remove) {
            return real_(f)->pMethods->xShmUnmap(real_(f), remove);
        };
        methods.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
            return real_(f)->pMethods->xFetch(real_(f), offset, amount, out);
        };
        methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* page) {
            return real_(f)->pMethods->xUnfetch(real_(f), offset, page);
        };
        sqlite3_vfs_register(&vfs, 1);
    }

    static sqlite3_file* real_(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

    static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
        FaultyDisk& disk = instance();
        File* file = reinterpret_cast<File*>(f);
        file->base.pMethods = nullptr;
        file->real = reinterpret_cast<sqlite3_file*>(file + 1);
        const int result = disk.real->xOpen(disk.real, name, file->real, flags, outFlags);
        if (file->real->pMethods) file->base.pMethods = &disk.methods;
        return result;
    }

    sqlite3_vfs* real = nullptr;
    sqlite3_vfs vfs{};
    sqlite3_io_methods methods{};
};

}  // namespace kqtest
