/*
 * Chooses which GHST frame answers a telemetry opening and adapts the pace to the radio's rate
 * mode. After a received frame, process_frame updates the mode and says whether telemetry can go
 * out. get_telem_data then refreshes the state snapshot and runs the base class scheduler, which
 * calls back into process_packet to build the frame. _frame_ready carries the result of that
 * callback back to get_telem_data.
 */
#include "ZV_GHST_Telem.h"

#include <string.h>

#include "core/frame/ZV_SerialManager.h"
#include "core/hal/HAL.h"
#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "link/gcs/GCS.h"

ZV_GHST_Telem *ZV_GHST_Telem::_singleton = nullptr;
ZV_GHST_Telem::StateSource ZV_GHST_Telem::_state_source = nullptr;

namespace {

constexpr uint8_t LINK_STATISTICS = 0x13;
constexpr uint32_t MODE_CHECK_INTERVAL_MS = 5000;
constexpr const char *NAME = "GHST";

bool telemetry_supported(uint8_t rf_mode)
{
    return rf_mode == 5 || rf_mode == 6 || rf_mode == 8 || rf_mode == 10;
}

bool race_mode(uint8_t rf_mode)
{
    return rf_mode == 6 || rf_mode == 10;
}

} // namespace

ZV_GHST_Telem::ZV_GHST_Telem() : ZV_RCTelemetry(SLOT_COUNT)
{
    _singleton = this;
}

// Clears the pointer only if it still refers to this object, so get_or_create can delete an
// instance whose init failed without leaving _singleton dangling.
ZV_GHST_Telem::~ZV_GHST_Telem()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

ZV_GHST_Telem *ZV_GHST_Telem::get_or_create()
{
    // without an RC-input port it never can run: not tried again on every frame
    static bool unavailable = false;
    // While armed nothing is allocated: the caller gets the existing instance or null, and a call
    // after disarming may still create one.
    if (_singleton != nullptr || unavailable || hal.util->get_soft_armed()) {
        return _singleton;
    }
    ZV_GHST_Telem *telem = new ZV_GHST_Telem();
    if (telem != nullptr && !telem->init()) {
        delete telem;
        unavailable = true;
        return nullptr;
    }
    return telem;
}

bool ZV_GHST_Telem::init()
{
    ZV_SerialManager *sm = ZV_SerialManager::get_singleton();
    if (sm == nullptr || sm->find_serial(ZV_SerialManager::SerialProtocol_RCIN, 0) == nullptr) {
        return false;
    }
    return ZV_RCTelemetry::init();
}

// Entries are added in Slot order, so the first line is ATTITUDE and the last is GPS_SECONDARY.
void ZV_GHST_Telem::setup_wfq_scheduler()
{
    add_scheduler_entry(50, 120);
    add_scheduler_entry(200, 1000);
    add_scheduler_entry(1300, 500);
    add_scheduler_entry(550, 280);
    add_scheduler_entry(550, 280);
}

// Race modes get shorter minimum periods, for example 1000 ms instead of 2000 for BATTERY. VARIO
// keeps its setup values.
void ZV_GHST_Telem::set_slot_rates(bool race)
{
    set_scheduler_entry(ATTITUDE, 1000, race ? 1000 : 3000);
    set_scheduler_entry(BATTERY, 1000, race ? 1000 : 2000);
    set_scheduler_entry(GPS_PRIMARY, 550, race ? 500 : 1000);
    set_scheduler_entry(GPS_SECONDARY, 550, race ? 500 : 1000);
}

bool ZV_GHST_Telem::process_frame(uint8_t frame_type, const ZV_GHST_Link &link, uint32_t now_ms)
{
    // The mode is taken from link statistics alone; other frame types reuse the last stored
    // answer.
    if (frame_type == LINK_STATISTICS) {
        _rf_mode = link.rf_mode;
        _telemetry_ready = telemetry_supported(_rf_mode);
    }
    process_rf_mode_changes(link, now_ms);
    return _telemetry_ready;
}

