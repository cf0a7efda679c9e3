/*
 * Registers the two moving-baseline parameters, TYPE and OFS, and sets up their defaults on
 * construction.
 */
#include "sensors/gps/MovingBase.h"

const ZV_Param::GroupInfo MovingBase::var_info[] = {
    ZV_GROUPINFO("TYPE", 1, MovingBase, _type, 0),
    ZV_GROUPINFO("OFS", 2, MovingBase, _base_offset, 0),
    ZV_GROUPEND,
};

MovingBase::MovingBase()
{
    ZV_Param::setup_object_defaults(this, var_info);
}
