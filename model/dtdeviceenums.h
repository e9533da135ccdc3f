#pragma once

#include <QObject>

// Carries the rack model enumeration into QML; QML compares
// cDTDevice.deviceType with DTDeviceEnums.KorvelAster and its siblings.
class DTDeviceEnums : public QObject
{
    Q_OBJECT

public:
    enum eDeviceType {
        KorvelAster = 0,
        KorvelBirch = 1,
        KorvelCedar = 2,
        Unknown = 3,
    };
    Q_ENUM(eDeviceType)

    explicit DTDeviceEnums(QObject *parent = nullptr) : QObject(parent) {}
};
