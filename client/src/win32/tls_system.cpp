#include "tls_system.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <windows.h>
#include <wincrypt.h>

namespace kq::client::tls_system {

// A static OpenSSL would read openssl.cnf from the folder named when it was
// built, which any user of the machine may create; the first call decides,
// so none is ever read.
void start() { OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// OpenSSL has no certificate folder on Windows: the ROOT store's
// certificates are copied into the context's own store.
bool trustSystemCertificates(SSL_CTX* ctx, std::string& error) {
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (root == nullptr) {
        error = "the ROOT certificate store cannot be opened (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(root, certificate)) != nullptr) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        // One the TLS library cannot read is left out, not fatal.
        if (x509 == nullptr) continue;
        X509_STORE_add_cert(trusted, x509);
        X509_free(x509);
    }
    CertCloseStore(root, 0);
    ERR_clear_error();
    return true;
}

}  // namespace kq::client::tls_system
