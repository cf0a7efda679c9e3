/*
 * Defines the parameter table that covers the vehicle's RC channel objects.
 */
#include "vehicle/RC_Channel_Vanemast.h"

const ZV_Param::GroupInfo RC_Channels_Vanemast::var_info[] = {
    RC_CHANNELS_TABLE_ENTRIES(RC_Channels_Vanemast, RC_Channel_Vanemast, obj_channels),
    ZV_GROUPEND,
};