void ZV_GHST_Telem::process_rf_mode_changes(const ZV_GHST_Link &link, uint32_t now_ms)
{
    // Returning here leaves _first_link_check set, so the start-up texts wait until the port is
    // ready.
    if (!link.port_ready) {
        return;
    }
    // texts go nowhere before the ground-station front end exists
    GCS *g = GCS::get_singleton();
    const bool use_lq = (link.rc_options & OPTION_USE_LQ_AS_RSSI) != 0;
    if (_first_link_check && !link.port_has_dma && g != nullptr) {
        g->send_text(MAV_SEVERITY_WARNING, "%s: running on non-DMA serial port", NAME);
    }
    if ((_first_link_check || use_lq != _use_lq) && g != nullptr) {
        g->send_text(MAV_SEVERITY_INFO, "%s: RSSI now displays %s", NAME, use_lq ? " as LQ" : "normally");
    }
    _use_lq = use_lq;
    _first_link_check = false;
    // _mode_checked lets the first check through whatever the clock reads; later ones run at most
    // once per 5000 ms.
    if (_mode_checked && now_ms - _last_mode_check_ms < MODE_CHECK_INTERVAL_MS) {
        return;
    }
    _mode_checked = true;
    _last_mode_check_ms = now_ms;
    if ((link.rc_options & OPTION_SUPPRESS_CRSF_MESSAGE) == 0 && _rf_mode != _reported_rf_mode && g != nullptr) {
        g->send_text(MAV_SEVERITY_INFO, "%s: Link rate %dHz, Telemetry %s", NAME, int(link.rf_mode_rate_hz),
                     _telemetry_ready ? "ON" : "OFF");
    }
    // Stored even when the text is suppressed, so that mode is not announced later if the option
    // is cleared.
    _reported_rf_mode = _rf_mode;
    const bool race = race_mode(_rf_mode);
    if (race != _race) {
        set_slot_rates(race);
        _race = race;
    }
}

bool ZV_GHST_Telem::get_telem_data(ZV_GHST_Frames::Frame &frame, bool rc_recent, uint32_t now_ms)
{
    if (!rc_recent) {
        return false;
    }
    // Zeroed first so that figures the source does not fill, or the whole state when no source is
    // set, read as zero.
    memset(&_state, 0, sizeof(_state));
    if (_state_source != nullptr) {
        _state_source(_state);
    }
    _frame_ready = false;
    // process_packet sets _frame_ready only when it builds a frame; a pick of VARIO leaves it
    // false.
    run_wfq_scheduler(true, now_ms);
    if (!_frame_ready) {
        return false;
    }
    frame = _frame;
    _frame_ready = false;
    return true;
}

void ZV_GHST_Telem::process_packet(uint8_t slot)
{
    namespace F = ZV_GHST_Frames;
    const ZV_GHST_State &s = _state;
    switch (slot) {
    case ATTITUDE:
        _frame = F::magbaro(s.heading_deg, s.baro_alt_m);
        break;
    case BATTERY:
        _frame = F::battery(s.battery_voltage, s.have_current ? s.battery_current : 0.0f,
                            s.have_consumed ? s.battery_consumed_mah : 0.0f, s.board_voltage);
        break;
    case GPS_PRIMARY:
        _frame = F::gps_primary(s.lat_e7, s.lng_e7, s.gps_alt_cm);
        break;
    case GPS_SECONDARY:
        _frame = F::gps_secondary(s.ground_speed_mps, s.ground_course_deg, s.num_sats, s.have_home, s.home_distance_m,
                                  s.home_bearing_deg, s.fix_2d);
        break;
    default:
        // this slot carries no frame of its own
        return;
    }
    _frame_ready = true;
}

namespace ZV {
ZV_GHST_Telem *ghost_telem()
{
    return ZV_GHST_Telem::get_singleton();
}
} // namespace ZV
