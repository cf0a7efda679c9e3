/*
 * Steps through a UBX frame one byte at a time and reports true when both checksum bytes match.
 * _step holds the part expected next, and the running sums _ck_a and _ck_b cover class through
 * payload.
 */
#include "sensors/gps/UBX_Detector.h"

bool UBX_Detector::detect(uint8_t data)
{
    switch (_step) {
    case 1:
        if (data == PREAMBLE2) {
            _step = 2;
            return false;
        }
        _step = 0;
        // A repeated first sync byte may start the frame.
        [[fallthrough]];
    case 0:
        if (data == PREAMBLE1) {
            _step = 1;
        }
        return false;
    case 2:  // class
        // Same as adding the first byte to two sums that start at zero.
        _ck_a = data;
        _ck_b = data;
        _step = 3;
        return false;
    case 3:  // id
    case 4:  // length, low byte
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        if (_step == 4) {
            _length = data;
        }
        _step++;
        return false;
    case 5:  // length, high byte
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        _length = uint16_t(_length | (data << 8));
        if (_length > MAX_PAYLOAD) {
            _step = 0;
            return false;
        }
        _counter = 0;
        // An empty payload goes straight to the checksum, since step 6 counts before it compares
        // and would miss a length of 0.
        _step = _length == 0 ? 7 : 6;
        return false;
    case 6:  // payload
        _ck_b = uint8_t(_ck_b + (_ck_a = uint8_t(_ck_a + data)));
        if (++_counter == _length) {
            _step = 7;
        }
        return false;
    case 7:
        if (data == _ck_a) {
            _step = 8;
            return false;
        }
        break;
    case 8:
        if (data == _ck_b) {
            _step = 0;
            return true;
        }
        break;
    default:
        _step = 0;
        return false;
    }
    // A bad checksum byte may itself begin the next frame.
    _step = data == PREAMBLE1 ? 1 : 0;
    return false;
}
