/*
 * Feeds the sixteen input channels from the receiver and from ground-station overrides, and
 * answers questions about the set as a whole. init() numbers the channels, runs their start-up
 * functions and makes the first mode switch read; after that, read_input() refreshes the channels
 * when either source has something new. The static methods reach the set through _singleton and
 * tolerate its absence where they use it, whereas rc() needs it to exist. Channel storage and the
 * mode channel's number come from a derived class.
 */
#include "core/rc/RC_Channels.h"

#include <float.h>
#include <string.h>

#include "core/hal/ZV_HAL.h"

RC_Channels *RC_Channels::_singleton;

const ZV_Param::GroupInfo RC_Channels::var_info[] = {
    ZV_GROUPINFO("_OVERRIDE_TIME", 1, RC_Channels, _override_timeout, 3.0f),
    ZV_GROUPINFO("_OPTIONS", 2, RC_Channels, _options, 32),
    ZV_GROUPINFO("_PROTOCOLS", 3, RC_Channels, _protocols, 1),
    ZV_GROUPINFO("_FS_TIMEOUT", 4, RC_Channels, _fs_timeout, 1.0f),
    ZV_GROUPEND,
};

// Registers the object for rc() and the static methods. A second instance ends in a panic, because
// those callers can address just one set.
RC_Channels::RC_Channels()
{
    if (_singleton != nullptr) {
        ZV_HAL::panic("RC_Channels must be singleton");
    }
    _singleton = this;
    ZV_Param::setup_object_defaults(this, var_info);
}

// Dereferences the pointer unchecked, so it must not be called before the set is constructed.
RC_Channels &rc()
{
    return *RC_Channels::get_singleton();
}

RCMapper *ZV::rcmap()
{
    return nullptr;
}

void RC_Channels::init()
{
    // Numbering is a pass of its own, so every channel knows its number before any auxiliary
    // function runs. The number is also the receiver index that update() reads.
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        channel(i)->set_ch_in(i);
    }
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        channel(i)->init_aux();
    }
    RC_Channel *mode = flight_mode_channel();
    if (mode != nullptr) {
        // Makes the next accepted position count as a change, so the mode is reported even if the
        // switch has not moved.
        mode->reset_switch_position();
    }
    read_mode_switch();
}

// Returns true when at least one channel found a source, whether or not its value differs. New
// data from either source refreshes all the channels and the input time.
bool RC_Channels::read_input()
{
    if (hal.rcin->new_input()) {
        _has_had_rc_receiver = true;
    } else if (!_has_new_overrides) {
        return false;
    }
    _has_new_overrides = false;
    _last_update_ms = ZV_HAL::millis();
    bool changed = false;
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        // The |= form calls update() for each channel; a short-circuiting || would stop updating
        // after the first success.
        changed |= channel(i)->update();
    }
    return changed;
}

// Reports a debounced position once, when it changes. The base has_valid_input() returns false, so
// a derived set must override it for anything to happen here.
void RC_Channels::read_mode_switch()
{
    if (!has_valid_input()) {
        return;
    }
    RC_Channel *c = flight_mode_channel();
    if (c == nullptr) {
        return;
    }
    // Taken before the read, because read_6pos_switch() may itself update the accepted position.
    const int8_t before = c->switch_position();
    int8_t pos = -1;
    if (c->read_6pos_switch(pos) && pos != before) {
        c->mode_switch_changed(pos);
    }
}

uint8_t RC_Channels::get_radio_in(uint16_t *chans, uint8_t num_channels)
{
    // Entries past the sixteenth stay zero: a request for 18 clears 18, fills 16 and returns 16.
    memset(chans, 0, num_channels * sizeof(*chans));
    RC_Channels *set = get_singleton();
    if (set == nullptr) {
        return 0;
    }
    const uint8_t n = num_channels < NUM_RC_CHANNELS ? num_channels : NUM_RC_CHANNELS;
    for (uint8_t i = 0; i < n; i++) {
        chans[i] = set->channel(i)->get_radio_in();
    }
    return n;
}

uint8_t RC_Channels::get_valid_channel_count()
{
    const uint8_t n = hal.rcin->num_channels();
    return n < NUM_RC_CHANNELS ? n : NUM_RC_CHANNELS;
}

