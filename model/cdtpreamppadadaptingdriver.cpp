/*
 * Binds the pad switch to one preamp: it reads isPadOn and writes through setIsPadOn, which sends
 * only when the value changes.
 */
#include "model/cdtpreamppadadaptingdriver.h"

#include "model/cdtpreamp.h"

cDTPreampPadAdaptingDriver::cDTPreampPadAdaptingDriver(cDTPreamp *preamp)
    : cAdaptingBoolDriver(preamp), m_preamp(preamp)
{
}

bool cDTPreampPadAdaptingDriver::readValue() const
{
    return m_preamp->isPadOn();
}

void cDTPreampPadAdaptingDriver::storeValue(bool value)
{
    m_preamp->setIsPadOn(value);
}
