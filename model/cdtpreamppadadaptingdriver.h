/*
 * Declares the pad driver, which reads and writes the pad of the one preamp it is given at
 * construction.
 */
#pragma once

#include "model/cadaptingbooldriver.h"

class cDTPreamp;

// The pad switch of one preamp.
class cDTPreampPadAdaptingDriver : public cAdaptingBoolDriver
{
    Q_OBJECT

public:
    explicit cDTPreampPadAdaptingDriver(cDTPreamp *preamp);

    bool readValue() const override;
    void storeValue(bool value) override;

private:
    cDTPreamp *m_preamp;
};
