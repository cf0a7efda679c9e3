#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hal/ZV_HAL.h"
#include "core/math/rotations.h"
#include "lib/mavlink/mavlink_types.h"
#include "sensors/other/ZV_RangeFinder_Params.h"

class ZV_RangeFinder_Backend;

/*
 * The range-finder front end. Its settings are not in the parameter tree, so every type is 0
 * and no sensor exists: distances are 0 and the arming check passes. The interface stays
 * for the link, the arming checks and the navigation filter, which call it.
 */
class RangeFinder {
public:
    static constexpr uint8_t RANGEFINDER_MAX_INSTANCES = 10;
    static constexpr uint8_t GOOD_COUNT_MAX = 10;

    enum class Type : int8_t {
        NONE = 0,
        ANALOG = 1,
        PX4_PWM = 5,
        PWM = 22,
        DRONECAN = 24,
        // Reports "no data" while nothing is in range; that is not a fault.
        NODATA_WHEN_CLEAR = 39,
    };

    enum class Status : uint8_t {
        NotConnected = 0,
        NoData = 1,
        OutOfRangeLow = 2,
        OutOfRangeHigh = 3,
        Good = 4,
    };

    struct RangeFinder_State {
        float distance_m = 0.0f;
        Status status = Status::NotConnected;
        uint8_t range_valid_count = 0;
        uint32_t last_reading_ms = 0;
    };

    RangeFinder();
    ~RangeFinder();
    RangeFinder(const RangeFinder &) = delete;
    RangeFinder &operator=(const RangeFinder &) = delete;

    static RangeFinder *get_singleton() { return _singleton; }

    void init(enum Rotation orientation_default);
    void update();
    // Passed to every driver whose TYPE is set.
    void handle_msg(const mavlink_message_t &msg);

    uint8_t num_sensors() const { return _num_instances; }
    // The driver of instance i when it exists and its TYPE is set.
    ZV_RangeFinder_Backend *get_backend(uint8_t id) const;
    // The first driver facing orientation with a good reading, else the first facing it.
    ZV_RangeFinder_Backend *find_instance(enum Rotation orientation) const;

    float distance_orient(enum Rotation orientation) const;
    uint16_t distance_cm_orient(enum Rotation orientation) const;
    int16_t max_distance_cm_orient(enum Rotation orientation) const;
    int16_t min_distance_cm_orient(enum Rotation orientation) const;
    int16_t ground_clearance_cm_orient(enum Rotation orientation) const;
    Status status_orient(enum Rotation orientation) const;
    bool has_data_orient(enum Rotation orientation) const;
    bool has_orientation(enum Rotation orientation) const { return find_instance(orientation) != nullptr; }

    bool prearm_healthy(char *failure_msg, uint8_t failure_msg_len) const;

    uint32_t get_log_rfnd_bit() const { return _log_rfnd_bit; }

    // Creates the DroneCAN driver of instance i (TYPE 24 only); false when it cannot.
    bool add_dronecan_backend(uint8_t instance, ZV_RangeFinder_Backend *backend);
    ZV_RangeFinder_Params &params(uint8_t i) { return _params[i]; }
    RangeFinder_State &state(uint8_t i) { return _state[i]; }
    HAL_Semaphore &get_semaphore() { return _sem; }

private:
    static RangeFinder *_singleton;

    ZV_RangeFinder_Params _params[RANGEFINDER_MAX_INSTANCES];
    RangeFinder_State _state[RANGEFINDER_MAX_INSTANCES];
    ZV_RangeFinder_Backend *_drivers[RANGEFINDER_MAX_INSTANCES] = {};
    uint8_t _num_instances = 0;
    HAL_Semaphore _sem;
    uint32_t _log_rfnd_bit = uint32_t(-1);
};

namespace ZV {
RangeFinder *rangefinder();
}
