// The node's ESC and actuator values from output pulses, the fix status of a CAN receiver, and
// the node ids the node refuses to start with.
#include <gtest/gtest.h>

#include <math.h>

#include "core/can/ZV_DroneCAN.h"
#include <string>

#include "core/can/ZV_CANManager.h"
#include "sensors/gps/ZV_GPS_DroneCAN.h"
#include "tests/can/can_manager_access.h"
#include "tests/can/dronecan_test_access.h"

TEST(DroneCANOutputs, EscValuesStayInsideTheirFieldInBothModes)
{
    struct Row {
        float unity;
        bool reversible;
        int16_t expect;
    };
    // Unity from a 1000..2000 us range: 1000 us is -1, 1500 us 0, 2000 us +1. Pulses beyond
    // the range give |unity| > 1 and must clamp, never wrap the 14-bit field to the other
    // direction.
    const Row rows[] = {
        {-1.0f, false, 0},    {0.0f, false, 4095},  {1.0f, false, 8191},      {1.4f, false, 8191},
        {-1.6f, false, 0},    {-1.0f, true, -8191}, {0.0f, true, 0},          {0.5f, true, 4095},
        {1.0f, true, 8191},   {1.3f, true, 8191},   {-2.5f, true, -8191},     {NAN, true, 0},
        {NAN, false, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(ZV_DroneCAN::scale_esc_output(r.unity, r.reversible), r.expect)
            << r.unity << (r.reversible ? " reversible" : "");
    }
}

TEST(DroneCANOutputs, ActuatorUnitlessValueFromPulse)
{
    const struct {
        uint16_t pulse;
        float expect;
    } rows[] = {{1000, -1.0f}, {1500, 0.0f}, {2000, 1.0f}, {1250, -0.5f}, {800, -1.0f}, {2300, 1.0f}};
    for (const auto &r : rows) {
        EXPECT_FLOAT_EQ(ZV_DroneCAN::scale_actuator_output(r.pulse), r.expect) << r.pulse;
    }
}

TEST(DroneCANGps, FixStatusFromStatusModeAndSubMode)
{
    const struct {
        uint8_t status, mode, sub_mode;
        ZV_GPS::GPS_FixStatus expect;
    } rows[] = {
        {0, 0, 0, ZV_GPS::NO_FIX},         {1, 0, 0, ZV_GPS::NO_FIX},
        {2, 0, 0, ZV_GPS::GPS_OK_FIX_2D},  {3, 0, 0, ZV_GPS::GPS_OK_FIX_3D},
        {3, 1, 0, ZV_GPS::GPS_OK_FIX_3D_DGPS}, {3, 2, 0, ZV_GPS::GPS_OK_FIX_3D_RTK_FLOAT},
        {3, 2, 1, ZV_GPS::GPS_OK_FIX_3D_RTK_FIXED},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(ZV_GPS_DroneCAN::fix_status(r.status, r.mode, r.sub_mode), r.expect)
            << int(r.status) << "/" << int(r.mode) << "/" << int(r.sub_mode);
    }
}

TEST(DroneCANStart, ANodeIdOutsideOneTo125RefusesStartWithACanLogText)
{
    ZV_CANManager &mgr = ZV::can();
    CANManagerTestAccess::start_log(mgr, ZV_CANManager::LOG_ERROR);
    for (const int8_t id : {int8_t(0), int8_t(-1), int8_t(126), int8_t(127)}) {
        ZV_DroneCAN node(0);
        DroneCANTestAccess::set_node(node, id);
        node.init(0, false);
        EXPECT_FALSE(node.initialized()) << int(id);
        const std::string text = "DroneCAN: node id " + std::to_string(id) + " outside 1..125";
        EXPECT_NE(CANManagerTestAccess::log(mgr).find(text), std::string::npos) << CANManagerTestAccess::log(mgr);
    }
}
