/*
 * Turns the raw status and body of the identify and login requests into a dapi_auth_result_t,
 * filling in the API version, or the token and service port. Both readers parse with jansson
 * through parse(), which logs only the kind of a syntax fault. The remaining helpers pull single
 * fields out of the parsed tree with strict type and range checks, so unexpected content ends as
 * MALFORMED, NO_SUPPORTED_API or UNAUTHORISED, never as a partly filled answer.
 */
#include "netaudio/ddm/dapi_auth_json.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <jansson.h>
#include <openssl/crypto.h>

namespace {

// The names the answers have always been logged under.
constexpr char kIdentifyWho[] = "dapi_auth__process_identifying_internal";
constexpr char kLoginWho[] = "dapi_auth__process_acquiring_token_internal";

// A server's error text is logged only this long, printable ASCII only.
constexpr size_t kMaxLoggedErrorText = 64;

struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

JsonPtr parse(const char *body, size_t length, const char *who, aud_log_t *log)
{
    json_error_t error{};
    // A null body is parsed as empty text, which jansson rejects, so it gives null and an error
    // log like any malformed body.
    JsonPtr root(json_loadb(body ? body : "", body ? length : 0, 0, &error));
    if (!root) {
        // The parser quotes the text "near" the fault, which may be part of
        // a token: only the kind of fault is logged.
        char text[sizeof error.text];
        std::memcpy(text, error.text, sizeof text);
        text[sizeof text - 1] = '\0';
        if (char *near = std::strstr(text, " near "))
            *near = '\0';
        aud_log(log, AUD_LOG_ERROR, "%s: Error in server response: on line %d: %s\n", who,
                error.line, text);
        // Only the local copy keeps the fault kind; the structure's own buffers, which may quote
        // the body, are wiped before it goes out of scope.
        OPENSSL_cleanse(error.text, sizeof error.text);
        OPENSSL_cleanse(error.source, sizeof error.source);
    }
    return root;
}

bool string_is(const json_t *j, const char *text)
{
    const size_t n = std::strlen(text);
    // The full length is compared, so "v10", or "v1" followed by an embedded NUL and more text,
    // does not match "v1".
    return json_is_string(j) && json_string_length(j) == n &&
           std::memcmp(json_string_value(j), text, n) == 0;
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// "400", "401" or "404" (a decimal number of those values).
bool error_means_unauthorised(const json_t *error)
{
    const char *s = json_string_value(error);
    const size_t n = json_string_length(error);
    // Six digits at most keeps value below 1000000, far from unsigned overflow. Leading zeros are
    // allowed: "0401" reads as 401 and counts.
    if (n == 0 || n > 6)
        return false;
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return value == 400 || value == 401 || value == 404;
}

void log_server_error(const json_t *error, const json_t *token, aud_log_t *log)
{
    const char *s = json_string_value(error);
    const size_t n = json_string_length(error);
    // An error text that contains the token is not logged at all, since any part of it could
    // expose the token.
    if (json_is_string(token) && json_string_length(token) > 0 &&
        std::string_view(s, n).find(std::string_view(json_string_value(token), json_string_length(token))) !=
            std::string_view::npos) {
        aud_log(log, AUD_LOG_ERROR, "%s: Error returned from server: (not shown: it holds the token)\n",
                kLoginWho);
        return;
    }
    char text[kMaxLoggedErrorText + 4];
    size_t out = 0;
    // Keeps at most 64 characters and turns each non-printable byte into '?'. A 70-character error
    // logs as its first 64 characters plus "...", 67 in all, which fits the 68-byte buffer with
    // its NUL.
    for (size_t i = 0; i < n && out < kMaxLoggedErrorText; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        text[out++] = c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
    }
    if (n > kMaxLoggedErrorText) {
        std::memcpy(text + out, "...", 3);
        out += 3;
    }
    text[out] = '\0';
    aud_log(log, AUD_LOG_ERROR, "%s: Error returned from server: %s\n", kLoginWho, text);
}

// "host:port" as "%98[^:]:%99u" reads it; only the port is kept.
uint16_t port_of_service(const json_t *service)
{
    if (!json_is_string(service))
        return 0;
    char host[99];
    unsigned port = 0;
    // Both fields must be filled: "server:8443" gives 8443, while "server" with no colon, ":8443"
    // with an empty host, "h:0" and "h:70000" all give 0, which the caller treats as a missing
    // port.
    if (std::sscanf(json_string_value(service), "%98[^:]:%99u", host, &port) != 2)
        return 0;
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

uint16_t port_of_integer(const json_t *service_port)
{
    // Only a JSON integer counts: the string "8443" gives 0.
    if (!json_is_integer(service_port))
        return 0;
    const json_int_t port = json_integer_value(service_port);
    return port >= 1 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

} // namespace

dapi_auth_result_t dapi_auth__read_identify_answer(long status, const char *body, size_t length,
                                                   bool default_identity, aud_log_t *log,
                                                   int *api_version)
{
    *api_version = 0;
    // Only a server not showing the default identity must answer 2xx; with the default identity a
    // 404 or 500 still goes on to the body.
    if (!default_identity && !is_2xx(status)) {
        aud_log(log, AUD_LOG_ERROR, "%s: Server answered with HTTP status %ld\n", kIdentifyWho,
                status);
        return DAPI_AUTH_RESULT_CONNECT_FAILED;
    }
    int found = 0;
    bool any_string = false;
    // Takes the first element equal to "v1" or "v2" and skips other strings and non-strings:
    // ["v3","v2","v1"] gives 2.
    if (JsonPtr root = parse(body, length, kIdentifyWho, log); root && json_is_array(root.get())) {
        for (size_t i = 0; i < json_array_size(root.get()); ++i) {
            const json_t *element = json_array_get(root.get(), i);
            if (!json_is_string(element))
                continue;
            any_string = true;
            if (string_is(element, "v1"))
                found = 1;
            else if (string_is(element, "v2"))
                found = 2;
            if (found)
                break;
        }
    }
    if (found) {
        *api_version = found;
        return DAPI_AUTH_RESULT_SUCCESS;
    }
    // With the default identity, API 1 is used when the body named neither, also when it was empty
    // or not JSON.
    if (default_identity) {
        *api_version = 1;
        return DAPI_AUTH_RESULT_SUCCESS;
    }
    // No string element at all (including a body that is not an array) is MALFORMED; strings
    // without a supported one give NO_SUPPORTED_API.
    if (!any_string)
        return DAPI_AUTH_RESULT_MALFORMED;
    aud_log(log, AUD_LOG_ERROR, "%s: Server offers no supported login API\n", kIdentifyWho);
    return DAPI_AUTH_RESULT_NO_SUPPORTED_API;
}

dapi_auth_result_t dapi_auth__read_login_answer(int api_version, long status, const char *body,
                                                size_t length, aud_log_t *log,
                                                dapi_auth_login_answer_t *answer)
{
    *answer = dapi_auth_login_answer_t{};
    if (api_version != 1 && api_version != 2)
        return DAPI_AUTH_RESULT_OTHER;
    // API 2 refuses on 401 or 403 and fails on any other non-2xx. API 1 rejects only 3xx, so a 4xx
    // or 5xx body is still read for its "error" field.
    if (api_version == 2) {
        if (status == 401 || status == 403) {
            aud_log(log, AUD_LOG_ERROR, "%s: Login refused with HTTP status %ld\n", kLoginWho,
                    status);
            return DAPI_AUTH_RESULT_UNAUTHORISED;
        }
        if (!is_2xx(status)) {
            aud_log(log, AUD_LOG_ERROR, "%s: Server answered with HTTP status %ld\n", kLoginWho,
                    status);
            return DAPI_AUTH_RESULT_CONNECT_FAILED;
        }
    } else if (status >= 300 && status <= 399) {
        // Redirects are not followed: the pinned server is the only one asked.
        aud_log(log, AUD_LOG_ERROR, "%s: Server answered with HTTP status %ld, not followed\n",
                kLoginWho, status);
        return DAPI_AUTH_RESULT_CONNECT_FAILED;
    }
    if (!body || length == 0) {
        // Without a token and a port there is nothing to connect with.
        aud_log(log, AUD_LOG_ERROR, "%s: Empty response from server\n", kLoginWho);
        return DAPI_AUTH_RESULT_MALFORMED;
    }
    aud_log(log, AUD_LOG_INFO, "%s: Response from server : %zu bytes\n", kLoginWho, length);
    JsonPtr root = parse(body, length, kLoginWho, log);
    if (!root)
        return DAPI_AUTH_RESULT_MALFORMED;
    if (!json_is_object(root.get())) {
        aud_log(log, AUD_LOG_ERROR, "%s: Response from server is not an object\n", kLoginWho);
        return DAPI_AUTH_RESULT_MALFORMED;
    }
    const json_t *token = json_object_get(root.get(), "authToken");
    if (api_version == 1) {
        const json_t *error = json_object_get(root.get(), "error");
        // API 1's error string is always logged. Only 400, 401 or 404 ends the read as
        // UNAUTHORISED; otherwise the token and port are still looked for.
        if (json_is_string(error)) {
            log_server_error(error, token, log);
            if (error_means_unauthorised(error))
                return DAPI_AUTH_RESULT_UNAUTHORISED;
        }
    }
    size_t token_length = 0;
    if (json_is_string(token)) {
        token_length = json_string_length(token);
        // Checked before the copy, so the 256-byte token buffer holds at most 255 characters and
        // the NUL.
        if (token_length > DAPI_AUTH_MAX_TOKEN) {
            // A cut token would only be refused later by the control service.
            aud_log(log, AUD_LOG_ERROR, "%s: authToken from server is too long (%zu characters)\n",
                    kLoginWho, token_length);
            return DAPI_AUTH_RESULT_MALFORMED;
        }
        aud_log(log, AUD_LOG_INFO, "%s: Received authToken from server (%zu characters)\n",
                kLoginWho, token_length);
    }
    const uint16_t port = api_version == 1 ? port_of_service(json_object_get(root.get(), "service"))
                                           : port_of_integer(json_object_get(root.get(), "servicePort"));
    // When both are missing, the token is named first; a non-string authToken leaves token_length
    // 0 and counts as missing.
    if (token_length == 0 || port == 0) {
        aud_log(log, AUD_LOG_ERROR, "%s: Response from server lacks %s\n", kLoginWho,
                token_length == 0 ? "authToken" : "the service port");
        return DAPI_AUTH_RESULT_MALFORMED;
    }
    // The measured length drives the copy, so a token holding a NUL byte is still copied whole,
    // and token_length records its true size.
    std::memcpy(answer->token, json_string_value(token), token_length);
    answer->token[token_length] = '\0';
    answer->token_length = token_length;
    answer->service_port = port;
    return DAPI_AUTH_RESULT_SUCCESS;
}
