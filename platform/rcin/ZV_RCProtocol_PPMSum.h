#pragma once

#include "platform/rcin/ZV_RCProtocol_Backend.h"

// PPM sum: channel pulses between frame gaps, from the pulse pin only.
class ZV_RCProtocol_PPMSum : public ZV_RCProtocol_Backend {
public:
    explicit ZV_RCProtocol_PPMSum(ZV_RCProtocol &frontend) : ZV_RCProtocol_Backend(frontend) {}
    void process_pulse(uint32_t width_s0, uint32_t width_s1) override;

private:
    static constexpr uint32_t FRAME_GAP_US = 2700;
    static constexpr uint32_t MIN_WIDTH_US = 701;
    static constexpr uint32_t MAX_WIDTH_US = 2299;
    static constexpr uint8_t MIN_CHANNELS = 5;

    int8_t _channel_counter = -1;  // -1: not synchronised
    uint16_t _pulses[MAX_RCIN_CHANNELS] = {};
};
