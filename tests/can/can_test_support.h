// Lock-step runs with the chip powered up, the board's CAN interface and simulated nodes on
// the bus.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/mcu/sim/can_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/board/board_test_support.h"

namespace can_test {

inline void power_up()
{
    std::string error;
    ASSERT_TRUE(mcu::sim::init("", error)) << error;
    mcu::sim::can_set_bus_bitrate(1000000);
    mcu::sim::can_set_bus_fault(false);
}

inline mcu::sim::CanWireFrame ext_frame(uint32_t id, uint8_t len, uint8_t fill = 0xA0)
{
    mcu::sim::CanWireFrame f;
    f.id = id;
    f.extended = true;
    f.dlc = len;
    for (uint8_t i = 0; i < len; i++) {
        f.data[i] = uint8_t(fill + i);
    }
    return f;
}

inline ZV_HAL::CANFrame hal_frame(uint32_t id, uint8_t len, bool extended = true)
{
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return ZV_HAL::CANFrame(id | (extended ? ZV_HAL::CANFrame::FlagEFF : 0), data, len);
}

} // namespace can_test
