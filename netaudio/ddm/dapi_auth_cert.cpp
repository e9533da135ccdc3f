/*
 * Computes a server's identity in libcurl's pinned-key form from an X509 or PEM certificate, and
 * loads the Domain Manager CAs into an OpenSSL store. dapi_auth__add_trusted_cas sends the
 * built-in PEM (when non-empty), the configured file and the KOU_DDM_CA file through
 * add_certificates, and returns how many certificates went in. Every OpenSSL failure path clears
 * the thread's error queue before returning, so later OpenSSL or libcurl calls on that thread do
 * not see a stale error.
 */
#include "netaudio/ddm/dapi_auth_cert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

// Filled in by a deployment that runs its own Domain Manager CA.
const char DAPI_AUTH_BUILTIN_CA_PEM[] = "";

namespace {

struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in bio goes into store. The texts on standard output are
// the ones the CA set-up has always printed.
size_t add_certificates(X509_STORE *store, BIO *bio, const char *source, aud_log_t *log)
{
    // Reads certificates until PEM_read_bio_X509 returns null, at the end of the data or at a
    // block it cannot parse; a certificate the store refuses is skipped and not counted, and
    // reading goes on.
    size_t added = 0;
    for (;;) {
        X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        if (!cert)
            break;
        if (X509_STORE_add_cert(store, cert.get()) != 1) {
            std::fputs("error adding certificate\n", stdout);
            aud_log(log, AUD_LOG_ERROR, "%s: could not trust a certificate of %s\n",
                    "dapi_auth__add_trusted_cas", source);
            continue;
        }
        ++added;
    }
    // Zero is logged both when the source held no certificate and when every one was refused.
    if (added == 0) {
        std::fputs("PEM_read_bio_X509 failed...\n", stdout);
        aud_log(log, AUD_LOG_ERROR, "%s: no certificate in %s\n", "dapi_auth__add_trusted_cas",
                source);
    }
    // The end of the PEM data leaves an error behind; libcurl must not
    // mistake it for one of its own.
    ERR_clear_error();
    return added;
}

size_t add_file(X509_STORE *store, const char *path, aud_log_t *log)
{
    // A file that cannot be opened adds nothing and is not fatal; the other sources still count.
    BioPtr bio(BIO_new_file(path, "r"));
    if (!bio) {
        ERR_clear_error();
        aud_log(log, AUD_LOG_ERROR, "%s: cannot read the CA file %s\n", "dapi_auth__add_trusted_cas",
                path);
        return 0;
    }
    return add_certificates(store, bio.get(), path, log);
}

} // namespace

bool dapi_auth__identity_of_x509(X509 *cert, char identity[DAPI_AUTH_IDENTITY_SIZE])
{
    identity[0] = '\0';
    if (!cert)
        return false;
    unsigned char *der = nullptr;
    // The digest covers only the DER SubjectPublicKeyInfo, so a re-issued certificate with the
    // same key keeps the same identity.
    const int der_length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    if (der_length <= 0) {
        ERR_clear_error();
        return false;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    const bool hashed = EVP_Digest(der, static_cast<size_t>(der_length), digest, nullptr,
                                   EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) {
        ERR_clear_error();
        return false;
    }
    static_assert(sizeof DAPI_AUTH_PIN_PREFIX - 1 + 44 == DAPI_AUTH_IDENTITY_LENGTH);
    // 8 prefix characters, then 44 Base64 characters from EVP_EncodeBlock, which also writes the
    // NUL at index 52, inside the 64-byte buffer.
    std::memcpy(identity, DAPI_AUTH_PIN_PREFIX, sizeof DAPI_AUTH_PIN_PREFIX - 1);
    // 32 bytes make 44 Base64 characters and a NUL, no line breaks.
    EVP_EncodeBlock(reinterpret_cast<unsigned char *>(identity) + sizeof DAPI_AUTH_PIN_PREFIX - 1,
                    digest, sizeof digest);
    return true;
}

bool dapi_auth__identity_of_pem(const char *pem, size_t length,
                                char identity[DAPI_AUTH_IDENTITY_SIZE])
{
    identity[0] = '\0';
    // BIO_new_mem_buf takes an int length, hence the INT32_MAX limit. Only the first certificate
    // is read; a parse failure reaches identity_of_x509 as null, which returns false.
    if (!pem || length == 0 || length > static_cast<size_t>(INT32_MAX))
        return false;
    BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(length)));
    if (!bio)
        return false;
    X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return dapi_auth__identity_of_x509(cert.get(), identity);
}

const char *dapi_auth__ca_file_from_environment()
{
    const char *path = std::getenv(DAPI_AUTH_CA_ENV);
    return path && *path ? path : nullptr;
}

size_t dapi_auth__add_trusted_cas(X509_STORE *store, const char *ca_file, aud_log_t *log)
{
    if (!store)
        return 0;
    size_t added = 0;
    if (DAPI_AUTH_BUILTIN_CA_PEM[0] != '\0') {
        // -1 makes BIO_new_mem_buf measure the NUL-terminated text itself.
        BioPtr bio(BIO_new_mem_buf(DAPI_AUTH_BUILTIN_CA_PEM, -1));
        if (bio)
            added += add_certificates(store, bio.get(), "the built-in CA", log);
    }
    if (ca_file && *ca_file)
        added += add_file(store, ca_file, log);
    const char *from_environment = dapi_auth__ca_file_from_environment();
    // The environment's file is skipped when its path is the same text as ca_file, so setting both
    // to ca.pem loads it once.
    if (from_environment && !(ca_file && std::strcmp(ca_file, from_environment) == 0))
        added += add_file(store, from_environment, log);
    return added;
}
