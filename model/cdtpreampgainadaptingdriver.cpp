/*
 * Binds the gain control to one preamp in network units: the top is kDTGainMax, the bottom follows
 * the preamp's current type, and storeValue drops any out-of-range value before setGain can send
 * it.
 */
#include "model/cdtpreampgainadaptingdriver.h"

#include "model/cdtpreamp.h"
#include "model/dttypes.h"

cDTPreampGainAdaptingDriver::cDTPreampGainAdaptingDriver(cDTPreamp *preamp)
    : cAdaptingCCDriver(int(kDTGainMax), false, preamp), m_preamp(preamp)
{
}

int cDTPreampGainAdaptingDriver::readValue() const
{
    return int(m_preamp->gain());
}

void cDTPreampGainAdaptingDriver::storeValue(int value)
{
    if (value < readMin() || value > max())
        return;
    m_preamp->setGain(uint(value));
}

int cDTPreampGainAdaptingDriver::readMin() const
{
    return int(dtGainMinForType(m_preamp->state().type));
}
