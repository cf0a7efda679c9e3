/*
 * Collects the unit's readings for GHST telemetry and passes frame slots and finished frames
 * between the RC receiver side and the ZV_GHST_Telem singleton. The state filler is static and
 * registered in Vanemast::init_zavik, so it finds its sensors through their singletons. When a
 * source is missing, the battery, GPS, heading and height fields keep what the caller put there.
 */
#include "vehicle/RCTelemetry_Vanemast.h"

#include <string.h>

#include "core/hal/HAL.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/scalar.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "platform/rcin/ZV_RCProtocol.h"
#include "platform/rcin/ZV_RCProtocol_GHST.h"
#include "sensors/baro/ZV_Baro.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/compass/Compass.h"
#include "sensors/gps/ZV_GPS.h"

namespace {

// The mode number of the first rate table entry: mode 5 reads entry 0, mode 6 entry 1.
constexpr uint8_t FIRST_RATED_RF_MODE = 5;

// Built afresh for each slot, so a new RF mode or port shows at the next one.
ZV_GHST_Link ghst_link()
{
    ZV_GHST_Link link{};
    const ZV_RCProtocol_GHST *ghst = ZV::ghost();
    link.rf_mode = ghst != nullptr ? ghst->rf_mode() : 0;
    const uint8_t rated = sizeof(ZV_RCProtocol_GHST::RF_MODE_RATES) / sizeof(ZV_RCProtocol_GHST::RF_MODE_RATES[0]);
    // Both bounds guard the index: a lower mode would make it negative, a higher one would run
    // past the table.
    if (link.rf_mode >= FIRST_RATED_RF_MODE && link.rf_mode < FIRST_RATED_RF_MODE + rated) {
        link.rf_mode_rate_hz = ZV_RCProtocol_GHST::RF_MODE_RATES[link.rf_mode - FIRST_RATED_RF_MODE];
    }
    const ZV_HAL::UARTDriver *uart = ZV::RC().get_detected_UART(ZV_RCProtocol::GHST);
    link.port_ready = uart != nullptr;
    link.port_has_dma = uart != nullptr && uart->is_dma_enabled();
    link.rc_options = ZV::RC().rc_options();
    return link;
}

void fill_battery(ZV_GHST_State &state)
{
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    if (battery == nullptr || battery->num_instances() == 0) {
        return;
    }
    // Reports battery instance 0 only. The have_ flags tell whether the value read beside them may
    // be used.
    state.battery_voltage = battery->voltage(0);
    state.have_current = battery->current_amps(state.battery_current, 0);
    state.have_consumed = battery->consumed_mah(state.battery_consumed_mah, 0);
}

void fill_gps(ZV_GHST_State &state)
{
    const ZV_GPS *gps = ZV_GPS::get_singleton();
    if (gps == nullptr) {
        return;
    }
    const Location &loc = gps->location();
    state.lat_e7 = loc.lat;
    state.lng_e7 = loc.lng;
    state.gps_alt_cm = float(loc.alt);
    state.ground_speed_mps = gps->ground_speed();
    state.ground_course_deg = gps->ground_course();
    state.num_sats = gps->num_sats();
    // Position and speed are copied whatever the fix, so readers must check this flag; the home
    // fields below depend on it too.
    state.fix_2d = gps->status() >= ZV_GPS::GPS_OK_FIX_2D;
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    if (state.fix_2d && ahrs != nullptr && ahrs->home_is_set()) {
        state.have_home = true;
        state.home_distance_m = loc.get_distance(ahrs->get_home());
        state.home_bearing_deg = degrees(loc.get_bearing(ahrs->get_home()));
    }
}

} // namespace

void RCTelemetry_Vanemast::fill_ghst_state(ZV_GHST_State &state)
{
    fill_battery(state);
    state.board_voltage = hal.analogin != nullptr ? hal.analogin->board_voltage() : 0.0f;
    fill_gps(state);
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    const Compass *compass = Compass::get_singleton();
    // The heading needs both objects, because the compass computes it with the AHRS body-to-NED
    // rotation.
    if (ahrs != nullptr && compass != nullptr) {
        state.heading_deg = degrees(compass->calculate_heading(ahrs->get_rotation_body_to_ned()));
    }
    const ZV_Baro *baro = ZV_Baro::get_singleton();
    if (baro != nullptr) {
        state.baro_alt_m = baro->get_altitude();
    }
}

bool RCTelemetry_Vanemast::ghst_slot(uint8_t frame_type)
{
    // The first slot creates the telemetry object; ghst_frame only looks it up and returns false
    // until then.
    ZV_GHST_Telem *telem = ZV_GHST_Telem::get_or_create();
    return telem != nullptr && telem->process_frame(frame_type, ghst_link(), ZV_HAL::millis());
}

bool RCTelemetry_Vanemast::ghst_frame(bool fresh, uint8_t &type, uint8_t *payload, uint8_t &len)
{
    ZV_GHST_Telem *telem = ZV_GHST_Telem::get_singleton();
    ZV_GHST_Frames::Frame frame;
    if (telem == nullptr || !telem->get_telem_data(frame, fresh, ZV_HAL::millis())) {
        return false;
    }
    type = frame.type;
    // Copies the full payload length, so the caller's buffer must hold PAYLOAD_LEN bytes.
    memcpy(payload, frame.payload, ZV_GHST_Frames::PAYLOAD_LEN);
    len = ZV_GHST_Frames::PAYLOAD_LEN;
    return true;
}
