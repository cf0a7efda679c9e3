/*
 * A GHST receiver that also reads what the unit answers: the telemetry frames in its slots
 * (battery, GPS position, GPS speed and home, heading and height) decoded into figures.
 */
#pragma once

#include <stdint.h>

#include <mutex>

#include "sim/rc/RCReceiver.h"

namespace zavik {

class GhstReceiver : public RCReceiver {
public:
    struct Battery {
        float voltage, current_a, consumed_mah, board_voltage;
    };
    struct GpsPrimary {
        int32_t lat_e7, lng_e7;
        int32_t alt_m;  // without the offset of 1,000 m the wire carries
    };
    struct GpsSecondary {
        float ground_speed_mps, ground_course_deg;
        uint8_t num_sats;
        float home_distance_m, home_bearing_deg;
        bool fix_2d;
    };
    struct MagBaro {
        int16_t heading_deg;
        uint16_t baro_alt_m;
        uint8_t flags;
    };
    // What arrived last of each frame; a count of 0 means none did.
    struct Telemetry {
        uint32_t battery_frames = 0, gps_primary_frames = 0, gps_secondary_frames = 0, magbaro_frames = 0;
        uint32_t bad_frames = 0;
        Battery battery{};
        GpsPrimary gps_primary{};
        GpsSecondary gps_secondary{};
        MagBaro magbaro{};
    };

    explicit GhstReceiver(uint32_t seed = 1) : RCReceiver(Protocol::GHST, seed) {}

    Telemetry telemetry() const;
    void clear_telemetry();

    void on_receive(const uint8_t *data, size_t n) override;

private:
    void decode(const uint8_t *frame);

    mutable std::mutex _lock;
    uint8_t _frame[14]{};
    uint8_t _len = 0;
    Telemetry _telemetry;
};

} // namespace zavik
