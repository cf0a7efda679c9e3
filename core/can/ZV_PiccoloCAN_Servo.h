#pragma once

#include <stdint.h>

#include "core/can/ZV_PiccoloCAN_Device.h"

// A PiccoloCAN servo: its pending position and the status it reported.
class ZV_PiccoloCAN_Servo : public ZV_PiccoloCAN_Device {
public:
    bool handle_can_frame(const piccolo::Packet &frame) override;
    // The enabled bit of the last status A.
    bool is_enabled() const override { return status_a.enabled(); }

    int16_t command = 0;
    bool new_command = false;
    bool new_status = false;

    piccolo::ServoStatusA status_a = {};
    piccolo::ServoStatusB status_b = {};
    piccolo::RawPacket firmware = {};
    piccolo::RawPacket address = {};
    piccolo::RawPacket settings = {};
};
