/*
 * The arming state and checks of this vehicle: the common ones, unchanged. The servos are armed
 * by the modes, not through this object; it reports the pre-arm state and the ARM records.
 */
#pragma once

#include "core/frame/ZV_Arming.h"

class ZV_Arming_Vanemast : public ZV_Arming {
};
