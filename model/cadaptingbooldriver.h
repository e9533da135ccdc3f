#pragma once

#include <QObject>

// A boolean value in the form the switches of the component library bind to.
// Subclasses say where the value lives; a write from QML always notifies, so
// a switch that asked for a value the owner refused shows the real one again.
class cAdaptingBoolDriver : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool value READ value WRITE setValue NOTIFY valueChanged)

public:
    explicit cAdaptingBoolDriver(QObject *parent = nullptr);

    bool value() const { return readValue(); }
    void setValue(bool value);

    virtual bool readValue() const = 0;
    virtual void storeValue(bool value) = 0;

signals:
    void valueChanged();
};
