// The Domain Manager keys the user trusts, for managers no CA vouches for:
// one "ADDRESS KEY" line per manager address (HOST:PORT) in the user's
// config folder, shared by every front end. Read and written whole; a write
// goes through a temporary file and a rename so a reader never sees half.
#pragma once

#include <string>

namespace ddm_trust {

// $XDG_CONFIG_HOME/Korvel/ddm-trusted-keys (~/.config when unset); "" when
// neither is known.
std::string store_path();
// The key trusted for address, "" when none.
std::string lookup(const std::string &address);
// Trusts key for address (replacing an older key). False when the store
// could not be written.
bool remember(const std::string &address, const std::string &key);
// Whether text has the form of a key: "sha256//" and 44 Base64 characters.
bool is_key(const std::string &text);

} // namespace ddm_trust
