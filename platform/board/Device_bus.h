/*
 * What all devices on one bus share: the bus semaphore, the bus thread that runs the
 * devices' periodic callbacks, the DMA bounce buffers and the bus's shared DMA streams.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/Device.h"
#include "core/hal/Scheduler.h"
#include "platform/board/Semaphores.h"
#include "platform/board/bouncebuffer.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/kernel.h"

namespace ChibiOS {

class DeviceBus {
public:
    static constexpr uint32_t THREAD_STACK = 1520;
    static constexpr uint32_t MIN_SLEEP_US = 100;
    static constexpr uint32_t MAX_SLEEP_US = 50000;
    static constexpr uint32_t BOUNCE_START_BYTES = 10;
    // Largest exchange that goes through the bus's scratch buffer (a send and a receive
    // part in separate buffers, or a full-duplex exchange).
    static constexpr uint32_t SCRATCH_MAX_BYTES = 1024;

    // thread_class is PRIORITY_SPI or PRIORITY_I2C.
    DeviceBus(ZV_HAL::Scheduler::priority_base thread_class, uint8_t dma_stream1, uint8_t dma_stream2,
              Shared_DMA::dma_allocate_fn_t allocate, Shared_DMA::dma_deallocate_fn_t deallocate);

    // The handle is the callback's node, or null when it could not be allocated.
    ZV_HAL::Device::PeriodicHandle register_periodic_callback(uint32_t period_usec, ZV_HAL::Device::PeriodicCb cb,
                                                              ZV_HAL::Device *hal_device);
    // Only from the bus thread itself.
    bool adjust_timer(ZV_HAL::Device::PeriodicHandle h, uint32_t period_usec);

    // Prepares the bounce buffers for a transfer; false fails the transfer.
    bool bouncebuffer_setup(const uint8_t *&buf_tx, uint32_t tx_len, uint8_t *&buf_rx, uint32_t rx_len);
    void bouncebuffer_finish(const uint8_t *buf_tx, uint8_t *buf_rx, uint32_t rx_len);

    // A DMA-capable buffer of at least n bytes for the caller, who holds the bus semaphore;
    // null above SCRATCH_MAX_BYTES or when it cannot be had.
    uint8_t *scratch(uint32_t n);

    Semaphore semaphore;
    Shared_DMA dma_handle;

    bool thread_started() const { return _thread_started; }
    zk::Thread *thread_ctx() const { return _thread_ctx; }
    const char *thread_name() const { return _thread_name; }

private:
    struct callback_info {
        callback_info *next;
        ZV_HAL::Device::PeriodicCb cb;
        uint32_t period_usec;
        uint64_t next_usec;
    };

    void bus_thread();
    // Due callbacks of one pass; returns the time until the next is due.
    uint32_t run_due_callbacks();

    const ZV_HAL::Scheduler::priority_base _thread_class;
    bool _thread_started = false;
    zk::Thread *_thread_ctx = nullptr;
    ZV_HAL::Device *_hal_device = nullptr;
    char _thread_name[8] = {};
    callback_info *_callbacks = nullptr;

    bouncebuffer_t *_bounce_buffer_tx = nullptr;
    bouncebuffer_t *_bounce_buffer_rx = nullptr;
    uint8_t *_scratch = nullptr;
    uint32_t _scratch_size = 0;
};

} // namespace ChibiOS
