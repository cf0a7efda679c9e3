// The codec's hooks for test programs without the firmware's links: nothing is sent on a
// channel (the world's devices pack through their own status and never use these).
#include "lib/mavlink/mavlink_comm.h"

mavlink_system_t mavlink_system = {250, 1};

void comm_send_lock(mavlink_channel_t, uint16_t) {}
void comm_send_buffer(mavlink_channel_t, const uint8_t *, uint16_t) {}
void comm_send_unlock(mavlink_channel_t) {}
uint16_t comm_get_txspace(mavlink_channel_t)
{
    return 0;
}
