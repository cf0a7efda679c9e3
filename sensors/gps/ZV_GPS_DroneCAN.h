#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "sensors/gps/ZV_GPS_Backend.h"

class ZV_DroneCAN;

/*
 * A GNSS receiver on the CAN bus reporting Fix2 and Auxiliary. The DroneCAN node hands each
 * message to the handlers from its own thread; nodes heard there become receivers when the
 * front end's detection probes for a DroneCAN type.
 */
class ZV_GPS_DroneCAN : public ZV_GPS_Backend {
public:
    static constexpr uint8_t MAX_NODES = 2;

    struct Fix {
        uint64_t gnss_timestamp_us;
        int64_t longitude_deg_1e8;
        int64_t latitude_deg_1e8;
        int32_t height_msl_mm;
        float ned_velocity[3];
        uint8_t sats_used;
        uint8_t status;  // 0 no fix, 1 time only, 2 2D, 3 3D
        uint8_t mode;    // 0 single, 1 DGPS, 2 RTK
        uint8_t sub_mode;  // with RTK: 0 float, 1 fixed
        float pdop;
    };
    static void handle_fix2(ZV_DroneCAN *node, uint8_t node_id, const Fix &fix);
    static void handle_aux(ZV_DroneCAN *node, uint8_t node_id, float hdop, float vdop);
    // A receiver for a DroneCAN type, from a node heard and not yet taken; null when none.
    static ZV_GPS_Backend *probe(ZV_GPS &gps, ZV_GPS::GPS_State &state);
    static void reset_registry();

    ~ZV_GPS_DroneCAN() override;
    bool read() override;
    const char *name() const override { return _name; }

    // The fix status for a Fix2's status, mode and sub-mode.
    static ZV_GPS::GPS_FixStatus fix_status(uint8_t status, uint8_t mode, uint8_t sub_mode);

private:
    ZV_GPS_DroneCAN(ZV_GPS &gps, ZV_GPS::GPS_State &state, uint8_t node_id);
    static ZV_GPS_DroneCAN *find(ZV_DroneCAN *node, uint8_t node_id);

    struct Entry {
        ZV_DroneCAN *node;
        uint8_t node_id;
        ZV_GPS_DroneCAN *gps;
    };
    static Entry _registry[MAX_NODES];
    static HAL_Semaphore &registry_sem();

    HAL_Semaphore _sem;
    ZV_GPS::GPS_State _interim;
    bool _new_data = false;
    bool _seen_message = false;
    char _name[16];
};