int16_t RC_Channels::get_receiver_rssi()
{
    return hal.rcin->get_rssi();
}

// Bit 0 stands for the first channel. An override is reported while it is live, even if
// OPTION_IGNORE_OVERRIDES keeps update() from using it.
uint16_t RC_Channels::get_override_mask()
{
    RC_Channels *set = get_singleton();
    uint16_t mask = 0;
    if (set == nullptr) {
        return 0;
    }
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        if (set->channel(i)->has_override()) {
            mask |= uint16_t(1u << i);
        }
    }
    return mask;
}

// A channel index of 16 or more is ignored, as is a call made before the set exists.
void RC_Channels::set_override(uint8_t chan, int16_t value, uint32_t timestamp_ms)
{
    RC_Channels *set = get_singleton();
    if (set != nullptr && chan < NUM_RC_CHANNELS) {
        set->channel(chan)->set_override(uint16_t(value), timestamp_ms);
    }
}

void RC_Channels::clear_overrides()
{
    RC_Channels *set = get_singleton();
    if (set == nullptr) {
        return;
    }
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        set->channel(i)->clear_override();
    }
}

bool RC_Channels::receiver_bind(int dsmMode)
{
    return hal.rcin->rc_bind(dsmMode);
}

uint32_t RC_Channels::enabled_protocols()
{
    RC_Channels *set = get_singleton();
    return set != nullptr ? uint32_t(set->_protocols.get()) : 1u;
}

bool RC_Channels::override_never_expires() const
{
    // Tiny negative values count as zero, which means off, rather than as no expiry.
    return _override_timeout.get() < -FLT_EPSILON;
}

// Converts seconds to whole milliseconds, 3.0 to 3000. A negative setting also gives 0, so ask
// override_never_expires() first.
uint32_t RC_Channels::override_timeout_ms() const
{
    const float t = _override_timeout.get();
    return t > 0.0f ? uint32_t(t * 1000.0f) : 0u;
}

void RC_Channels::set_gcs_overrides_enabled(bool enable)
{
    _gcs_overrides_enabled = enable;
    if (!enable) {
        // Stops overrides already in effect, which would otherwise last until their timeout.
        // Enabling again does not bring them back.
        clear_overrides();
    }
}

// The configured number counts from 1 and the array from 0. A number outside 1 to 16 gives null,
// which callers must check.
RC_Channel *RC_Channels::flight_mode_channel()
{
    const int8_t n = flight_mode_channel_number();
    if (n < 1 || n > NUM_RC_CHANNELS) {
        return nullptr;
    }
    return channel(uint8_t(n - 1));
}

bool RC_Channels::flight_mode_channel_conflicts_with_rc_option()
{
    RC_Channel *c = flight_mode_channel();
    return c != nullptr && c->option() != RC_Channel::AUX_FUNC::DO_NOTHING;
}

// The lowest-numbered match wins when several channels share an option.
RC_Channel *RC_Channels::find_channel_for_option(RC_Channel::AUX_FUNC option)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c->option() == option) {
            return c;
        }
    }
    return nullptr;
}

bool RC_Channels::duplicate_options_exist()
{
    // One bit per option below 256: option 150 uses word 4, bit 22. Option 0 is skipped because
    // many channels may be unassigned.
    uint32_t seen[256 / 32] = {};
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        const uint16_t opt = uint16_t(channel(i)->option());
        if (opt == 0 || opt >= 256) {
            continue;
        }
        if ((seen[opt / 32] & (1u << (opt % 32))) != 0) {
            return true;
        }
        seen[opt / 32] |= 1u << (opt % 32);
    }
    return false;
}

// Visits all channels instead of stopping at the first match, since an option may be assigned more
// than once.
void RC_Channels::convert_options(RC_Channel::AUX_FUNC old_option, RC_Channel::AUX_FUNC new_option)
{
    for (uint8_t i = 0; i < NUM_RC_CHANNELS; i++) {
        RC_Channel *c = channel(i);
        if (c->option() == old_option) {
            c->option_param().set_and_save(int16_t(new_option));
        }
    }
}
