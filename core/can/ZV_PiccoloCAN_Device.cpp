/*
 * Presence is one timestamp compared with the clock: a 2000 ms timeout keeps a device connected
 * for 2,000,000 microseconds after mark_heard().
 */
#include "core/can/ZV_PiccoloCAN_Device.h"

#include "core/hal/ZV_HAL.h"

bool ZV_PiccoloCAN_Device::is_connected(int64_t timeout_ms) const
{
    return ZV_HAL::micros64() < _last_rx_msg_timestamp + uint64_t(timeout_ms) * 1000U;
}

void ZV_PiccoloCAN_Device::mark_heard()
{
    _last_rx_msg_timestamp = ZV_HAL::micros64();
}
