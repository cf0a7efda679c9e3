// A test clock, a recording environment and encoders that build receiver frames and turn
// bytes into the pulse train a capture pin would see.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "platform/rcin/ZV_RCProtocol.h"

namespace rcin_test {

extern uint64_t now_us;

struct TestEnv : ZV_RCProtocol_Env {
    uint32_t options = 0;
    uint32_t protocols = 1;
    int pulse_disables = 0;
    uint32_t rc_options() override { return options; }
    uint32_t rc_protocols() override { return protocols; }
    void pulse_input_enable(bool enable) override { pulse_disables += enable ? 0 : 1; }
    void write_rcda(uint64_t, uint32_t, uint8_t, uint8_t, const uint32_t[10]) override {}
    void set_vtx(int8_t, uint8_t, uint16_t, bool) override {}
};

using Pulse = std::pair<uint32_t, uint32_t>;
// The pulses of a serial line carrying bytes back to back, each burst followed by gap_us idle.
// 8E2 for SBUS framing; inverted lines swap the levels.
std::vector<Pulse> serial_pulses(const std::vector<std::vector<uint8_t>> &frames, uint32_t baud, bool even_parity,
                                 bool inverted, uint32_t gap_us);

std::vector<uint8_t> sbus_frame(const uint16_t raw[16], uint8_t flags);
std::vector<uint8_t> ibus_frame(const uint16_t ch[14]);
std::vector<uint8_t> sumd_frame(uint8_t status, const std::vector<uint16_t> &us);
std::vector<uint8_t> srxl_v1_frame(const uint16_t raw[12]);
std::vector<uint8_t> st24_frame(uint8_t type, const std::vector<uint16_t> &raw);

} // namespace rcin_test
