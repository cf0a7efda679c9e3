#pragma once

#include <stdint.h>

#include "core/can/ZV_PiccoloCAN_Device.h"

class CanEscTelem;

// A PiccoloCAN ESC: its pending command and the status it reported.
class ZV_PiccoloCAN_ESC : public ZV_PiccoloCAN_Device {
public:
    bool handle_can_frame(const piccolo::Packet &frame) override;
    // Neither inhibit bit of the last status A set.
    bool is_enabled() const override;

    void set_telemetry(CanEscTelem *telem, uint8_t index)
    {
        _telem = telem;
        _index = index;
    }

    uint16_t command = 0;
    bool new_command = false;

    piccolo::EscStatusA status_a = {};
    piccolo::EscStatusB status_b = {};
    piccolo::EscStatusC status_c = {};
    piccolo::RawPacket warnings_errors = {};
    piccolo::RawPacket firmware = {};
    piccolo::RawPacket address = {};
    piccolo::RawPacket settings = {};

private:
    void report_temperatures();

    CanEscTelem *_telem = nullptr;
    uint8_t _index = 0;
};
