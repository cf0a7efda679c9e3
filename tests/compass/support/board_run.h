#pragma once

// The board's real I2C and SPI buses in lock-step kernel time, with the chip models of the
// simulated world attached, for the drivers against the models.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/GPIO.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/I2CDevice.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/Scheduler.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/chips/board_wiring.h"
#include "tests/board/support/main_thread.h"

namespace board_run {

std::vector<std::string> &status_texts();

// Runs body as the board's main thread until it returns.
inline void run(std::function<void()> body)
{
    board_main::run(body, 64 * 1024);
}

inline uint8_t first_alt_config()
{
    return 0;
}

// A chip just powered up, with the board's bus managers in the hardware record.
class BoardFixture : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        ChibiOS::Shared_DMA::init();
        zavik::chips::pull_up_board_i2c_pads();
        ChibiOS::GPIO::set_alt_config_source(first_alt_config);
        ChibiOS::GPIO().setup_alt_config();
        status_texts().clear();
        hal.util->set_soft_armed(false);
        ZV_HAL::get_HAL_mutable().i2c_mgr = &i2c;
        ZV_HAL::get_HAL_mutable().spi = &spi;
    }
    void TearDown() override { ChibiOS::GPIO::set_alt_config_source(nullptr); }

    ChibiOS::I2CDeviceManager i2c;
    ChibiOS::SPIDeviceManager spi;
};

} // namespace board_run
