#pragma once

#include <stdint.h>

#include "core/math/vector3.h"
#include "estimation/dal/ZV_DAL_Records.h"

/*
 * The range-finder snapshot of a frame, made only for a vehicle that has range finders (or,
 * in replay, once the log holds their records). Only the downward-facing orientation is
 * recorded for the header values.
 */
class ZV_DAL_RangeFinder {
public:
    static constexpr uint8_t RANGEFINDER_MAX = 2;
    static constexpr uint8_t ROTATION_PITCH_270 = 25;
    // Status of a reading that can be used.
    static constexpr uint8_t STATUS_GOOD = 4;

    // One range finder of the snapshot.
    class Backend {
    public:
        uint8_t orientation() const { return _RRNI.orientation; }
        uint8_t status() const { return _RRNI.status; }
        uint16_t distance_cm() const { return _RRNI.distance_cm; }
        Vector3f get_pos_offset() const { return Vector3f(_RRNI.pos_offset_x, _RRNI.pos_offset_y, _RRNI.pos_offset_z); }

    private:
        friend class ZV_DAL;
        ZV_DAL_Log::log_RRNI _RRNI{};
        ZV_DAL_Log::log_RRNI _last_RRNI{};
    };

    // Of the downward sensor; another orientation is a fault of the caller and reads 0.
    int16_t ground_clearance_cm_orient(uint8_t orientation) const;
    int16_t max_distance_cm_orient(uint8_t orientation) const;
    uint8_t num_sensors() const { return _RRNH.num_sensors; }
    // Null beyond the sensors the snapshot holds.
    const Backend *get_backend(uint8_t i) const;

private:
    friend class ZV_DAL;

    ZV_DAL_Log::log_RRNH _RRNH{};
    ZV_DAL_Log::log_RRNH _last_RRNH{};
    Backend _backend[RANGEFINDER_MAX];
};
