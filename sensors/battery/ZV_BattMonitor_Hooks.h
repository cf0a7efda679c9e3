#pragma once

#include <stdint.h>

/*
 * What the battery monitor needs from the rest of the vehicle: logging, the notify flags,
 * the powering-off command to the local components and the throttle output. The vehicle
 * installs one implementation; until then nothing is available.
 */
class ZV_BattMonitor_Hooks {
public:
    virtual ~ZV_BattMonitor_Hooks() {}

    virtual bool should_log(uint32_t mask) const { return false; }
    // One whole log record, header included.
    virtual void write_log_record(const void *record, uint8_t size) {}
    // The logger's POWR record.
    virtual void write_power_record() {}

    virtual void set_notify_battery_failsafe(bool on) {}
    virtual void set_notify_powering_off() {}
    // COMMAND_LONG 42000, param1 = slot number, to every known local component.
    virtual void send_powering_off_command(float slot_number) {}
    virtual uint8_t system_id() const { return 1; }

    // A line of the CAN manager's text log (level 3 information).
    virtual void can_log_text(uint8_t level, const char *tag, const char *text) {}

    // Scaled output of the throttle servo function, 0..100.
    virtual float throttle_pct() const { return 0.0f; }
};
