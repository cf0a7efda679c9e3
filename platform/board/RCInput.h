#pragma once

#include <stdint.h>

#include "core/hal/RCInput.h"
#include "platform/board/Semaphores.h"
#include "platform/rcin/SoftSigReaderInt.h"
#include "platform/rcin/ZV_RCProtocol.h"

namespace ChibiOS {

/*
 * The board's RC input: the rcin thread's tick feeds captured pulses to the protocol front end
 * and stores what it decodes; the main thread reads the stored copy under the semaphore.
 */
class RCInput : public ZV_HAL::RCInput, public ZV_RCProtocol_Env {
public:
    static constexpr uint8_t MAX_CHANNELS = 18;

    void init() override;
    bool new_input(void) override;
    uint8_t num_channels() override;
    uint16_t read(uint8_t ch) override;
    uint8_t read(uint16_t *periods, uint8_t len) override;
    int16_t get_rssi(void) override;
    int16_t get_rx_link_quality(void) override;
    const char *protocol() const override { return _last_protocol; }
    bool rc_bind(int dsmMode) override;
    void pulse_input_enable(bool enable) override;

    // Every 1 ms in the rcin thread.
    void _timer_tick(void);

    // The capture interrupt's entry.
    SoftSigReaderInt &sig_reader() { return _sig_reader; }

    // ZV_RCProtocol_Env
    uint32_t rc_options() override;
    uint32_t rc_protocols() override;
    void write_rcda(uint64_t time_us, uint32_t timestamp_us, uint8_t protocol, uint8_t len,
                    const uint32_t words[10]) override;
    void set_vtx(int8_t band, uint8_t channel, uint16_t power_mw, bool pitmode) override;

private:
    enum Source : uint8_t { SOURCE_NONE = 0, SOURCE_PULSES = 2, SOURCE_BYTES = 3 };

    bool _init = false;
    bool _pulse_input_enabled = false;
    uint16_t _rc_values[MAX_CHANNELS] = {};
    uint8_t _num_channels = 0;
    int16_t _rssi = -1;
    int16_t _rx_link_quality = -1;
    uint64_t _last_receive_us = 0;
    uint64_t _last_read_us = 0;
    const char *_last_protocol = nullptr;
    uint8_t _last_source = SOURCE_NONE;
    const char *_reported_protocol = nullptr;
    uint8_t _reported_source = SOURCE_NONE;
    Semaphore _sem;
    SoftSigReaderInt _sig_reader;
};

} // namespace ChibiOS
