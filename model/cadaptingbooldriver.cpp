/*
 * Passes each QML write to the subclass's store, then always notifies.
 */
#include "model/cadaptingbooldriver.h"

cAdaptingBoolDriver::cAdaptingBoolDriver(QObject *parent) : QObject(parent) {}

void cAdaptingBoolDriver::setValue(bool value)
{
    storeValue(value);
    emit valueChanged();
}
