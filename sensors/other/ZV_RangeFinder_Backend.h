/*
 * Common interface of the range-finder drivers, working on a state and a settings object that are
 * held by reference. A driver implements update() to refresh the state, and the accessors read
 * distance, time and status back from it. Limits, orientation and type come from the live
 * settings. A driver that does not override the message, serial or temperature methods gets
 * versions that do nothing or report no value.
 */
#pragma once

#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "lib/mavlink/mavlink_types.h"
#include "sensors/other/RangeFinder.h"

// Base of the range-finder drivers.
class ZV_RangeFinder_Backend {
public:
    ZV_RangeFinder_Backend(RangeFinder::RangeFinder_State &state, ZV_RangeFinder_Params &params);
    virtual ~ZV_RangeFinder_Backend() {}
    ZV_RangeFinder_Backend(const ZV_RangeFinder_Backend &) = delete;
    ZV_RangeFinder_Backend &operator=(const ZV_RangeFinder_Backend &) = delete;

    virtual void update() = 0;
    virtual void handle_msg(const mavlink_message_t &msg) {}
    virtual void init_serial(uint8_t serial_instance) {}
    virtual int16_t max_distance_cm() const { return _params.max_distance_cm.get(); }
    virtual int16_t min_distance_cm() const { return _params.min_distance_cm.get(); }
    virtual bool get_temp(float &temp) const { return false; }

    enum Rotation orientation() const { return (enum Rotation)_params.orientation.get(); }
    RangeFinder::Type type() const { return RangeFinder::Type(_params.type.get()); }
    // The type when the driver was built; type() follows the setting, so the two differ once TYPE
    // is changed.
    RangeFinder::Type allocated_type() const { return _type; }
    float distance() const { return _state.distance_m; }
    // Truncates: 1.239 m gives 123. The distance must be within 0 to 655.35 m to fit.
    uint16_t distance_cm() const { return uint16_t(_state.distance_m * 100.0f); }
    int16_t ground_clearance_cm() const { return _params.ground_clearance_cm.get(); }
    uint32_t last_reading_ms() const { return _state.last_reading_ms; }

    RangeFinder::Status status() const;
    bool has_data() const;
    // MAV_DISTANCE_SENSOR of the driver; 4 (unknown) while TYPE is 0.
    uint8_t get_mav_distance_sensor_type() const;

    // Status from the distance held in the state.
    void update_status(RangeFinder::RangeFinder_State &state) const;
    static void set_status(RangeFinder::RangeFinder_State &state, RangeFinder::Status status);

protected:
    virtual uint8_t _get_mav_distance_sensor_type() const = 0;

    // Neither reference is owned, so both objects must outlive the driver.
    RangeFinder::RangeFinder_State &_state;
    ZV_RangeFinder_Params &_params;
    HAL_Semaphore _sem;
    RangeFinder::Type _type;
};
