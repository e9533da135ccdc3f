/*
 * Keeps the fixed max and zeroAtMin; each QML write goes to the subclass's store, then always
 * notifies.
 */
#include "model/cadaptingccdriver.h"

cAdaptingCCDriver::cAdaptingCCDriver(int max, bool zeroAtMin, QObject *parent)
    : QObject(parent), m_max(max), m_zeroAtMin(zeroAtMin)
{
}

void cAdaptingCCDriver::setNetworkValue(int value)
{
    storeValue(value);
    emit networkValueChanged();
}
