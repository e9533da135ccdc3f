// What a rack's preamps are and what a command would make of them: the
// wanted state beside the reported one, its check against the preamp's type
// and the one-line texts that tell people about it. Shared by ostrand-ctl and
// the window's presets, so both say the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace core {

// One preamp as its rack reports it.
struct PreampInfo {
    uint32_t type = 0;
    uint16_t gain = 0;
    bool pad = false;
    bool phantom = false;
    std::string name;
};

// One preamp's way from the rack's state to a wanted one.
struct Change {
    int index;           // 0-based
    PreampInfo from, to;
    bool state = false;  // settings differ
    bool name = false;   // channel name differs
};

bool same_settings(const PreampInfo &a, const PreampInfo &b);
// "gain +20.0 dB, pad off, +48 V on" (the pad only where the type has one).
std::string settings_text(const PreampInfo &p);
// "preamp 3: gain +30.0 -> +20.0 dB, +48 V off -> on, name "a" -> "b"".
std::string change_text(const Change &c);
// A wanted state checked against the preamp's type; empty when fine.
std::string check_state(int index, const PreampInfo &to);

}  // namespace core
