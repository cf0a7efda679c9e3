/*
 * Starts each airspeed sensor with type and use at 0, behind a parameter group holding only its
 * end marker.
 */
#include "sensors/other/ZV_Airspeed.h"

// No entries reach the parameter tree.
const ZV_Param::GroupInfo ZV_Airspeed::var_info[] = {
    ZV_GROUPEND,
};

ZV_Airspeed::ZV_Airspeed()
{
    for (Params &p : _params) {
        p.type.set(0);
        p.use.set(0);
    }
}

ZV_Airspeed *ZV::airspeed()
{
    return ZV_Airspeed::get_singleton();
}
