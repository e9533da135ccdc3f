/*
 * Manages the remote's access token. new_token encodes random bytes six bits per character.
 * load_or_create_token either creates the file with a fresh token or reads and checks an existing
 * one. token_matches compares SHA-256 digests of both strings with CRYPTO_memcmp. Reading refuses
 * symbolic links, non-regular files and files with any group or other permission bit, and the read
 * buffer is cleansed once the token is copied out.
 */
#include "remote/remote_token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace remote {

namespace {

// 32 bytes are 256 bits, which new_token spells as 43 characters.
constexpr size_t kTokenBytes = 32;
// Shorter tokens in a file someone wrote by hand are guessable.
constexpr size_t kShortestToken = 16;
// Together with kShortestToken this bounds a hand-written token, and it also sizes the read
// buffer.
constexpr size_t kLongestToken = 512;

std::array<unsigned char, 32> sha256(std::string_view text)
{
    std::array<unsigned char, 32> digest{};
    unsigned int size = 0;
    (void)EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    return digest;
}

// A usable token is 16 to 512 characters of printable ASCII with no space, control or non-ASCII
// byte.
bool usable_token(const std::string &t)
{
    if (t.size() < kShortestToken || t.size() > kLongestToken)
        return false;
    for (unsigned char c : t)
        if (c <= 0x20 || c >= 0x7f)
            return false;
    return true;
}

}  // namespace

std::string new_token()
{
    unsigned char bytes[kTokenBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return {};
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    uint32_t bits = 0;
    int held = 0;
    // Each byte adds 8 bits and every whole 6 bits give a character: the first byte yields one
    // character and leaves 2 bits. 256 bits make 42 characters with 4 bits left over. held stays
    // below 14 and only its low bits are read, so bits overflowing uint32_t does no harm.
    for (unsigned char b : bytes) {
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            out += kAlphabet[(bits >> held) & 63];
        }
    }
    // The 4 leftover bits are padded with two zero bits into the 43rd character.
    if (held > 0)
        out += kAlphabet[(bits << (6 - held)) & 63];
    // The raw bytes are wiped; the returned string still holds the token.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

bool token_matches(std::string_view given, std::string_view token)
{
    // Digests of both: equal lengths, so neither the length nor the first
    // differing byte shows in the time taken.
    const auto a = sha256(given), b = sha256(token);
    // An empty stored token never matches, not even an empty given one.
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0 && !token.empty();
}

bool load_or_create_token(const std::string &path, TokenFile *out, std::string *error)
{
    if (path.empty()) {
        *error = "--token-file needs a file name";
        return false;
    }
    // With O_NOFOLLOW, a symbolic link at path fails to open instead of being followed; only
    // ENOENT leads to creating the file, and any other error is reported below.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        std::error_code ec;
        // Only a folder that did not exist gets owner-only permissions, and only its deepest
        // level; folders that existed, or parents made on the way, keep theirs.
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (!ec)
                std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
            if (ec) {
                *error = "cannot make the folder of the token file " + path + ": " + ec.message();
                return false;
            }
        }
        const std::string token = new_token();
        if (token.empty()) {
            *error = "no random bytes for a new token";
            return false;
        }
        // O_EXCL makes creation fail rather than overwrite if the file appeared since the first
        // open.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            *error = "cannot make the token file " + path + ": " + std::strerror(errno);
            return false;
        }
        const std::string line = token + "\n";
        // A single write must take the whole line; a short write or failed close counts as failure
        // and removes the file, so the next run starts again.
        const bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
        if (close(fd) != 0 || !written) {
            *error = "cannot write the token file " + path;
            (void)unlink(path.c_str());
            return false;
        }
        out->token = token;
        out->created = true;
        return true;
    }
    if (fd < 0) {
        *error = "cannot read the token file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *error = "the token file " + path + " is not a regular file";
        return false;
    }
    // Any group or other bit refuses the file, even mere read by the group; only the owner's bits
    // may be set.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        close(fd);
        *error = "the token file " + path + " may be read or written by others; make it the owner's alone "
                 "(chmod 600) or remove it to get a new token";
        return false;
    }
    // Room for 512 characters plus "\r\n". A 520-character line stops the read at 514 bytes, has
    // no line end to cut, and is refused as longer than 512.
    char buffer[kLongestToken + 2];
    size_t size = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += size_t(n);
        if (size == sizeof buffer)
            break;
    }
    close(fd);
    std::string token(buffer, size);
    OPENSSL_cleanse(buffer, sizeof buffer);
    // Only the first line counts, cut at CR or LF, so both "\n" and "\r\n" endings work.
    const size_t end = token.find_first_of("\r\n");
    if (end != std::string::npos)
        token.erase(end);
    if (!usable_token(token)) {
        *error = "the token file " + path + " does not hold a token (one line of 16 to 512 printable "
                 "characters without spaces)";
        return false;
    }
    out->token = std::move(token);
    out->created = false;
    return true;
}

}  // namespace remote
