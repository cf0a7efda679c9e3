#pragma once

#include "platform/notify/SerialLED.h"

// ProfiLED strings on the outputs of servo functions 129..131, clocked by function 132.
class ProfiLED : public SerialLED {
protected:
    uint16_t init_ports() override;
};
