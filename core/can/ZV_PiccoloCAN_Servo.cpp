/*
 * Either status packet raises new_status for the log; firmware, address and settings packets are
 * only stored, though they too count as being heard.
 */
#include "core/can/ZV_PiccoloCAN_Servo.h"

bool ZV_PiccoloCAN_Servo::handle_can_frame(const piccolo::Packet &frame)
{
    if (decode(frame, status_a) || decode(frame, status_b)) {
        new_status = true;
    } else if (!decode_raw(frame, piccolo::SERVO_FIRMWARE, firmware) &&
               !decode_raw(frame, piccolo::SERVO_ADDRESS, address) &&
               !decode_raw(frame, piccolo::SERVO_SETTINGS_INFO, settings)) {
        return false;
    }
    mark_heard();
    return true;
}
