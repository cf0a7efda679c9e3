#pragma once

#include <stdint.h>

#include "platform/notify/RGBLed.h"

// Lights of the nodes on the CAN bus, set by LightsCommand through the unit's DroneCAN node.
// The node installs the sender when it starts; until then the colour goes nowhere.
class DroneCAN_RGB_LED : public RGBLed {
public:
    using Sender = bool (*)(uint8_t red5, uint8_t green6, uint8_t blue5);

    DroneCAN_RGB_LED() : RGBLed(0, 255, 204, 102) {}
    bool init() override { return true; }

    static void set_sender(Sender sender) { __atomic_store_n(&_sender, sender, __ATOMIC_RELEASE); }

protected:
    bool hw_set_rgb(uint8_t r, uint8_t g, uint8_t b) override;

private:
    static Sender _sender;
};
