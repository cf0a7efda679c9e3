/*
 * Fills one telemetry state record from the vehicle's singletons, read afresh on each call. The
 * entry point takes each source in turn and skips one whose singleton is null, so the fields of
 * that source keep whatever the caller passed in. Attitude, position and home go through one
 * helper and the batteries through another. Centi-unit readings are scaled by 0.01 on the way, so
 * the record holds degrees and metres.
 */
#include "vehicle/FrskyRCTelemetry.h"

#include <math.h>

#include "core/frame/ZV_Vehicle.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/scalar.h"
#include "core/math/vector2.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "link/gcs/GCS.h"
#include "platform/rcin/ZV_RCProtocol.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/imu/ZV_InertialSensor.h"

namespace {

void fill_position(const ZV_AHRS &ahrs, ZV_Frsky_State &state)
{
    state.roll_deg = float(ahrs.roll_sensor()) * 0.01f;
    state.pitch_deg = float(ahrs.pitch_sensor()) * 0.01f;
    state.yaw_deg = float(ahrs.yaw_sensor()) * 0.01f;
    state.estimator_bad = !ahrs.healthy();

    Vector3f velocity;
    ZV_Baro *baro = ZV_Baro::get_singleton();
    // NED velocity points down, so the sign is flipped: z of -2 m/s is a climb of 2. The
    // barometer's rate stands in only when the AHRS has no velocity.
    if (ahrs.get_velocity_NED(velocity)) {
        state.climb_mps = -velocity.z;
    } else if (baro != nullptr) {
        state.climb_mps = baro->get_climb_rate();
    }
    state.ground_speed_mps = ahrs.groundspeed();
    state.have_airspeed = ahrs.airspeed_estimate(state.airspeed_mps);
    Vector3f wind;
    if (ahrs.wind_estimate(wind)) {
        // where it comes from, not where it goes
        float from = degrees(atan2f(-wind.y, -wind.x));
        // atan2f gives -180 to 180, and a compass direction needs 0 to 360: wind blowing due east
        // (x 0, y 5) gives -90, which becomes 270, a west wind.
        state.wind_dir_deg = from < 0 ? from + 360.0f : from;
        state.wind_speed_mps = Vector2f(wind.x, wind.y).length();
    }

    Location loc;
    state.have_location = ahrs.get_location(loc);
    state.home_set = ahrs.home_is_set();
    // Everything below depends on the location; without one, position, altitude and home fields
    // stay as they came in, so have_location must be checked before they are used.
    if (!state.have_location) {
        return;
    }
    state.lat_e7 = loc.lat;
    state.lng_e7 = loc.lng;
    state.alt_m = float(loc.alt) * 0.01f;
    int32_t above_home_cm = 0;
    if (loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, above_home_cm)) {
        state.alt_above_home_m = float(above_home_cm) * 0.01f;
    }
    if (state.home_set) {
        const Location &home = ahrs.get_home();
        state.home_distance_m = loc.get_distance(home);
        state.home_bearing_deg = degrees(loc.get_bearing(home));
    }
}

void fill_batteries(const ZV_BattMonitor &monitor, ZV_Frsky_State &state)
{
    state.num_batteries = monitor.num_instances();
    state.battery_failsafe = monitor.has_failsafed();
    // The record's battery array is filled for two monitors at most, while num_batteries keeps the
    // full count and can exceed it.
    for (uint8_t i = 0; i < 2 && i < state.num_batteries; i++) {
        ZV_Frsky_State::Battery &b = state.battery[i];
        b.voltage = monitor.voltage(i);
        b.has_current = monitor.current_amps(b.current, i);
        // A failed reading is sent as zero; has_current tells that from a true zero, but the
        // consumed charge and remaining percentage below have no such flag.
        if (!b.has_current) {
            b.current = 0;
        }
        if (!monitor.consumed_mah(b.consumed_mah, i)) {
            b.consumed_mah = 0;
        }
        b.capacity_mah = monitor.pack_capacity_mah(i);
        if (!monitor.capacity_remaining_pct(b.remaining_pct, i)) {
            b.remaining_pct = 0;
        }
    }
}

} // namespace

void FrskyRCTelemetry::fill_state(ZV_Frsky_State &state)
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (ahrs != nullptr) {
        fill_position(*ahrs, state);
    }
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    if (gps != nullptr) {
        state.num_sats = gps->num_sats();
        state.gps_fix = uint8_t(gps->status());
        state.hdop = float(gps->get_hdop(0)) * 0.01f;
        state.gps_alt_msl_m = float(gps->location().alt) * 0.01f;
    }
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    if (battery != nullptr) {
        fill_batteries(*battery, state);
    }
    const ZV_InertialSensor *ins = ZV_InertialSensor::get_singleton();
    if (ins != nullptr) {
        state.imu_temp_c = ins->get_temperature(0);
    }
    const ZV_Vehicle *vehicle = ZV_Vehicle::get_singleton();
    if (vehicle != nullptr) {
        state.mode = vehicle->get_mode();
        state.flying = vehicle->get_likely_flying();
    }
    const GCS *gcs = GCS::get_singleton();
    if (gcs != nullptr) {
        state.mav_type = uint8_t(gcs->frame_type());
        state.initialised = gcs->vehicle_initialised();
    }
    state.armed = hal.util->get_soft_armed();
    // a pointing unit has no ground-station failsafe: only the radio's counts
    state.link_failsafe = ZV::RC().failsafe_active();
}
