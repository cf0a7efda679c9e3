#pragma once

#include <stdint.h>

#include "core/hal/CANIface.h"

class CANSensor;

// A protocol driver that owns the CAN interfaces the manager gives it.
class ZV_CANDriver {
public:
    virtual ~ZV_CANDriver() {}
    virtual void init(uint8_t driver_index, bool enable_filters) = 0;
    virtual bool add_interface(ZV_HAL::CANIface *can_iface) = 0;
    // A driver of the 11-bit frames on the same bus.
    virtual bool add_11bit_driver(CANSensor *sensor) { return false; }
    virtual bool write_aux_frame(ZV_HAL::CANFrame &out_frame, const uint64_t timeout_us) { return false; }
};
