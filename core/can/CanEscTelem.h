#pragma once

#include "sensors/esc/ZV_ESC_Telem.h"
#include "sensors/esc/ZV_ESC_Telem_Backend.h"

// ESC telemetry from a CAN driver into the telemetry front end. Made only where the front
// end exists (the backend needs one).
class CanEscTelem : public ZV_ESC_Telem_Backend {
public:
    using ZV_ESC_Telem_Backend::update_rpm;
    using ZV_ESC_Telem_Backend::update_telem_data;

    static bool available() { return ZV_ESC_Telem::get_singleton() != nullptr; }
};
