#pragma once

#include <stdint.h>

#include "core/param/ZV_Param.h"
#include "core/rc/RC_AuxHooks.h"
#include "core/rc/RC_Channel.h"

/*
 * The 16 RC input channels: reads the receiver (hal.rcin) or the ground-station overrides into
 * the channels and runs the auxiliary functions at start. The vehicle derives its own set,
 * which holds the channels (see RC_CHANNELS_TABLE_ENTRIES).
 */
class RC_Channels {
public:
    static constexpr uint8_t NUM_RC_CHANNELS = 16;

    // RC_OPTIONS bits.
    static constexpr uint32_t OPTION_IGNORE_RECEIVER = 0x1;
    static constexpr uint32_t OPTION_IGNORE_OVERRIDES = 0x2;
    static constexpr uint32_t OPTION_ARMING_CHECK_THROTTLE = 0x20;
    static constexpr uint32_t OPTION_SWITCH_REVERSED = 0x80;

    RC_Channels();
    RC_Channels(const RC_Channels &) = delete;
    RC_Channels &operator=(const RC_Channels &) = delete;

    // Vehicle-specific answers, in this order.
    virtual RC_Channel *channel(uint8_t chan) = 0;
    virtual void read_mode_switch();
    virtual bool in_rc_failsafe() const { return true; }
    virtual bool has_valid_input() const { return false; }
    virtual RC_Channel *get_arming_channel(void) const { return nullptr; }
    virtual bool arming_check_throttle() const { return option_is_enabled(OPTION_ARMING_CHECK_THROTTLE); }
    virtual int8_t flight_mode_channel_number() const = 0;

    void init();
    // True when a channel changed; false without new receiver input or overrides.
    bool read_input();

    // Zero-fills chans and copies up to 16 raw inputs; returns the count.
    static uint8_t get_radio_in(uint16_t *chans, uint8_t num_channels);
    static uint8_t get_valid_channel_count();
    static int16_t get_receiver_rssi();
    static uint16_t get_override_mask();
    // Channels 0..15; timestamp 0 means now.
    static void set_override(uint8_t chan, int16_t value, uint32_t timestamp_ms = 0);
    static void clear_overrides();
    static bool receiver_bind(int dsmMode);
    // RC_PROTOCOLS; 1 without a channel set.
    static uint32_t enabled_protocols();

    RC_Channel *flight_mode_channel();
    bool flight_mode_channel_conflicts_with_rc_option();
    RC_Channel *find_channel_for_option(RC_Channel::AUX_FUNC option);
    // True when an option below 256 is on two channels.
    bool duplicate_options_exist();
    // Every channel with option old_option gets new_option, saved.
    void convert_options(RC_Channel::AUX_FUNC old_option, RC_Channel::AUX_FUNC new_option);

    bool option_is_enabled(uint32_t option) const { return (uint32_t(_options.get()) & option) != 0; }
    uint32_t options() const { return uint32_t(_options.get()); }
    // RC_OVERRIDE_TIME: overrides never expire below zero, are off at zero.
    bool override_never_expires() const;
    uint32_t override_timeout_ms() const;

    bool gcs_overrides_enabled() const { return _gcs_overrides_enabled; }
    void set_gcs_overrides_enabled(bool enable);
    bool has_had_rc_receiver() const { return _has_had_rc_receiver; }
    bool has_had_rc_override() const { return _has_had_override; }
    uint32_t last_input_ms() const { return _last_update_ms; }
    void new_override_received()
    {
        _has_new_overrides = true;
        _has_had_override = true;
    }

    static RC_Channels *get_singleton() { return _singleton; }

    void set_aux_hooks(RC_AuxHooks *hooks) { _aux_hooks = hooks; }
    RC_AuxHooks &aux_hooks() { return _aux_hooks != nullptr ? *_aux_hooks : _no_hooks; }

    static const ZV_Param::GroupInfo var_info[];

protected:
    ZV_Float _override_timeout;
    ZV_Int32 _options;
    ZV_Int32 _protocols;
    ZV_Float _fs_timeout;

private:
    static RC_Channels *_singleton;

    uint32_t _last_update_ms = 0;
    bool _has_new_overrides = false;
    bool _has_had_rc_receiver = false;
    bool _has_had_override = false;
    bool _gcs_overrides_enabled = true;
    RC_AuxHooks *_aux_hooks = nullptr;
    RC_AuxHooks _no_hooks;
};

// The one channel set.
RC_Channels &rc();

class RCMapper;
namespace ZV {
// Never created in this system: null.
RCMapper *rcmap();
}

/*
 * The parameter table of a derived set holding its channels in the array `member`: the
 * channels "1_" .. "16_" at indices 1..16, then the set's own parameters as an extension at
 * index 17. End the table with ZV_GROUPEND after these entries.
 */
#define RC_CHANNEL_SUBGROUP(n, clazz, chclazz, member) ZV_SUBGROUPINFO(member[n - 1], #n "_", n, clazz, chclazz)
#define RC_CHANNELS_TABLE_ENTRIES(clazz, chclazz, member)                                                      \
    RC_CHANNEL_SUBGROUP(1, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(2, clazz, chclazz, member),            \
        RC_CHANNEL_SUBGROUP(3, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(4, clazz, chclazz, member),        \
        RC_CHANNEL_SUBGROUP(5, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(6, clazz, chclazz, member),        \
        RC_CHANNEL_SUBGROUP(7, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(8, clazz, chclazz, member),        \
        RC_CHANNEL_SUBGROUP(9, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(10, clazz, chclazz, member),       \
        RC_CHANNEL_SUBGROUP(11, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(12, clazz, chclazz, member),      \
        RC_CHANNEL_SUBGROUP(13, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(14, clazz, chclazz, member),      \
        RC_CHANNEL_SUBGROUP(15, clazz, chclazz, member), RC_CHANNEL_SUBGROUP(16, clazz, chclazz, member),      \
        ZV_SUBGROUPEXTENSION("", 17, RC_Channels, var_info)
