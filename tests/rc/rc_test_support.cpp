/*
 * Puts process-wide fakes in place of the board's receiver, output driver and status-text sink, so
 * tests can set inputs and inspect results. The shared objects are function-local statics built on
 * first call, and reset() points the HAL at the fakes and returns everything to a known state.
 * Without it a test sees what the one before it left.
 */
#include "tests/rc/rc_test_support.h"

#include <stdarg.h>
#include <stdio.h>

#include "core/hal/ZV_HAL.h"

void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    // Longer texts are cut to 127 characters.
    char buf[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    rc_test::texts().push_back({severity, buf});
}

namespace rc_test {

const ZV_Param::GroupInfo TestRCChannels::var_info[] = {
    RC_CHANNELS_TABLE_ENTRIES(TestRCChannels, TestChannel, obj_channels),
    ZV_GROUPEND,
};

std::vector<StatusText> &texts()
{
    static std::vector<StatusText> t;
    return t;
}

TestRCChannels &channels()
{
    static TestRCChannels set;
    return set;
}

FakeRCInput &rcin()
{
    static FakeRCInput in;
    return in;
}

FakeRCOutput &rcout()
{
    static FakeRCOutput out;
    return out;
}

TestChannel &test_channel(uint8_t i)
{
    return channels().obj_channels[i];
}

void reset()
{
    ZV_HAL::get_HAL_mutable().rcin = &rcin();
    ZV_HAL::get_HAL_mutable().rcout = &rcout();
    // Assigned over rather than rebuilt, so the addresses just given to the HAL stay valid.
    rcin() = FakeRCInput();
    rcout() = FakeRCOutput();
    TestRCChannels &set = channels();
    ZV_Param::setup_object_defaults(&set, RC_Channels::var_info);
    for (uint8_t i = 0; i < RC_Channels::NUM_RC_CHANNELS; i++) {
        ZV_Param::setup_object_defaults(&set.obj_channels[i], RC_Channel::var_info);
        set.obj_channels[i].clear_override();
        set.obj_channels[i].set_ch_in(i);
        set.obj_channels[i].set_radio_in(0);
        set.obj_channels[i].set_angle(4500);
        set.obj_channels[i].reset_switch_position();
    }
    set.set_gcs_overrides_enabled(true);
    set.set_aux_hooks(nullptr);
    texts().clear();
}

} // namespace rc_test
