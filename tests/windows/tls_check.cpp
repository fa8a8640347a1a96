// kqClient.dll over TLS under wine against the Linux kqSim, for run_wine.sh:
// one SMS on one session. Prints "DELIVERED id" and exits 0 when it was
// accepted and delivered; prints "DOWN reason" and exits 1 when the session
// fell (or the client stopped) before that.
//
//   kqTlsCheck --port N [--host ADDR] [--ca FILE] [--server-name NAME]
//              [--add-root FILE]
//
// Without --ca the client trusts the system's certificates; --add-root first
// puts the PEM certificate FILE into the user's ROOT store.
#include "kqClient.h"

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;
constexpr auto SessionTimeout = 60s;

struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    bool delivered = false;
    std::string down;  // the first DOWN's or CLOSED's reason
};

void onEvent(const kqc_event* e, void* context) {
    auto& seen = *static_cast<Seen*>(context);
    std::lock_guard guard(seen.lock);
    // A refused handshake stops the client at once (login_refusals_to_stop
    // 1): CLOSED, with the same reason as a DOWN.
    if (e->type == KQC_EVENT_STATE && (e->state == KQC_DOWN || e->state == KQC_CLOSED) && seen.down.empty())
        seen.down = e->reason;
    if (e->type == KQC_EVENT_OUTCOME && e->outcome == KQC_DELIVERED) seen.delivered = true;
    seen.changed.notify_all();
}

// The PEM certificate at `path` into the current user's ROOT store.
bool addRoot(const char* path) {
    std::ifstream in(path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    DWORD size = 0;
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr))
        return false;
    std::string der(size, '\0');
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                              reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr))
        return false;
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (root == nullptr) return false;
    const bool added = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING,
                                                        reinterpret_cast<const BYTE*>(der.data()), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
    CertCloseStore(root, 0);
    return added;
}

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    const char* ca = nullptr;
    const char* serverName = nullptr;
    const char* root = nullptr;
    int port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
        else if (std::strcmp(argv[i], "--ca") == 0) ca = argv[i + 1];
        else if (std::strcmp(argv[i], "--server-name") == 0) serverName = argv[i + 1];
        else if (std::strcmp(argv[i], "--add-root") == 0) root = argv[i + 1];
    }
    if (port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: kqTlsCheck --port N [--host ADDR] [--ca FILE] [--server-name NAME] [--add-root FILE]\n");
        return 2;
    }
    if (root && !addRoot(root)) {
        std::printf("cannot add %s to the ROOT store\n", root);
        return 2;
    }

    Seen seen;
    kqc_options options;
    kqc_options_init(&options);
    options.host = host;
    options.port = static_cast<std::uint16_t>(port);
    options.user = "admin";
    const char* password = std::getenv("KQ_PASSWORD");
    options.password = password ? password : "";
    options.tls = 1;
    options.tls_ca_file = ca;
    options.tls_server_name = serverName;
    options.login_refusals_to_stop = 1;
    options.callback = onEvent;
    options.context = &seen;
    kqc_client* client = nullptr;
    if (kqc_open(&options, &client) != KQC_OK) {
        std::printf("kqc_open failed\n");
        return 2;
    }
    const kqc_sms sms{"0011111", "over TLS from windows", nullptr, nullptr, nullptr};
    char id[9] = {};
    if (kqc_submit(client, &sms, id) != KQC_OK) return 2;
    bool delivered;
    std::string down;
    {
        std::unique_lock guard(seen.lock);
        seen.changed.wait_for(guard, SessionTimeout, [&] { return seen.delivered || !seen.down.empty(); });
        delivered = seen.delivered;
        down = seen.down;
    }
    kqc_close(client);
    kqc_free(client);
    if (delivered) {
        std::printf("DELIVERED %s\n", id);
        return 0;
    }
    std::printf("DOWN %s\n", down.empty() ? "(no event within the time)" : down.c_str());
    return 1;
}
