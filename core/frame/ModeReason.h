#pragma once

#include <stdint.h>

// Why a mode was entered; stored with the mode and written into MODE records. Any byte value
// may be carried; these are the ones the frame and the start-up sequence name.
enum class ModeReason : uint8_t {
    UNKNOWN = 0,
    STARTUP = 31,
};
