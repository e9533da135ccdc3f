// The remote's access token: kept in a file only its owner can read, made
// (random, URL-safe) when the file does not exist, compared in constant time.
#pragma once

#include <string>
#include <string_view>

namespace remote {

struct TokenFile {
    std::string token;
    bool created = false;  // made now: the caller shows it once
};

// Reads the token from path, or makes the file (mode 0600, its folder 0700
// when missing) with a new token. A file that group or others may read or
// write is refused, as is one that is not a regular file or holds no usable
// token. false with a one-line reason in *error.
bool load_or_create_token(const std::string &path, TokenFile *out, std::string *error);

// 256 random bits as 43 characters of URL-safe Base64; "" when the system's
// random source fails.
std::string new_token();

// Whether given equals token, taking the same time whatever the two hold.
bool token_matches(std::string_view given, std::string_view token);

}  // namespace remote
