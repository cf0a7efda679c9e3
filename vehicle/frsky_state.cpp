#include "vehicle/FrskyRCTelemetry.h"

#include "estimation/ahrs/ZV_AHRS.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/gps/ZV_GPS.h"

void FrskyRCTelemetry::fill_state(ZV_Frsky_State &state)
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs != nullptr) {
        state.roll_deg = float(ahrs->roll_sensor()) * 0.01f;
        state.pitch_deg = float(ahrs->pitch_sensor()) * 0.01f;
        state.yaw_deg = float(ahrs->yaw_sensor()) * 0.01f;
    }
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    if (gps != nullptr) {
        state.num_sats = gps->num_sats();
        state.gps_fix = uint8_t(gps->status());
        state.hdop = float(gps->get_hdop(0)) * 0.01f;
        state.ground_speed_mps = gps->ground_speed();
        const Location &loc = gps->location();
        state.lat_e7 = loc.lat;
        state.lng_e7 = loc.lng;
        state.alt_msl_m = float(loc.alt) * 0.01f;
    }
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    if (battery != nullptr && battery->num_instances() > 0) {
        state.battery_voltage = battery->voltage(0);
        float amps = 0, mah = 0;
        if (battery->current_amps(amps, 0)) {
            state.battery_current = amps;
        }
        if (battery->consumed_mah(mah, 0)) {
            state.battery_consumed_mah = mah;
        }
        state.battery_capacity_mah = battery->pack_capacity_mah(0);
    }
}
