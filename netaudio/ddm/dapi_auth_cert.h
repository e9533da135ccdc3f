// The server identity in libcurl's pinned-key form, and the CAs a Domain
// Manager's certificate may chain to. Shared with the TLS control connection,
// which trusts the same CAs.
#pragma once

#include <cstddef>

#include <openssl/x509.h>

#include "netaudio/ddm/dapi_auth.h"
#include "netaudio/platform/aud_log.h"

// "sha256//" + Base64 of the SHA-256 digest of the certificate's DER
// SubjectPublicKeyInfo; false (identity emptied) when it cannot be computed.
bool dapi_auth__identity_of_x509(X509 *cert, char identity[DAPI_AUTH_IDENTITY_SIZE]);
// The same for a PEM certificate of length bytes (need not end in a NUL).
bool dapi_auth__identity_of_pem(const char *pem, size_t length,
                                char identity[DAPI_AUTH_IDENTITY_SIZE]);

// The CA file named by KOU_DDM_CA, or null.
const char *dapi_auth__ca_file_from_environment();

// Adds the trusted CAs to store: the built-in CA (when filled), every
// certificate of ca_file (null or empty: none) and of the file named by
// KOU_DDM_CA. Files that cannot be read are logged; the store keeps what it
// had. Returns the number of certificates added.
size_t dapi_auth__add_trusted_cas(X509_STORE *store, const char *ca_file, aud_log_t *log);
