#pragma once

#include <stdint.h>

#include "core/common/ByteBuffer.h"

namespace ChibiOS {

/*
 * Captured pulses of the RC input pin: the capture interrupt pushes the two 16-bit capture
 * values of each pulse, the rcin thread reads them as widths.
 */
class SoftSigReaderInt {
public:
    static constexpr uint32_t BUFFER_BYTES = 516;

    SoftSigReaderInt() : _buf(BUFFER_BYTES) {}

    // Starts the board's capture timer on the RC input pad; false when it cannot run.
    bool attach_capture_timer();
    void disable();

    // The capture interrupt. An over-capture pushes a zero pulse as a marker.
    void capture(uint16_t first, uint16_t second, bool overcapture);

    // Widths in us of the two halves of the next pulse; (0, 0) after a lost capture.
    bool read(uint32_t &widths0, uint32_t &widths1);

private:
    static void capture_isr(void *arg, uint16_t falling, uint16_t rising, bool overcapture);

    ByteBuffer _buf;
    uint16_t _last_value = 0;
    bool _have_last = false;
    bool _attached = false;
};

} // namespace ChibiOS
