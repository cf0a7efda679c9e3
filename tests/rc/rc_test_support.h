// Doubles shared by the RC input and servo output tests: a receiver and an output driver in
// place of the board's, the status texts sent, and the one channel set of the process.
#pragma once

#include <string>
#include <vector>

#include "core/rc/RC_Channels.h"
#include "platform/board/Absent.h"

namespace rc_test {

struct StatusText {
    uint8_t severity;
    std::string text;
};
std::vector<StatusText> &texts();

class FakeRCInput : public Absent::RCInput {
public:
    uint16_t pulses[16] = {};
    uint8_t channels = 8;
    bool fresh = false;

    bool new_input(void) override
    {
        const bool f = fresh;
        fresh = false;
        return f;
    }
    uint8_t num_channels() override { return channels; }
    uint16_t read(uint8_t ch) override { return ch < 16 ? pulses[ch] : 0; }
};

class FakeRCOutput : public Absent::RCOutput {
public:
    uint16_t width[16] = {};
    uint32_t written_mask = 0;
    uint32_t enabled_mask = 0;
    uint16_t default_rate = 0;
    uint32_t disabled_for_digital = 0;
    int pushes = 0;

    void write(uint8_t chan, uint16_t period_us) override
    {
        if (chan < 16) {
            width[chan] = period_us;
            written_mask |= 1u << chan;
        }
    }
    void enable_ch(uint8_t chan) override { enabled_mask |= 1u << chan; }
    void disable_ch(uint8_t chan) override { enabled_mask &= ~(1u << chan); }
    void set_default_rate(uint16_t rate_hz) override { default_rate = rate_hz; }
    uint32_t get_disabled_channels(uint32_t digital_mask) override { return disabled_for_digital; }
    void push() override { pushes++; }
};

// A channel whose limits a test sets.
class TestChannel : public RC_Channel {
public:
    void configure(int16_t min, int16_t trim, int16_t max, int16_t dz, bool reversed)
    {
        _radio_min.set(min);
        _radio_trim.set(trim);
        _radio_max.set(max);
        _dead_zone.set(dz);
        _reversed.set(reversed ? 1 : 0);
    }
    void set_option(int16_t o) { _option.set(o); }
};

class TestRCChannels : public RC_Channels {
public:
    RC_Channel *channel(uint8_t chan) override { return chan < NUM_RC_CHANNELS ? &obj_channels[chan] : nullptr; }
    int8_t flight_mode_channel_number() const override { return 1; }

    void set_override_time(float s) { _override_timeout.set(s); }
    void set_options(int32_t o) { _options.set(o); }

    TestChannel obj_channels[NUM_RC_CHANNELS];
    static const ZV_Param::GroupInfo var_info[];
};

// The process's channel set, with the receiver and output doubles installed in hal and every
// channel back at its defaults and without overrides.
TestRCChannels &channels();
FakeRCInput &rcin();
FakeRCOutput &rcout();
// Configures channel i of the set.
TestChannel &test_channel(uint8_t i);
void reset();

} // namespace rc_test
