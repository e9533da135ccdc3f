/*
 * Reads a password into Secret's fixed buffer from a file, standard input or a terminal prompt
 * with echo off. prompt and read_file both end in read_line, which takes one byte at a time up to
 * the first newline. read_line wipes the buffer on every failure, so a failed read leaves no
 * partial text. A trailing carriage return is dropped, and an empty line is refused.
 */
#include "ctl/ctl_secret.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

namespace ctl {

// explicit_bzero keeps the clearing from being removed as a dead store.
void Secret::wipe()
{
    explicit_bzero(m_text, sizeof m_text);
    m_size = 0;
}

bool Secret::read_line(int fd, const std::string &what_for, std::string *error)
{
    wipe();
    // A byte at a time: nothing past the line is taken from the file or the
    // terminal, and no buffer but ours holds the text.
    for (;;) {
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) {
            wipe();
            *error = "reading " + what_for + " was interrupted";
            return false;
        }
        if (n < 0) {
            const int e = errno;
            wipe();
            *error = "cannot read " + what_for + ": " + std::strerror(e);
            return false;
        }
        if (n == 0)
            break;
        if (c == '\n')
            break;
        if (c == '\0') {
            c = 0;
            wipe();
            *error = what_for + " holds a NUL byte in its first line";
            return false;
        }
        // One byte stays free for the terminator: with kCapacity 128, after 127 bytes m_size + 1
        // is 128, so the 128th byte is refused.
        if (m_size + 1 >= kCapacity) {
            c = 0;
            wipe();
            *error = "the password in " + what_for + " is longer than " + std::to_string(kCapacity - 1) + " bytes";
            return false;
        }
        m_text[m_size++] = c;
        c = 0;
    }
    // The buffer was zeroed by wipe at the start, so replacing the \r with 0 leaves c_str()
    // terminated.
    if (m_size > 0 && m_text[m_size - 1] == '\r')
        m_text[--m_size] = '\0';
    if (m_size == 0) {
        *error = "no password in " + what_for + " (its first line is empty)";
        return false;
    }
    return true;
}

bool Secret::read_file(const std::string &path, std::string *error)
{
    if (path == "-")
        return read_line(STDIN_FILENO, "standard input", error);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot read --password-file " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = read_line(fd, path, error);
    close(fd);
    return ok;
}

bool Secret::prompt(int fd, const std::string &prompt, std::FILE *to, std::string *error)
{
    termios before{};
    if (tcgetattr(fd, &before) != 0) {
        *error = "standard input is not a terminal to ask for the password on";
        return false;
    }
    termios quiet = before;
    // ECHONL still echoes the typed newline, so output after the prompt starts on a new line.
    quiet.c_lflag &= tcflag_t(~ECHO);
    quiet.c_lflag |= ECHONL;
    std::fputs(prompt.c_str(), to);
    std::fflush(to);
    // TCSAFLUSH discards input typed before the change, so nothing typed ahead is read as the
    // password.
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
        *error = "cannot turn the terminal's echo off for the password";
        return false;
    }
    const bool ok = read_line(fd, "the terminal", error);
    (void)tcsetattr(fd, TCSAFLUSH, &before);
    return ok;
}

}  // namespace ctl
