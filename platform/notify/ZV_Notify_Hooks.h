#pragma once

#include <stdint.h>

/*
 * What the notification devices ask of the rest of the unit that the board code does not
 * know: whether the card holds the system directory (the start-up tune tells the user), and
 * which servo outputs carry LED strings. The vehicle installs one implementation; until it
 * does, every answer is "no".
 */
class ZV_Notify_Hooks {
public:
    virtual ~ZV_Notify_Hooks() {}

    // The directory "/ZVK" can be examined on the file system.
    virtual bool system_directory_exists() const { return false; }
    // The outputs assigned to a servo function (bit n = output n+1); 0 when none is.
    virtual uint32_t servo_function_mask(uint8_t function) const { return 0; }
};
