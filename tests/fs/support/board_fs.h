// The board's SPI bus, MMC layer and SD glue in lock-step kernel time, with the card model
// on SPI3.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/Scheduler.h"
#include "platform/board/sdcard.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sim/chips/board_wiring.h"
#include "sim/chips/sdcard/SDCard.h"

namespace fs_test {

// Runs body as the board's main thread until it returns.
void run(std::function<void()> body);
// A kernel thread running fn, which must outlive it.
zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio);
uint64_t now_us();

// A console that keeps what is printed; without a ground station the status texts come
// here too, one a line.
class CaptureConsole : public Empty::UARTDriver {
public:
    std::string text;
    uint32_t txspace() override { return 4096; }

protected:
    size_t _write(const uint8_t *buffer, size_t size) override
    {
        text.append(reinterpret_cast<const char *>(buffer), size);
        return size;
    }
};

size_t count_of(const std::string &text, const std::string &what);

// A chip just powered up, the board's SPI manager in the hardware record, and a formatted
// card of the given size in the slot.
class CardFixture : public testing::Test {
protected:
    explicit CardFixture(uint64_t card_size = 64ull * 1024 * 1024) : _card_size(card_size) {}
    void SetUp() override;
    void TearDown() override;

    zavik::chips::SDCard card;
    ChibiOS::SPIDeviceManager spi;
    CaptureConsole console;

private:
    uint64_t _card_size;
    ZV_HAL::SPIDeviceManager *_saved_spi = nullptr;
    ZV_HAL::UARTDriver *_saved_console = nullptr;
};

} // namespace fs_test
