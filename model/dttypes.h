#pragma once

// Makes the model's C++ types known to QML: "Tamsel" 1.0 DoubleClickThief and
// "DTDeviceEnums" 1.0 DTDeviceEnums. Shared by the program and the QML tests.
void dtRegisterQmlTypes();
