/*
 * Holds the video transmitter's settings as parameters beside a table of power levels. init, which
 * takes effect once, copies the parameters into the _current fields, while update works on the
 * parameters themselves. The getters differ accordingly: configured power, options and enable are
 * read live, but band, channel and power index are the copies.
 */
#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"

// Video-transmitter settings that the radio receiver may change.
class ZV_VideoTX {
public:
    // update tests for Inactive only; Untested and Active are treated alike there.
    enum class PowerActive : uint8_t { Untested = 0, Active = 1, Inactive = 2 };

    struct PowerLevel {
        uint8_t level;
        uint16_t mw;
        uint8_t dbm;
        uint8_t dac;
        PowerActive active;
    };

    // Includes the zero-power first row and the terminator at the end.
    static constexpr uint8_t NUM_POWER_LEVELS = 10;

    enum Options : uint16_t {
        PITMODE = 1U << 0,
        PITMODE_UNTIL_ARM = 1U << 1,
        PITMODE_ON_DISARM = 1U << 2,
    };

    ZV_VideoTX();
    ~ZV_VideoTX();
    ZV_VideoTX(const ZV_VideoTX &) = delete;
    ZV_VideoTX &operator=(const ZV_VideoTX &) = delete;

    static ZV_VideoTX *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    bool init();
    void update(bool armed);

    void set_configured_power_mw(uint16_t mw);
    uint16_t get_configured_power_mw() const { return uint16_t(_power_mw.get()); }
    uint8_t get_current_power_index() const { return _current_power; }
    uint8_t get_band() const { return _current_band; }
    uint8_t get_channel() const { return _current_channel; }
    uint16_t get_options() const { return uint16_t(_options.get()); }
    bool get_enabled() const { return _enabled.get() != 0; }

    // The row is not checked here or in the setter below, so it must be below NUM_POWER_LEVELS.
    const PowerLevel &power_level(uint8_t row) const { return _power_levels[row]; }
    void set_power_active(uint8_t row, PowerActive active) { _power_levels[row].active = active; }

    // Row for a configured power: an exact match, else the row below, clamped to the table's ends.
    uint8_t find_power_row(int32_t mw, bool &exact) const;

    ZV_Int8 _enabled;
    ZV_Int16 _power_mw;
    ZV_Int8 _channel;
    ZV_Int8 _band;
    ZV_Int16 _frequency_mhz;
    ZV_Int16 _options;
    ZV_Int16 _max_power_mw;

private:
    static ZV_VideoTX *_singleton;

    PowerLevel _power_levels[NUM_POWER_LEVELS];
    // A row index into _power_levels, not a power in milliwatts.
    uint8_t _current_power = 0;
    uint8_t _current_band = 0;
    uint8_t _current_channel = 0;
    uint16_t _current_frequency = 0;
    uint16_t _current_options = 0;
    bool _current_enabled = false;
    bool _initialised = false;
};

namespace ZV {
ZV_VideoTX *vtx();
}
