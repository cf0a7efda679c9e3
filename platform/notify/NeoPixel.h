#pragma once

#include "platform/notify/SerialLED.h"

// NeoPixel strings on the outputs of servo functions 120..123; NTF_LED_TYPES picks the byte
// order (bit 0x100 GRB, else bit 0x40000 RGB).
class NeoPixel : public SerialLED {
protected:
    uint16_t init_ports() override;
};
