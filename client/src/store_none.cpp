// The store for builds without SQLite (the Windows build): every open fails
// with a line that says so, and nothing else is ever reached.
#include "store.h"

namespace kq::client {

struct Store::File {};

Store::Store(const StoreOptions& options) : options(options) {}
Store::~Store() = default;

std::unique_ptr<Store> Store::open(const std::string& path, const StoreOptions&, std::string& error) {
    error = "store " + path + ": this build of kqClient has no store (it keeps messages in memory only)";
    return nullptr;
}

void Store::onFailure(FailureHandler) {}
bool Store::insert(const std::vector<StoredMessage>&, std::string& error) {
    error = "no store";
    return false;
}
void Store::markAccepted(std::int64_t, std::int64_t) {}
void Store::setAttempts(std::int64_t, int) {}
void Store::remove(std::int64_t) {}
void Store::close() {}
StoreStats Store::stats() const { return {}; }

}  // namespace kq::client
