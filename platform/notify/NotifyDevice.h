#pragma once

#include <stdint.h>

#include "lib/mavlink/mavlink_types.h"

class ZV_Notify;

// Base of every notification output; the hub owns the instances and runs them at 50 Hz.
class NotifyDevice {
public:
    NotifyDevice() {}
    NotifyDevice(const NotifyDevice &) = delete;
    NotifyDevice &operator=(const NotifyDevice &) = delete;
    virtual ~NotifyDevice() {}

    // False when the output is absent or disabled; the hub then deletes the device.
    virtual bool init() = 0;
    virtual void update() = 0;
    virtual void handle_led_control(const mavlink_message_t &msg) {}
    virtual void play_tune(const char *tune) {}
    virtual void rgb_control(uint8_t r, uint8_t g, uint8_t b, uint8_t rate_hz) {}
    virtual void rgb_set_id(uint8_t r, uint8_t g, uint8_t b, uint8_t id) {}

    // Set at registration, before init; devices read the NTF_ parameters through it.
    ZV_Notify *pNotify = nullptr;
};
