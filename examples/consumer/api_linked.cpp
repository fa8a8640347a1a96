// Links libkqApi.so instead of loading it: the factory is resolved by the
// dynamic linker and makes a connection, which is never freed by design.
#include <kqApi.h>

#include <cstdio>

int main() {
    kqApi* connection = CreateSmsConnection();
    std::printf("CreateSmsConnection: %s\n", connection ? "a connection" : "nullptr");
    return connection ? 0 : 1;
}
