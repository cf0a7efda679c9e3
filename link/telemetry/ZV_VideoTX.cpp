/*
 * Keeps the video transmitter's parameters in step with a fixed table of power levels. init turns
 * the configured power into a table row and copies the other settings once. update, given the
 * arming state, then adjusts the pit-mode bit and undoes a power change whose row is marked
 * inactive. One instance may exist at a time; constructing a second one panics.
 */
#include "ZV_VideoTX.h"

#include "core/hal/system.h"

ZV_VideoTX *ZV_VideoTX::_singleton;

const ZV_Param::GroupInfo ZV_VideoTX::var_info[] = {
    ZV_GROUPINFO_FLAGS("ENABLE", 1, ZV_VideoTX, _enabled, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("POWER", 2, ZV_VideoTX, _power_mw, 0),
    ZV_GROUPINFO("CHANNEL", 3, ZV_VideoTX, _channel, 0),
    ZV_GROUPINFO("BAND", 4, ZV_VideoTX, _band, 0),
    ZV_GROUPINFO("FREQ", 5, ZV_VideoTX, _frequency_mhz, 0),
    ZV_GROUPINFO("OPTIONS", 6, ZV_VideoTX, _options, 0),
    ZV_GROUPINFO("MAX_POWER", 7, ZV_VideoTX, _max_power_mw, 800),
    ZV_GROUPEND};

namespace {

// The highest row a configured power may settle on (the last row is a terminator).
constexpr uint8_t TOP_POWER_ROW = ZV_VideoTX::NUM_POWER_LEVELS - 2;

} // namespace

// Rows before the terminator must stay in rising order of mw, because find_power_row stops at the
// first one that is large enough.
ZV_VideoTX::ZV_VideoTX()
    : _power_levels{
          {0xFF, 0, 0, 0, PowerActive::Untested},       {0x00, 25, 14, 7, PowerActive::Untested},
          {0x11, 100, 20, 0xFF, PowerActive::Untested}, {0x01, 200, 23, 16, PowerActive::Untested},
          {0x12, 400, 26, 0xFF, PowerActive::Untested}, {0x02, 500, 27, 25, PowerActive::Untested},
          {0x12, 600, 28, 0xFF, PowerActive::Untested}, {0x03, 800, 29, 40, PowerActive::Untested},
          {0x13, 1000, 30, 0xFF, PowerActive::Untested}, {0xFF, 0, 0, 0xFF, PowerActive::Inactive},
      }
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("Too many VTXs");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_VideoTX::~ZV_VideoTX()
{
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

// For 50 the search stops at row 2 (100 mW), which is not exact, and returns row 1 (25 mW). For
// 5000 no row is large enough, so row 8 (1000 mW) is returned with exact false.
uint8_t ZV_VideoTX::find_power_row(int32_t mw, bool &exact) const
{
    exact = false;
    if (mw <= 0) {
        exact = mw == 0;
        return 0;
    }
    for (uint8_t row = 0; row <= TOP_POWER_ROW; row++) {
        if (_power_levels[row].mw >= mw) {
            exact = _power_levels[row].mw == mw;
            return exact ? row : uint8_t(row - 1);
        }
    }
    return TOP_POWER_ROW;
}

bool ZV_VideoTX::init()
{
    if (_initialised) {
        return false;
    }
    // Older firmware kept the options in 8 bits, so a negative value is its top bit set.
    if (_options.get() < 0) {
        _options.set_and_save(int16_t(_options.get() & 0xFF));
    }
    bool exact;
    _current_power = find_power_row(_power_mw.get(), exact);
    // A power between two rows is replaced by the row's own value, so 50 is saved as 25.
    if (!exact) {
        _power_mw.set_and_save(int16_t(_power_levels[_current_power].mw));
    }
    _current_band = uint8_t(_band.get());
    _current_channel = uint8_t(_channel.get());
    _current_frequency = uint16_t(_frequency_mhz.get());
    _current_options = uint16_t(_options.get());
    _current_enabled = _enabled.get() != 0;
    _initialised = true;
    return true;
}

void ZV_VideoTX::update(bool armed)
{
    if (_enabled.get() == 0) {
        return;
    }
    const uint16_t options = uint16_t(_options.get());
    // With PITMODE_ON_DISARM, options 5 becomes 4 when armed and 5 again when disarmed. With
    // PITMODE_UNTIL_ARM alone, 3 becomes 2 on arming and stays 2 after disarming.
    if ((options & (PITMODE_UNTIL_ARM | PITMODE_ON_DISARM)) != 0) {
        if (armed) {
            _options.set(int16_t(options & ~PITMODE));
        } else if ((options & PITMODE_ON_DISARM) != 0) {
            _options.set(int16_t(options | PITMODE));
        }
    }
    if (_power_mw.get() != int16_t(_power_levels[_current_power].mw)) {
        bool exact;
        const uint8_t row = find_power_row(_power_mw.get(), exact);
        // The change is undone only if its row is marked Inactive; otherwise the parameter is left
        // as set.
        if (_power_levels[row].active == PowerActive::Inactive) {
            _power_mw.set(int16_t(_power_levels[_current_power].mw));
        }
    }
}

void ZV_VideoTX::set_configured_power_mw(uint16_t mw)
{
    _power_mw.set_and_save_ifchanged(int16_t(mw));
}

namespace ZV {

ZV_VideoTX *vtx()
{
    return ZV_VideoTX::get_singleton();
}

} // namespace ZV
