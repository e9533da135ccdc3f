// A password as ostrand-ctl holds it: read from the first line of a file or
// typed at a terminal without echo, kept in one fixed buffer (no copies left
// behind by string growth or stdio buffers) and wiped when done with.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace ctl {

class Secret {
public:
    // The engine takes at most 127 bytes; a longer password is refused
    // rather than cut.
    static constexpr size_t kCapacity = 128;

    Secret() = default;
    ~Secret() { wipe(); }
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;

    const char *c_str() const { return m_text; }
    size_t size() const { return m_size; }
    void wipe();

    // The first line of the file ("-": standard input) without its line end
    // ("\n" or "\r\n"). Refused: a missing or unreadable file, an empty
    // first line, a NUL byte, more than kCapacity - 1 bytes. The error names
    // the file, never its content.
    bool read_file(const std::string &path, std::string *error);
    // The first line read from fd, as above; what_for names it in errors.
    bool read_line(int fd, const std::string &what_for, std::string *error);
    // Asks on the terminal of fd (prompt written to `to`) with echo off; echo
    // comes back even when the read is interrupted.
    bool prompt(int fd, const std::string &prompt, std::FILE *to, std::string *error);

private:
    char m_text[kCapacity] = {};
    size_t m_size = 0;
};

}  // namespace ctl
