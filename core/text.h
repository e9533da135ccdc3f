// Names in the front ends are UTF-8, as people type them and as JSON holds
// them; the engine and the racks hold names as 8-bit Latin-1 texts. These
// two convert at that boundary and nowhere else.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

// Every byte is one character (U+0000..U+00FF).
std::string latin1_to_utf8(std::string_view latin1);

// The Latin-1 bytes of a UTF-8 text; nullopt when the text is not valid
// UTF-8, holds a character above U+00FF, or holds U+0000 (a zero-terminated
// name could not carry it).
std::optional<std::string> utf8_to_latin1(std::string_view utf8);

// Why utf8_to_latin1 refused `utf8`, as the end of a sentence about `what`
// ("LABEL \"€uro\" has a character outside Latin-1"); empty when it would not.
std::string latin1_refusal(const std::string &what, std::string_view utf8);

// `utf8` as text output shows it: control characters (C0, DEL and C1, that
// is U+0000..U+001F, U+007F..U+009F) as \xHH with two lower-case hex digits,
// so that a name from the network can not drive the user's terminal.
// Everything else, backslashes and bytes that are not UTF-8 included, is
// kept.
std::string shown(std::string_view utf8);

}  // namespace core
