#pragma once

#include <stdint.h>

#include "ZV_GHST_Frames.h"
#include "ZV_RCTelemetry.h"

// The unit's figures as the GHST frames show them; the owner keeps them current.
struct ZV_GHST_State {
    float battery_voltage;
    bool have_current;
    float battery_current;
    bool have_consumed;
    float battery_consumed_mah;
    float board_voltage;
    int32_t lat_e7, lng_e7;
    float gps_alt_cm;
    float ground_speed_mps, ground_course_deg;
    uint8_t num_sats;
    bool fix_2d;
    // Distance and bearing from the unit to home, with a position and a home only.
    bool have_home;
    float home_distance_m, home_bearing_deg;
    float heading_deg;
    float baro_alt_m;
};

// What the GHST decoder knows of its link when a frame came in.
struct ZV_GHST_Link {
    uint8_t rf_mode;
    uint16_t rf_mode_rate_hz;
    // GHST is the protocol found on the receiver's own port, and that port is open.
    bool port_ready;
    bool port_has_dma;
    uint32_t rc_options;
};

// GHST telemetry: picks the frame for each telemetry slot the receiver opens.
class ZV_GHST_Telem : public ZV_RCTelemetry {
public:
    enum Slot : uint8_t { ATTITUDE = 0, VARIO, BATTERY, GPS_PRIMARY, GPS_SECONDARY, SLOT_COUNT };
    typedef void (*StateSource)(ZV_GHST_State &state);

    static constexpr uint32_t OPTION_SUPPRESS_CRSF_MESSAGE = 1U << 9;
    static constexpr uint32_t OPTION_USE_LQ_AS_RSSI = 1U << 11;

    ZV_GHST_Telem();
    ~ZV_GHST_Telem() override;

    static ZV_GHST_Telem *get_singleton() { return _singleton; }
    // Made on first use, never while the board is armed; null when it cannot run.
    static ZV_GHST_Telem *get_or_create();
    static void set_state_source(StateSource source) { _state_source = source; }

    // Needs a serial port given to RC input.
    bool init() override;

    // After every received frame; true when the frame opens a telemetry slot.
    bool process_frame(uint8_t frame_type, const ZV_GHST_Link &link, uint32_t now_ms);
    // The frame for the slot; false when none is due or the radio sent no RC frame lately.
    bool get_telem_data(ZV_GHST_Frames::Frame &frame, bool rc_recent, uint32_t now_ms);

    uint8_t rf_mode() const { return _rf_mode; }
    bool telemetry_ready() const { return _telemetry_ready; }
    bool is_race() const { return _race; }

protected:
    void setup_wfq_scheduler() override;
    void process_packet(uint8_t slot) override;

private:
    void process_rf_mode_changes(const ZV_GHST_Link &link, uint32_t now_ms);
    void set_slot_rates(bool race);

    ZV_GHST_State _state{};
    ZV_GHST_Frames::Frame _frame{};
    bool _frame_ready = false;
    uint8_t _rf_mode = 0;
    bool _telemetry_ready = false;
    bool _race = false;
    bool _first_link_check = true;
    bool _use_lq = false;
    bool _mode_checked = false;
    uint8_t _reported_rf_mode = 0;
    uint32_t _last_mode_check_ms = 0;

    static ZV_GHST_Telem *_singleton;
    static StateSource _state_source;
};

namespace ZV {
ZV_GHST_Telem *ghost_telem();
} // namespace ZV
