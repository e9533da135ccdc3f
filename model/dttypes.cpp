#include "model/dttypes.h"

#include <QtQml>

#include "model/cdoubleclickthief.h"
#include "model/dtdeviceenums.h"

void dtRegisterQmlTypes()
{
    qmlRegisterType<cDoubleClickThief>("Tamsel", 1, 0, "DoubleClickThief");
    qmlRegisterType<DTDeviceEnums>("DTDeviceEnums", 1, 0, "DTDeviceEnums");
}
