/*
 * Turns timer captures of the RC input pin into pulse widths. The interrupt queues pairs of 16-bit
 * timer values, and read takes them out in order and subtracts neighbouring values.
 */
#include "platform/rcin/SoftSigReaderInt.h"

#include "platform/board/hwdef.h"
#include "platform/mcu/capture.h"
#include "platform/mcu/gpio.h"

namespace ChibiOS {

bool SoftSigReaderInt::attach_capture_timer()
{
    _buf.clear();
    _have_last = false;
    mcu::gpio::set_mode(hwdef::RCIN_PAD, mcu::gpio::alternate(hwdef::RCIN_ALTERNATE));
    mcu::capture::Config config;
    // At 1 MHz one tick is one microsecond, so differences need no scaling.
    config.counter_hz = 1000000;
    config.filter = hwdef::RCIN_INPUT_FILTER;
    _attached = mcu::capture::start(hwdef::RCIN_TIMER, hwdef::RCIN_CHANNEL, config, capture_isr, this);
    return _attached;
}

void SoftSigReaderInt::disable()
{
    if (_attached) {
        // Capture stops before the buffer is cleared, so no late interrupt refills it.
        mcu::capture::stop(hwdef::RCIN_TIMER, hwdef::RCIN_CHANNEL);
        _attached = false;
    }
    _buf.clear();
    _have_last = false;
}

void SoftSigReaderInt::capture_isr(void *arg, uint16_t falling, uint16_t rising, bool overcapture)
{
    // The falling edge ends a high run: the first value is the end of the high half.
    static_cast<SoftSigReaderInt *>(arg)->capture(falling, rising, overcapture);
}

void SoftSigReaderInt::capture(uint16_t first, uint16_t second, bool overcapture)
{
    // A pair is stored whole or not at all, since a partial one would misalign those after it.
    if (_buf.space() < 4) {
        return;
    }
    uint16_t pulse[2] = {first, second};
    if (overcapture) {
        pulse[0] = 0;
        pulse[1] = 0;
    }
    _buf.write(reinterpret_cast<const uint8_t *>(pulse), sizeof(pulse));
}

bool SoftSigReaderInt::read(uint32_t &widths0, uint32_t &widths1)
{
    // Two pairs must be waiting although one is taken, so the newest pulse stays queued until
    // another follows.
    if (_buf.available() < 8) {
        return false;
    }
    uint16_t pulse[2];
    if (_buf.read(reinterpret_cast<uint8_t *>(pulse), sizeof(pulse)) != sizeof(pulse)) {
        return false;
    }
    if (pulse[0] == 0 && pulse[1] == 0) {
        // The marker of a lost capture: not a time base for the next pulse.
        widths0 = 0;
        widths1 = 0;
        _have_last = false;
        return true;
    }
    // The 16-bit cast absorbs timer wrap: from 65500 to 100 is 136 us. Without a previous edge the
    // width is 0.
    widths0 = _have_last ? uint16_t(pulse[0] - _last_value) : 0;
    widths1 = uint16_t(pulse[1] - pulse[0]);
    _last_value = pulse[1];
    _have_last = true;
    return true;
}

} // namespace ChibiOS
