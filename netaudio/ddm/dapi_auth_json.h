// The Domain Manager's answers to identify ("/dapi") and to log-in, read
// from the HTTP status and the body alone, so they can be checked without a
// server. Bodies are untrusted: any content gives a result, and neither the
// body nor the token it holds reaches the log.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/ddm/dapi_auth.h"
#include "netaudio/platform/aud_log.h"

struct dapi_auth_login_answer_t {
    char token[DAPI_AUTH_MAX_TOKEN + 1];
    size_t token_length;
    uint16_t service_port;
};

// Identify: a JSON array whose first string "v1" or "v2" names the login API.
// A server showing the default identity need not answer (any status, any
// body) and gets API 1 unless its body names one. *api_version is 1 or 2 on
// success, else 0.
dapi_auth_result_t dapi_auth__read_identify_answer(long status, const char *body, size_t length,
                                                   bool default_identity, aud_log_t *log,
                                                   int *api_version);

// Log-in with API 1 ("error", "authToken", "service" "host:port") or API 2
// (status 401 or 403 refuses; "authToken", "servicePort"). The answer is
// filled on success only (else all zero).
dapi_auth_result_t dapi_auth__read_login_answer(int api_version, long status, const char *body,
                                                size_t length, aud_log_t *log,
                                                dapi_auth_login_answer_t *answer);
