/*
 * The vehicle's RC input channels: 16 plain channels; the manual mode reads channels 1 and 2.
 */
#pragma once

#include "core/rc/RC_Channels.h"

class RC_Channel_Vanemast : public RC_Channel {
};

class RC_Channels_Vanemast : public RC_Channels {
public:
    RC_Channel *channel(uint8_t chan) override { return chan < NUM_RC_CHANNELS ? &obj_channels[chan] : nullptr; }
    int8_t flight_mode_channel_number() const override { return 1; }

    static const ZV_Param::GroupInfo var_info[];

private:
    RC_Channel_Vanemast obj_channels[NUM_RC_CHANNELS];
};
