// A test clock, a recording environment and encoders that build receiver frames and turn
// bytes into the pulse train a capture pin would see.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include "core/hal/UARTDriver.h"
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

// A serial port that keeps what is written and hands out what a test queued; its last byte
// arrived at the test clock's now.
struct FakeUart : ZV_HAL::UARTDriver {
    std::vector<uint8_t> rx;
    std::vector<uint8_t> tx;
    std::vector<uint32_t> begins;  // bauds it was opened at
    std::vector<uint8_t> parities;
    std::vector<uint16_t> options_at_begin;
    uint32_t baud = 0;
    uint8_t parity = 0;
    bool initialised = false;
    bool is_initialized() override { return initialised; }
    bool tx_pending() override { return false; }
    uint32_t txspace() override { return 256; }
    void uart_info(ExpandingString &) override {}
    uint64_t receive_time_constraint_us(uint16_t) override { return now_us; }
    uint32_t get_baud_rate() const override { return baud; }
    void configure_parity(uint8_t v) override { parity = v; }
    bool set_options(uint16_t options) override
    {
        _last_options = options;
        return true;
    }

protected:
    void _begin(uint32_t b, uint16_t, uint16_t) override
    {
        if (b != 0) {
            baud = b;
        }
        initialised = true;
        begins.push_back(baud);
        parities.push_back(parity);
        options_at_begin.push_back(_last_options);
    }
    size_t _write(const uint8_t *p, size_t n) override
    {
        tx.insert(tx.end(), p, p + n);
        return n;
    }
    ssize_t _read(uint8_t *buf, uint16_t n) override
    {
        const size_t k = n < rx.size() ? n : rx.size();
        for (size_t i = 0; i < k; i++) {
            buf[i] = rx[i];
        }
        rx.erase(rx.begin(), rx.begin() + long(k));
        return ssize_t(k);
    }
    void _end() override {}
    void _flush() override {}
    uint32_t _available() override { return uint32_t(rx.size()); }
    bool _discard_input() override
    {
        rx.clear();
        return true;
    }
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
