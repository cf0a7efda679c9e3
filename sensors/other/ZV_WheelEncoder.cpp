/*
 * Gives callers the wheel encoder singleton, which is null here.
 */
#include "sensors/other/ZV_WheelEncoder.h"

ZV_WheelEncoder *ZV::wheelencoder()
{
    return ZV_WheelEncoder::get_singleton();
}
