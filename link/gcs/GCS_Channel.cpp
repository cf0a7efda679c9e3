// The channel output the MAVLink codec calls for every packet, and the per-channel tables.
#include <stdarg.h>

#include "link/gcs/GCS.h"

// Sends each MAVLink packet to its channel's serial port as a unit. The codec calls
// comm_send_lock, comm_send_buffer for the pieces, then comm_send_unlock, holding the channel's
// lock throughout. A packet that does not fit is marked at the lock step, so its pieces are
// dropped rather than sent truncated.
mavlink_system_t mavlink_system = {7, 1};

ZV_HAL::UARTDriver *mavlink_comm_port[MAVLINK_COMM_NUM_BUFFERS];

namespace {

HAL_Semaphore chan_locks[MAVLINK_COMM_NUM_BUFFERS];
// The packet being written on the channel is to be dropped whole.
bool chan_discard[MAVLINK_COMM_NUM_BUFFERS];
bool alternative_active[MAVLINK_COMM_NUM_BUFFERS];

bool valid_chan(mavlink_channel_t chan)
{
    // The cast turns a negative channel into a huge number, so one comparison rejects both ends of
    // the range.
    return unsigned(chan) < MAVLINK_COMM_NUM_BUFFERS;
}

ZV_HAL::UARTDriver *comm_port(mavlink_channel_t chan)
{
    return __atomic_load_n(&mavlink_comm_port[chan], __ATOMIC_ACQUIRE);
}

} // namespace

ZV_HAL::Semaphore &comm_chan_lock(mavlink_channel_t chan)
{
    return chan_locks[valid_chan(chan) ? chan : 0];
}

void gcs_out_of_space_to_send(mavlink_channel_t chan)
{
    GCS *g = GCS::get_singleton();
    if (g == nullptr) {
        return;
    }
    GCS_MAVLINK *link = g->chan(chan);
    if (link != nullptr) {
        link->out_of_space_to_send();
    }
}

void gcs_set_alternative_protocol_active(mavlink_channel_t chan, bool active)
{
    if (valid_chan(chan)) {
        alternative_active[chan] = active;
    }
}

uint16_t comm_get_txspace(mavlink_channel_t chan)
{
    GCS *g = GCS::get_singleton();
    if (g == nullptr || !valid_chan(chan)) {
        return 0;
    }
    const GCS_MAVLINK *link = g->chan(chan);
    return link == nullptr ? 0 : link->txspace();
}

void comm_send_lock(mavlink_channel_t chan, uint16_t size)
{
    if (!valid_chan(chan)) {
        return;
    }
    chan_locks[chan].take_blocking();
    // With 40 bytes free and a size of 50, the packet is dropped. The lock stays held even then,
    // so comm_send_unlock must still follow.
    if (comm_get_txspace(chan) < size) {
        chan_discard[chan] = true;
        gcs_out_of_space_to_send(chan);
    }
}

void comm_send_buffer(mavlink_channel_t chan, const uint8_t *buf, uint16_t len)
{
    if (!valid_chan(chan) || chan_discard[chan] || alternative_active[chan]) {
        return;
    }
    ZV_HAL::UARTDriver *port = comm_port(chan);
    if (port != nullptr) {
        port->write(buf, len);
    }
}

void comm_send_unlock(mavlink_channel_t chan)
{
    if (!valid_chan(chan)) {
        return;
    }
    // Cleared before the lock is released; afterwards another sender could already have marked its
    // own packet.
    chan_discard[chan] = false;
    chan_locks[chan].give();
}

// Until a GCS object exists, text goes to the console, if there is one, with a newline added.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    GCS *g = GCS::get_singleton();
    if (g != nullptr) {
        g->send_textv(MAV_SEVERITY(severity), fmt, ap);
    } else if (hal.console != nullptr) {
        hal.console->vprintf(fmt, ap);
        hal.console->printf("\n");
    }
    va_end(ap);
}
