/*
 * Ties the test vehicle's parameters to its link classes: the root table names members of the one
 * object that vehicle() returns, and the two sysid getters read their values back from it.
 * TestGroup's constructor reads the group table, which stands above the root table and so is
 * initialised before it.
 */
#include "tests/gcs/support/test_vehicle.h"

uint8_t GCS_MAVLINK_Test::sysid_my_gcs() const
{
    // The value is cut to its low byte: 255 stays 255, 256 would read as 0.
    return uint8_t(vehicle().sysid_my_gcs.get());
}

uint8_t GCS_Test::sysid_this_mav() const
{
    return uint8_t(vehicle().sysid_this_mav.get());
}

const ZV_Param::GroupInfo TestGroup::var_info[] = {
    ZV_GROUPINFO("SMALL", 1, TestGroup, small, 3),
    ZV_GROUPINFO("BIG", 2, TestGroup, big, 100000),
    ZV_GROUPINFO("GAIN", 3, TestGroup, gain, 0.5f),
    ZV_GROUPINFO("OFS", 4, TestGroup, offset, 0),
    ZV_GROUPINFO_FLAGS("SECRET", 5, TestGroup, secret, 7, ZV_PARAM_FLAG_INTERNAL_USE_ONLY),
    ZV_GROUPINFO("SIXTEENCHAR", 6, TestGroup, sixteen, 0),
    ZV_GROUPEND,
};

TestVehicle &vehicle()
{
    // Built on the first call, so the root table can refer to its members while static objects are
    // still being initialised.
    static TestVehicle v;
    return v;
}

// The 2 of SYSID_THISMAV matches the default target of param_set, and the 255 of SYSID_MYGCS the
// system id of gcs_peer.
const ZV_Param::Info TestVehicle::var_info[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, vehicle().format_version, 0),
    ZV_ROOT_SCALAR("SYSID_THISMAV", 102, vehicle().sysid_this_mav, 2),
    ZV_ROOT_SCALAR("SYSID_MYGCS", 103, vehicle().sysid_my_gcs, 255),
    ZV_ROOT_GROUP("SR0_", 100, vehicle().gcs.chan_parameters[0], GCS_MAVLINK_Parameters),
    ZV_ROOT_GROUP("SR1_", 101, vehicle().gcs.chan_parameters[1], GCS_MAVLINK_Parameters),
    ZV_ROOT_GROUP("SR2_", 116, vehicle().gcs.chan_parameters[2], GCS_MAVLINK_Parameters),
    ZV_ROOT_GROUP("SR3_", 139, vehicle().gcs.chan_parameters[3], GCS_MAVLINK_Parameters),
    ZV_ROOT_GROUP("SR4_", 150, vehicle().gcs.chan_parameters[4], GCS_MAVLINK_Parameters),
    ZV_ROOT_GROUP("SERIAL", 144, vehicle().serial_manager, ZV_SerialManager),
    ZV_ROOT_GROUP("MAV_", 231, vehicle().gcs, GCS),
    ZV_ROOT_GROUP("TEST_", 232, vehicle().test, TestGroup),
    ZV_ROOT_END,
};
