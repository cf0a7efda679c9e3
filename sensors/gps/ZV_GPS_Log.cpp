// The GPS front end's log records and the texts its drivers put at the start of every log.
#include <stdio.h>

#include "core/common/LogPacketHeader.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/gps/ZV_GPS_Backend.h"
#include "sensors/gps/ZV_GPS_UBLOX.h"

namespace {

// The two record ids of the logger's table.
constexpr uint8_t LOG_GPS_MSG = 90;
// Both ids must match the logger's own table, since a reader picks the record layout by this
// number.
constexpr uint8_t LOG_GPA_MSG = 91;

// Packed because the struct's bytes are written to the log as they stand; padding would shift
// every field after it.
struct __attribute__((packed)) log_GPS {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint8_t status;
    uint32_t gps_week_ms;
    uint16_t gps_week;
    uint8_t num_sats;
    int16_t hdop;
    int32_t latitude;
    int32_t longitude;
    int32_t altitude;
    float ground_speed;
    float ground_course;
    float vel_z;
    float yaw;
    uint8_t used;
};

struct __attribute__((packed)) log_GPA {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    uint16_t vdop;
    uint16_t hacc;
    uint16_t vacc;
    uint16_t sacc;
    float yaw_accuracy;
    uint8_t have_vv;
    uint32_t sample_ms;
    uint16_t delta_ms;
    float undulation;
    uint16_t rtcm_fragments_used;
    uint16_t rtcm_fragments_discarded;
};

// These catch a changed field type or a lost packing at build time. The GPS length is 3 header
// bytes, 8 of time and 40 of fields, 51 in all.
static_assert(sizeof(log_GPS) == 51, "GPS record length");
static_assert(sizeof(log_GPA) == 39, "GPA record length");

// An accuracy in cm, as far as 16 bits reach.
uint16_t accuracy_cm(bool have, float metres)
{
    // Written as a negated comparison so that NaN gives 0 as well as zero and negative values. 0
    // in the log therefore means no accuracy known.
    if (!have || !(metres > 0.0f)) {
        return 0;
    }
    const float cm = metres * 100.0f;
    // The fraction is cut off and large values saturate instead of wrapping: 2.5 m gives 250, 700
    // m gives 65535.
    return cm < 65535.0f ? uint16_t(cm) : UINT16_MAX;
}

} // namespace

ZV_GPS_Hooks ZV_GPS::_no_hooks;

void ZV_GPS::set_hooks(ZV_GPS_Hooks *hooks)
{
    // Null goes back to the do-nothing hooks, so callers use _hooks without a null check. Only the
    // pointer is kept, so the object must outlive its use here.
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

void ZV_GPS::Write_GPS(uint8_t instance)
{
    // The range test comes first because the instance indexes state and timing below.
    if (instance >= GPS_MAX_INSTANCES || !_hooks->should_log(_log_gps_bit)) {
        return;
    }
    const GPS_State &s = state[instance];
    // Read once and put in both records, so a GPS and a GPA record of the same call can be paired
    // by time.
    const uint64_t now = ZV_HAL::micros64();
    float yaw_deg = 0.0f, yaw_accuracy_deg = 0.0f;
    uint32_t yaw_time_ms;
    if (!gps_yaw_deg(instance, yaw_deg, yaw_accuracy_deg, yaw_time_ms)) {
        // Without a yaw both values are logged as 0, whatever the failed call left in them.
        yaw_deg = 0.0f;
        yaw_accuracy_deg = 0.0f;
    }
    // The values are matched to fields by position, so their order must follow the struct;
    // swapping two of the same type would still compile.
    const log_GPS gps_pkt{
        LOG_PACKET_HEADER_INIT(LOG_GPS_MSG),
        now,
        instance,
        uint8_t(status(instance)),
        s.time_week_ms,
        s.time_week,
        s.num_sats,
        int16_t(s.hdop),
        s.location.lat,
        s.location.lng,
        s.location.alt,
        s.ground_speed,
        s.ground_course,
        s.velocity.z,
        yaw_deg,
        uint8_t(instance == primary_instance ? 1 : 0),
    };
    _hooks->write_log_record(&gps_pkt, sizeof(gps_pkt));
    // The RTCM fragment counts belong to the front end as a whole, so each instance's record
    // carries the same totals.
    const log_GPA gpa_pkt{
        LOG_PACKET_HEADER_INIT(LOG_GPA_MSG),
        now,
        instance,
        s.vdop,
        accuracy_cm(s.have_horizontal_accuracy, s.horizontal_accuracy),
        accuracy_cm(s.have_vertical_accuracy, s.vertical_accuracy),
        accuracy_cm(s.have_speed_accuracy, s.speed_accuracy),
        yaw_accuracy_deg,
        uint8_t(s.have_vertical_velocity ? 1 : 0),
        timing[instance].last_message_time_ms,
        timing[instance].delta_time_ms,
        s.have_undulation ? s.undulation : 0.0f,
        _rtcm_stats.fragments_used,
        _rtcm_stats.fragments_discarded,
    };
    _hooks->write_log_record(&gpa_pkt, sizeof(gpa_pkt));
}

void ZV_GPS::Write_ZV_Logger_Log_Startup_messages() const
{
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // Slots without a driver or with no receiver detected add no text.
        if (drivers[i] != nullptr && state[i].status > NO_GPS) {
            drivers[i]->Write_ZV_Logger_Log_Startup_messages();
        }
    }
}

void ZV_GPS_Backend::Write_ZV_Logger_Log_Startup_messages() const
{
    char buffer[64];
    _detection_message(buffer, sizeof(buffer));
    gps.hooks().write_log_message(buffer);
}

void ZV_GPS_UBLOX::Write_ZV_Logger_Log_Startup_messages() const
{
    ZV_GPS_Backend::Write_ZV_Logger_Log_Startup_messages();
    if (have_version()) {
        char text[64];
        // The instance is counted from 1 in the text, and snprintf cuts a long version string to
        // fit the buffer.
        snprintf(text, sizeof(text), "u-blox %d HW: %s SW: %s", int(state.instance + 1), hardware_version(),
                 software_version());
        gps.hooks().write_log_message(text);
    }
}
