/*
 * Adds the two widths of a pulse and takes the total as a channel or a frame gap; a gap publishes
 * what was gathered if it has at least five channels.
 */
#include "platform/rcin/ZV_RCProtocol_PPMSum.h"

void ZV_RCProtocol_PPMSum::process_pulse(uint32_t width_s0, uint32_t width_s1)
{
    const uint32_t width = width_s0 + width_s1;
    if (width == 0) {
        // The capture overran: what follows cannot be placed in a frame.
        _channel_counter = -1;
        return;
    }
    if (width >= FRAME_GAP_US) {
        if (_channel_counter >= MIN_CHANNELS) {
            add_input(uint8_t(_channel_counter), _pulses, false);
        }
        _channel_counter = 0;
        return;
    }
    if (_channel_counter < 0) {
        return;
    }
    if (width >= MIN_WIDTH_US && width <= MAX_WIDTH_US) {
        _pulses[_channel_counter++] = uint16_t(width);
    }
    if (_channel_counter >= MAX_RCIN_CHANNELS) {
        add_input(uint8_t(_channel_counter), _pulses, false);
        // Waiting for a gap again keeps this frame from being published twice.
        _channel_counter = -1;
    }
}
