#include "kqConnection.h"

#include <new>

extern "C" KQ_EXPORT kqApi* CreateSmsConnection() {
    // Nothing may cross the boundary as an exception: a failure is nullptr.
    try {
        return new (std::nothrow) kqConnection();
    } catch (...) {
        return nullptr;
    }
}
