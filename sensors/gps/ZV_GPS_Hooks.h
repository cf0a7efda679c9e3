#pragma once

#include <stdint.h>

/*
 * What the GPS front end needs from the vehicle: its logger. Until a vehicle installs one,
 * nothing is logged.
 */
class ZV_GPS_Hooks {
public:
    virtual ~ZV_GPS_Hooks() {}

    virtual bool should_log(uint32_t mask) const { return false; }
    // A whole record, header included.
    virtual void write_log_record(const void *record, uint8_t size) {}
    // A text into the log (MSG record).
    virtual void write_log_message(const char *text) {}
    // A text into the CAN manager's log (levels of the CAN log).
    virtual void can_log_text(uint8_t level, const char *tag, const char *text) {}
};
