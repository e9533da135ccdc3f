// The Domain Manager's HTTPS client: identify the server (its public-key
// identity and login API) and log in for a token and the control service
// port. Transfers run on libcurl's multi interface, whose sockets and timers
// are served by the environment's event loop; everything happens on the
// loop's thread and the result of each step comes back once through the
// result callback.
//
// Secrets stay out of every log: the password, the token and the bodies the
// server sends are never written, only their sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_error.h"

struct dapi_auth_t;

enum dapi_auth_phase_t : int {
    DAPI_AUTH_PHASE_IDLE = 0,
    DAPI_AUTH_PHASE_IDENTIFYING = 1,
    DAPI_AUTH_PHASE_IDENTIFIED = 2,
    DAPI_AUTH_PHASE_ACQUIRING_TOKEN = 3,
    DAPI_AUTH_PHASE_TOKEN_ACQUIRED = 4,
    DAPI_AUTH_PHASE_PROBING = 5, // a handshake only, for the server's key; back to 0
};

// One result per identify or login.
enum dapi_auth_result_t : int {
    DAPI_AUTH_RESULT_SUCCESS = 0,
    DAPI_AUTH_RESULT_UNAUTHORISED = 1,
    DAPI_AUTH_RESULT_CONNECT_FAILED = 2, // no connection, or a status that refuses the request
    DAPI_AUTH_RESULT_CONNECTION_ERROR = 3,
    DAPI_AUTH_RESULT_TLS_HANDSHAKE = 4,
    DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED = 5,
    DAPI_AUTH_RESULT_MALFORMED = 6,
    DAPI_AUTH_RESULT_NO_SUPPORTED_API = 7,
    DAPI_AUTH_RESULT_OTHER = 8,
};

// The identity of the deployment's default server: when a server shows it,
// "/dapi" need not answer and login API 1 is used.
inline constexpr char DAPI_AUTH_DEFAULT_IDENTITY[] =
    "rxr675//eOuy7W9uZaLqzukZru4G4Hb+QgNqcrcVvPebwiWvJ+6=";
// "sha256//" and the Base64 text of a SHA-256 digest.
inline constexpr char DAPI_AUTH_PIN_PREFIX[] = "sha256//";
inline constexpr size_t DAPI_AUTH_IDENTITY_LENGTH = 52;
// Buffer for an identity and its NUL (a set default identity may be longer
// than a computed one, up to 63 characters).
inline constexpr size_t DAPI_AUTH_IDENTITY_SIZE = 64;
inline constexpr size_t DAPI_AUTH_MAX_TOKEN = 255;
// A larger answer is not read (the transfer ends as malformed).
inline constexpr size_t DAPI_AUTH_MAX_BODY = 64 * 1024;
// Longest address accepted for the base URL.
inline constexpr size_t DAPI_AUTH_MAX_ADDRESS = 255;
// Longest user name or password accepted.
inline constexpr size_t DAPI_AUTH_MAX_CREDENTIAL = 1024;
// Default time-outs: connection (TCP and TLS) and the whole transfer.
inline constexpr uint32_t DAPI_AUTH_CONNECT_TIMEOUT_MS = 10000;
inline constexpr uint32_t DAPI_AUTH_TRANSFER_TIMEOUT_MS = 20000;
// Environment variable naming a PEM file of Domain Manager CAs to trust.
inline constexpr char DAPI_AUTH_CA_ENV[] = "KOU_DDM_CA";

// The deployment's own CA certificate (PEM), shared with the TLS control
// connection; empty until a deployment fills it.
extern const char DAPI_AUTH_BUILTIN_CA_PEM[];

using dapi_auth_result_fn = void (*)(dapi_auth_t *client, dapi_auth_result_t result, void *user);

// A client in phase 0 on env's event loop and logger (env stays the
// caller's and must outlive the client).
aud_error_t dapi_auth__new(aud_env_t *env, dapi_auth_t **out);
// Discards a running transfer (no result is reported) and frees the client;
// allowed inside the result callback. Null is ignored.
void dapi_auth__release(dapi_auth_t *client);

