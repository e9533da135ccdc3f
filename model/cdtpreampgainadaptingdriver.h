#pragma once

#include "model/cadaptingccdriver.h"

class cDTPreamp;

// The gain of one preamp in network units. Its range follows the preamp's
// current type: 0x8500..0xBC00 for type 80, 0x6C00..0xBC00 for the others.
class cDTPreampGainAdaptingDriver : public cAdaptingCCDriver
{
    Q_OBJECT

public:
    explicit cDTPreampGainAdaptingDriver(cDTPreamp *preamp);

    // The preamp's gain as the rack holds it, even outside the range: the
    // controls show such a value as it is, marked, rather than a made-up one.
    int readValue() const override;
    // A value outside the range is not taken: nothing is sent for it.
    void storeValue(int value) override;
    int readMin() const override;

private:
    cDTPreamp *m_preamp;
};
