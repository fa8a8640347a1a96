// The store for builds without SQLite (the Windows build): every open fails
// with a line that says so.
#include "outbox_store.h"

namespace kq::client {

std::unique_ptr<OutboxStore> openStore(const std::string& path, bool, std::string& error) {
    error = "store " + path + ": this build of kqClient has no store (it keeps messages in memory only)";
    return nullptr;
}

}  // namespace kq::client
