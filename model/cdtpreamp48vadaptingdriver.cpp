/*
 * Binds the +48 V switch to one preamp: it reads is48vOn and writes through setIs48vOn, which
 * sends only on a change.
 */
#include "model/cdtpreamp48vadaptingdriver.h"

#include "model/cdtpreamp.h"

cDTPreamp48vAdaptingDriver::cDTPreamp48vAdaptingDriver(cDTPreamp *preamp)
    : cAdaptingBoolDriver(preamp), m_preamp(preamp)
{
}

bool cDTPreamp48vAdaptingDriver::readValue() const
{
    return m_preamp->is48vOn();
}

void cDTPreamp48vAdaptingDriver::storeValue(bool value)
{
    m_preamp->setIs48vOn(value);
}
