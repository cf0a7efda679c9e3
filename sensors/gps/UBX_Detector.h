#pragma once

#include <stdint.h>

/*
 * Recognises a u-blox receiver on a port from its first complete, valid UBX frame: sync
 * bytes 0xB5 0x62, class, id, length (at most the driver's buffer), payload and the 8-bit
 * Fletcher checksum. Any message counts.
 */
class UBX_Detector {
public:
    static constexpr uint8_t PREAMBLE1 = 0xB5;
    static constexpr uint8_t PREAMBLE2 = 0x62;
    static constexpr uint16_t MAX_PAYLOAD = 1040;

    // True when this byte ends a valid frame.
    bool detect(uint8_t data);
    void reset() { _step = 0; }

private:
    uint8_t _step = 0;
    uint8_t _ck_a = 0;
    uint8_t _ck_b = 0;
    uint16_t _length = 0;
    uint16_t _counter = 0;
};
