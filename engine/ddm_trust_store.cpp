/*
 * Keeps one trusted key per Domain Manager address in a plain text file under the user's config
 * folder. lookup reads the whole file on each call and returns the key stored for an address.
 * remember reads the file, replaces or appends the entry, and writes every line to a temporary
 * file that a rename puts in place. Both drop lines whose key fails is_key.
 */
#include "engine/ddm_trust_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ddm_trust {

namespace {

constexpr const char *kFolder = "Korvel";
constexpr const char *kFile = "ddm-trusted-keys";

struct Entry {
    std::string address, key;
};

std::string config_home()
{
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME counts only when it is absolute; a relative or empty value falls back to
    // HOME/.config, and with neither there is no store.
    if (xdg && *xdg == '/')
        return xdg;
    const char *home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.config";
    return {};
}

std::vector<Entry> read_all(const std::string &path)
{
    std::vector<Entry> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        // A line needs an address not starting with '#' and a well-formed key, so the header and
        // bad lines are skipped; fields after the second are ignored, and a missing file gives an
        // empty list.
        if (fields >> e.address >> e.key && e.address[0] != '#' && is_key(e.key))
            entries.push_back(e);
    }
    return entries;
}

bool make_folder(const std::string &path)
{
    // Each missing level, private to the user.
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    // The last level, with no '/' after it, is made here.
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

std::string store_path()
{
    const std::string home = config_home();
    return home.empty() ? std::string() : home + "/" + kFolder + "/" + kFile;
}

bool is_key(const std::string &text)
{
    constexpr size_t kPrefix = 8, kDigest = 44;
    // 52 characters in all: "sha256//" and 44 Base64 characters, where '=' may only be the last.
    if (text.size() != kPrefix + kDigest || text.compare(0, kPrefix, "sha256//") != 0)
        return false;
    for (size_t i = kPrefix; i < text.size(); ++i) {
        const char c = text[i];
        const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '+' || c == '/' || (c == '=' && i == text.size() - 1);
        if (!base64)
            return false;
    }
    return true;
}

std::string lookup(const std::string &address)
{
    const std::string path = store_path();
    if (path.empty())
        return {};
    for (const Entry &e : read_all(path))
        if (e.address == address)
            return e.key;
    return {};
}

bool remember(const std::string &address, const std::string &key)
{
    // Whitespace in the address would split it into two fields when the file is read back.
    if (address.empty() || address.find_first_of(" \t\r\n") != std::string::npos || !is_key(key))
        return false;
    const std::string path = store_path();
    if (path.empty() || !make_folder(path.substr(0, path.rfind('/'))))
        return false;
    std::vector<Entry> entries = read_all(path);
    bool replaced = false;
    // Every entry for the address is updated, so duplicates all take the new key.
    for (Entry &e : entries)
        if (e.address == address) {
            e.key = key;
            replaced = true;
        }
    if (!replaced)
        entries.push_back({address, key});
    // The process id keeps two processes writing at once from sharing one temporary file.
    const std::string temporary = path + ".new." + std::to_string(getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        if (!out)
            return false;
        out << "# Domain Manager keys trusted by Korvel Ostrand Utility: ADDRESS KEY\n";
        for (const Entry &e : entries)
            out << e.address << ' ' << e.key << '\n';
        out.flush();
        if (!out) {
            std::remove(temporary.c_str());
            return false;
        }
    }
    (void)chmod(temporary.c_str(), 0600);
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace ddm_trust
