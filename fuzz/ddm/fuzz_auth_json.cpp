// The Domain Manager's answers to identify and to log-in. The first input
// byte picks the default-identity case (bit 0) and the login API (bits 1-2:
// 0, 1, 2 or 3, where only 1 and 2 are real); the second picks the HTTP
// status. The rest is the body. Every logged line is formatted, and the
// token read must not change what is logged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "netaudio/ddm/dapi_auth_json.h"
#include "netaudio/platform/aud_log.h"

namespace {

std::string logged;

void on_line(void *, unsigned, const char *line) { logged += line; }

aud_log_t *make_logger()
{
    aud_log_t *log = nullptr;
    if (aud_log_new(&log) != AUD_SUCCESS)
        __builtin_trap();
    aud_log_set_level(log, AUD_LOG_VERBOSE);
    aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
    aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    aud_log_set_callback(log, on_line, nullptr);
    return log;
}

// A letter or digit that text does not hold, or NUL when it holds them all.
char unused_character(const std::string &text)
{
    static constexpr char kCandidates[] = "xyzqjkwvXYZQJKWV0123456789abcdefghilmnoprstuABCDEFGHILMNOPRSTU";
    for (const char c : kCandidates)
        if (c != '\0' && text.find(c) == std::string::npos)
            return c;
    return '\0';
}

// Replaces every whole occurrence of from inside a string value (not a key)
// of a JSON text without escapes, in place; to has the same length.
bool replace_in_string_values(std::string *json, const std::string &from, const std::string &to)
{
    bool replaced = false;
    for (size_t open = json->find('"'); open != std::string::npos;) {
        const size_t close = json->find('"', open + 1);
        if (close == std::string::npos)
            break;
        const size_t next = json->find_first_not_of(" \t\n\r", close + 1);
        const bool key = next != std::string::npos && (*json)[next] == ':';
        if (!key)
            for (size_t at = json->find(from, open + 1); at != std::string::npos && at + from.size() <= close;
                 at = json->find(from, at + from.size())) {
                json->replace(at, from.size(), to);
                replaced = true;
            }
        open = json->find('"', close + 1);
    }
    return replaced;
}

constexpr long kStatuses[] = {200, 201, 204, 299, 0, 100, 199, 300, 302, 307, 400, 401, 403, 404, 405, 500, 599, 999};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static aud_log_t *log = make_logger();
    if (size < 2)
        return 0;
    const bool default_identity = data[0] & 1;
    const int api = (data[0] >> 1) & 3;
    const long status = kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])];
    const char *body = reinterpret_cast<const char *>(data + 2);
    const size_t length = size - 2;

    logged.clear();
    int version = -1;
    const dapi_auth_result_t identified =
        dapi_auth__read_identify_answer(status, body, length, default_identity, log, &version);
    if (identified == DAPI_AUTH_RESULT_SUCCESS ? (version != 1 && version != 2) : version != 0)
        __builtin_trap();
    if (identified != DAPI_AUTH_RESULT_SUCCESS && identified != DAPI_AUTH_RESULT_CONNECT_FAILED &&
        identified != DAPI_AUTH_RESULT_MALFORMED && identified != DAPI_AUTH_RESULT_NO_SUPPORTED_API)
        __builtin_trap();

    logged.clear();
    dapi_auth_login_answer_t answer;
    std::memset(&answer, 0xa5, sizeof answer);
    const dapi_auth_result_t logged_in = dapi_auth__read_login_answer(api, status, body, length, log, &answer);
    if (logged_in == DAPI_AUTH_RESULT_SUCCESS) {
        if (answer.token_length == 0 || answer.token_length > DAPI_AUTH_MAX_TOKEN ||
            answer.token[answer.token_length] != '\0' || answer.service_port == 0)
            __builtin_trap();
        // The token must not reach the log: with its characters changed
        // wherever it stands in a string value of the body, the same lines
        // are logged. Keys stay as they are (changing one changes the
        // answer), the stand-in is made of a character the body does not
        // hold (else it could turn up in the server's error text and rightly
        // change what is shown of that), and bodies with escapes are left
        // out for the same reason.
        const std::string token(answer.token, answer.token_length);
        std::string changed(body, length);
        const char stand_in = unused_character(changed);
        if (stand_in == '\0' || changed.find('\\') != std::string::npos)
            return 0;
        const std::string other(token.size(), stand_in);
        const bool found = replace_in_string_values(&changed, token, other);
        if (found) {
            const std::string first = logged;
            logged.clear();
            dapi_auth_login_answer_t again;
            if (dapi_auth__read_login_answer(api, status, changed.data(), changed.size(), log, &again) ==
                    DAPI_AUTH_RESULT_SUCCESS &&
                std::string(again.token, again.token_length) == other && logged != first)
                __builtin_trap();
        }
    } else {
        if (answer.token_length != 0 || answer.service_port != 0 || answer.token[0] != '\0')
            __builtin_trap();
        if (logged_in < DAPI_AUTH_RESULT_UNAUTHORISED || logged_in > DAPI_AUTH_RESULT_OTHER)
            __builtin_trap();
    }
    return 0;
}
