#pragma once

#include "model/cadaptingbooldriver.h"

class cDTPreamp;

// The +48 V phantom power switch of one preamp.
class cDTPreamp48vAdaptingDriver : public cAdaptingBoolDriver
{
    Q_OBJECT

public:
    explicit cDTPreamp48vAdaptingDriver(cDTPreamp *preamp);

    bool readValue() const override;
    void storeValue(bool value) override;

private:
    cDTPreamp *m_preamp;
};