aud_error_t dapi_auth__set_result_callback(dapi_auth_t *client, dapi_auth_result_fn fn, void *user);

// Trust: the server must show a certificate that chains to a configured
// Domain Manager CA (the built-in one when filled, the CA file setting,
// KOU_DDM_CA) and nothing else, never the system's store. With no CA
// configured the server is trusted by its key alone: the trusted key must
// be set, and both steps are pinned to it.
//
// Starts identifying https://address:port (a running transfer is discarded
// and everything learned is forgotten first). An IPv6 literal may be given
// with or without brackets. POLICY when no CA is configured and no key is
// trusted.
aud_error_t dapi_auth__identify(dapi_auth_t *client, const char *address, uint16_t port);
// A TLS handshake with https://address:port that sends nothing and trusts
// nothing, to learn the server's key for a user to decide on; the result
// comes through the callback (phase 5, then 0) and the key from
// dapi_auth__get_probed_identity.
aud_error_t dapi_auth__probe(dapi_auth_t *client, const char *address, uint16_t port);
// Of the last transfer that ended: its HTTP status (0 when none came) and
// the server certificate check's result (an X509_V_ERR value, 0 when good or
// not reached), for telling the user what went wrong.
void dapi_auth__get_last_outcome(const dapi_auth_t *client, long *http_status, long *verify_result);
// The key the last probe saw ("" when it saw none).
const char *dapi_auth__get_probed_identity(const dapi_auth_t *client);
// Starts logging in (phase 2, or 3 and 4 which first drop back to 2). The
// credentials are sent URL-encoded as a form and not kept.
aud_error_t dapi_auth__login(dapi_auth_t *client, const char *user_name, const char *password);

dapi_auth_phase_t dapi_auth__get_phase(const dapi_auth_t *client);
// Phase 2 or later, else INVALIDSTATE. The text stays valid until the next
// identify or reset.
aud_error_t dapi_auth__get_identity(const dapi_auth_t *client, const char **identity,
                                    size_t *length);
// Whether the identity (phase 2 or later) is the default identity in force.
bool dapi_auth__identity_is_default(const dapi_auth_t *client);
aud_error_t dapi_auth__get_login_api_version(const dapi_auth_t *client, int *version);
// Phase 4 only, else INVALIDSTATE. The token stays valid until it is
// discarded.
aud_error_t dapi_auth__get_token(const dapi_auth_t *client, const char **token, size_t *length);
aud_error_t dapi_auth__get_service_port(const dapi_auth_t *client, uint16_t *port);

// Back to phase 0: the running transfer and everything learned go.
aud_error_t dapi_auth__reset(dapi_auth_t *client);
// From phase 3 or 4 back to 2 (a running login and the token go); nothing to
// do in the other phases.
aud_error_t dapi_auth__discard_token(dapi_auth_t *client);

// Settings, taken by the next identify.
// A PEM file of CAs to trust besides the built-in one and the one named by
// KOU_DDM_CA (null or empty: none).
aud_error_t dapi_auth__set_ca_file(dapi_auth_t *client, const char *path);
// Whether any Domain Manager CA is configured (built-in, setting or
// KOU_DDM_CA); without one the server is trusted by its key.
bool dapi_auth__has_ca(const dapi_auth_t *client);
// The "sha256//" key trusted when no CA is configured (null or empty: none).
aud_error_t dapi_auth__set_trusted_key(dapi_auth_t *client, const char *identity);
// Time-outs in milliseconds (0 keeps the default).
aud_error_t dapi_auth__set_timeouts(dapi_auth_t *client, uint32_t connect_ms, uint32_t transfer_ms);
// The identity treated as the deployment's default one (null restores
// DAPI_AUTH_DEFAULT_IDENTITY); for deployments and tests.
aud_error_t dapi_auth__set_default_identity(dapi_auth_t *client, const char *identity);
const char *dapi_auth__get_default_identity(const dapi_auth_t *client);
