// Lock-step kernel runs on a freshly powered chip for the bus, pin and converter tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/board/support/main_thread.h"

namespace bus_test {

// Status texts sent since the fixture started, as "severity:text".
std::vector<std::string> &status_texts();

// Runs body as the board's main thread; the run ends when it returns (or after duration_us).
inline int run(std::function<void()> body, uint64_t duration_us = 0)
{
    return board_main::run(body, 32 * 1024, duration_us);
}

// A thread running fn, which must outlive it.
inline zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return board_main::spawn(name, fn, prio, 16 * 1024);
}

inline uint64_t now_us()
{
    return zk::now_us64();
}

inline uint32_t internal_errors()
{
    return ZV::internalerror().errors();
}

inline uint32_t internal_error_count()
{
    return ZV::internalerror().count();
}

inline bool has_error(ZV_InternalError::error_t kind)
{
    return (internal_errors() & uint32_t(kind)) != 0;
}

// Every test starts on a chip just powered up, with no stream owned.
class BoardFixture : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        ChibiOS::Shared_DMA::init();
        status_texts().clear();
        hal.util->set_soft_armed(false);
    }
};

// The scheduler counts expected delays only once the system is up; once per process.
void mark_system_initialized();

} // namespace bus_test
