/*
 * Turns servo output widths into 25-byte SBUS frames and writes them to a serial port. Each call
 * of update checks the time since the last frame, collects 16 widths and passes them to
 * format_frame, which scales each through sbus_value. The first update runs init, so no separate
 * start call is needed.
 */
#include "core/servo/ZV_SBusOut.h"

#include <string.h>

#include "core/frame/ZV_SerialManager.h"
#include "core/servo/SRV_Channels.h"

namespace {

constexpr uint8_t FRAME_START = 0x0F;
constexpr uint16_t PWM_FLOOR = 875;
constexpr uint16_t VALUE_LIMIT = 2046;
constexpr uint16_t VALUE_OVER = 2047;
constexpr uint32_t INTERVAL_MARGIN_US = 500;

} // namespace

const ZV_Param::GroupInfo ZV_SBusOut::var_info[] = {
    ZV_GROUPINFO("RATE", 1, ZV_SBusOut, _rate, 50),
    ZV_GROUPEND,
};

ZV_SBusOut::ZV_SBusOut()
{
    ZV_Param::setup_object_defaults(this, var_info);
}

uint32_t ZV_SBusOut::frame_interval_us(int16_t rate_hz)
{
    // A rate of 0 or below has no interval: the default stands in.
    const uint32_t rate = rate_hz > 0 ? uint32_t(rate_hz) : uint32_t(DEFAULT_RATE_HZ);
    // 50 Hz gives 20000 - 500 = 19500 us. 300 Hz gives 3333 - 500 = 2833, which is raised to 3700.
    // The comparison below keeps the unsigned subtraction from wrapping at very high rates.
    const uint32_t period = 1000000u / rate;
    const uint32_t interval = period > INTERVAL_MARGIN_US ? period - INTERVAL_MARGIN_US : 0;
    return interval < MIN_INTERVAL_US ? MIN_INTERVAL_US : interval;
}

uint16_t ZV_SBusOut::sbus_value(uint16_t pwm)
{
    // Widths below 875, including 0, end up as 1.
    const uint32_t p = pwm > PWM_FLOOR ? pwm : PWM_FLOOR;
    // 1500 gives 625 * 1600 / 1000 + 1 = 1001. From 2154 up the result is held at 2047, the
    // largest number 11 bits can carry.
    const uint32_t v = (p - PWM_FLOOR) * 1600u / 1000u + 1u;
    return v > VALUE_LIMIT ? VALUE_OVER : uint16_t(v);
}

void ZV_SBusOut::format_frame(const uint16_t pwm[NUM_CHANNELS], uint8_t frame[FRAME_BYTES])
{
    memset(frame, 0, FRAME_BYTES);
    frame[0] = FRAME_START;
    uint32_t bit = 0;
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        const uint16_t v = sbus_value(pwm[i]);
        for (uint8_t b = 0; b < 11; b++, bit++) {
            if ((v & (1u << b)) != 0) {
                // Values are packed lowest bit first with no gaps: channel 1 starts at bit 11,
                // which is bit 3 of byte 2. The 176 bits fill bytes 1 to 22, and the last two
                // bytes stay zero from the memset.
                frame[1 + bit / 8] |= uint8_t(1u << (bit % 8));
            }
        }
    }
}

void ZV_SBusOut::init()
{
    // Set even when no port is found, so update does not repeat the search. The rate is also read
    // just here, so a later change of it leaves the spacing alone.
    _initialised = true;
    _interval_us = frame_interval_us(_rate.get());
    ZV_SerialManager *serial = ZV_SerialManager::get_singleton();
    if (_port == nullptr && serial != nullptr) {
        _port = serial->find_serial(ZV_SerialManager::SerialProtocol_Sbus1, 0);
    }
}

void ZV_SBusOut::update()
{
    if (!_initialised) {
        init();
    }
    if (_port == nullptr) {
        return;
    }
    const uint32_t now = ZV_HAL::micros();
    // Unsigned subtraction keeps the elapsed time right when the microsecond counter wraps.
    if (now - _last_frame_us <= _interval_us) {
        return;
    }
    _last_frame_us = now;
    uint16_t pwm[NUM_CHANNELS];
    for (uint8_t i = 0; i < NUM_CHANNELS; i++) {
        const SRV_Channel *c = SRV_Channels::srv_channel(i);
        pwm[i] = c != nullptr ? c->get_output_pwm() : 0;
    }
    uint8_t frame[FRAME_BYTES];
    format_frame(pwm, frame);
    _port->write(frame, FRAME_BYTES);
}
