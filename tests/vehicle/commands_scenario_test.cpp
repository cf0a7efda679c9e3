// A ground station drives the unit over MAVLink: servo arming, servo test, mode changes,
// guided attitude targets, manual pointing and the home upload.
#include <gtest/gtest.h>

#include <math.h>

#include "core/math/scalar.h"
#include "tests/vehicle/support/ground_station.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {


// Sends a MISSION_ITEM and returns the type of its MISSION_ACK (-1 without one).
int mission_item(VehicleWorld &w, uint16_t seq, uint8_t frame, float x, float y, float z)
{
    // Lat, lng and alt go out as plain floats in degrees and metres. Neither frame nor seq is
    // checked here, so callers can also send forms the unit has to refuse.
    mavlink_mission_item_t item{};
    item.target_system = UNIT_SYSID;
    item.target_component = 1;
    item.seq = seq;
    item.frame = frame;
    item.command = MAV_CMD_NAV_WAYPOINT;
    item.x = x;
    item.y = y;
    item.z = z;
    // Clearing first matters because the wait below takes the first MISSION_ACK it finds. One left
    // from an earlier item would otherwise be read as the answer to this one.
    w.gcs.clear();
    w.gcs.send(mavlink_msg_mission_item_encode_status, item);
    // No MAV_MISSION_RESULT is negative, so a missing answer cannot match a value a caller
    // expects.
    int type = -1;
    w.wait_for(
        [&] {
            const std::vector<const Received *> acks = w.gcs.of(MAVLINK_MSG_ID_MISSION_ACK);
            if (acks.empty()) {
                return false;
            }
            mavlink_mission_ack_t ack;
            mavlink_msg_mission_ack_decode(&acks.front()->msg, &ack);
            // The answer has to be addressed to the sender's own ids, 255 and 190, not broadcast.
            EXPECT_EQ(ack.target_system, 255);
            EXPECT_EQ(ack.target_component, 190);
            type = ack.type;
            return true;
        },
        2000);
    return type;
}

// Sends roll 0, pitch 10 degrees and the given yaw as a quaternion. This message gets no
// acknowledgement, so the helper only gives the unit 100 ms to take it in, and callers judge the
// result by the state of guided mode. With corrupt set, the first component is infinite and the
// rest stay valid.
void set_attitude_target(VehicleWorld &w, float yaw_deg, uint8_t type_mask, uint8_t target = UNIT_SYSID, bool corrupt = false)
{
    mavlink_set_attitude_target_t t{};
    Quaternion q;
    q.from_euler(0.0f, radians(10.0f), radians(yaw_deg));
    t.q[0] = corrupt ? INFINITY : q.q1;
    t.q[1] = q.q2;
    t.q[2] = q.q3;
    t.q[3] = q.q4;
    t.type_mask = type_mask;
    t.target_system = target;
    t.target_component = 1;
    w.gcs.send(mavlink_msg_set_attitude_target_encode_status, t);
    w.sleep_ms(100);
}

// Reads the target that guided mode holds, not where the servos point, so a check on it does not
// depend on how far the mount has moved.
float guided_yaw_deg(Vanemast &v)
{
    return degrees(v.mode_guided.target_attitude().get_euler_yaw());
}

// Old heartbeats are dropped and a new one awaited, so the result shows the state after the
// caller's last command. Without a heartbeat in 2 s it is 0, which no caller expects.
uint8_t last_base_mode(VehicleWorld &w)
{
    w.gcs.clear();
    w.wait_for([&] { return w.gcs.count(MAVLINK_MSG_ID_HEARTBEAT) > 0; }, 2000);
    const std::vector<const Received *> hb = w.gcs.of(MAVLINK_MSG_ID_HEARTBEAT);
    return hb.empty() ? 0 : mavlink_msg_heartbeat_get_base_mode(&hb.back()->msg);
}

// All steps run on one unit and build on each other: the mode, the arming state and the stored
// home left by one block are the starting point of the next, so blocks cannot be reordered freely.
TEST(CommandsScenario, AGroundStationArmsTestsServosChangesModesAndUploadsHome)
{
    const int code = run_vehicle_world([](VehicleWorld &w) {
        Vanemast &v = w.vehicle();
        ASSERT_TRUE(w.wait_for([&] { return v.current_mode().number() == Mode::Number::AUTO; }, 30000));
        w.send_heartbeat(w.gcs, MAV_TYPE_GCS);
        mavlink_set_mode_t safety_off{};
        safety_off.target_system = UNIT_SYSID;
        safety_off.base_mode = MAV_MODE_FLAG_SAFETY_ARMED;
        w.gcs.send(mavlink_msg_set_mode_encode_status, safety_off);
        w.sleep_ms(200);

        // Servo arming without a mode change.
        EXPECT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.5f), MAV_RESULT_UNSUPPORTED);
        // 0.5 is neither arm (1) nor disarm (0), so the refused request must leave the servos
        // armed.
        EXPECT_TRUE(hal.util->get_soft_armed());
        EXPECT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(hal.util->get_soft_armed());
        EXPECT_EQ(v.get_mode(), uint8_t(Mode::Number::AUTO));
        // 25 is 16 + 8 + 1. Arming adds the MAV_MODE_FLAG_SAFETY_ARMED bit, 128, which gives the
        // 153 expected below.
        EXPECT_EQ(last_base_mode(w), 25);
        EXPECT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 1.0f), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(last_base_mode(w), 153) << "AUTO, safety off, armed";

        // Servo test: a bad channel or width still switches the mode, and fails.
        EXPECT_EQ(command(w, MAV_CMD_DO_SET_SERVO, 3.0f, 1500.0f), MAV_RESULT_FAILED);
        EXPECT_EQ(v.get_mode(), uint8_t(Mode::Number::SERVO_TEST));
        EXPECT_EQ(command(w, MAV_CMD_DO_SET_SERVO, NAN, 1500.0f), MAV_RESULT_FAILED);
        EXPECT_EQ(command(w, MAV_CMD_DO_SET_SERVO, 1.0f, 1800.0f), MAV_RESULT_ACCEPTED);
        w.sleep_ms(100);
        EXPECT_NEAR(w.pan_us(), 1800, 2);
        EXPECT_EQ(command(w, MAV_CMD_DO_SET_SERVO, 2.0f, 2500.0f), MAV_RESULT_ACCEPTED);
        w.sleep_ms(100);
        EXPECT_NEAR(w.tilt_us(), 1900, 2) << "held to the output's limit";
        // Going back to AUTO leaves SERVO_TEST, so that the refused mode request below shows as a
        // mode that stays AUTO.
        EXPECT_EQ(command(w, MAV_CMD_MISSION_START, 0.0f), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(v.get_mode(), uint8_t(Mode::Number::AUTO));

        // Mode requests: INITIALISING cannot be asked for; GUIDED can.
        mavlink_set_mode_t to_mode{};
        to_mode.target_system = UNIT_SYSID;
        to_mode.base_mode = MAV_MODE_FLAG_CUSTOM_MODE_ENABLED;
        to_mode.custom_mode = 16;
        w.gcs.send(mavlink_msg_set_mode_encode_status, to_mode);
        w.sleep_ms(200);
        EXPECT_EQ(v.get_mode(), uint8_t(Mode::Number::AUTO));
        to_mode.custom_mode = 4;
        w.gcs.send(mavlink_msg_set_mode_encode_status, to_mode);
        w.sleep_ms(200);
        // Fatal on failure, as the attitude targets below are judged by what guided mode holds.
        ASSERT_EQ(v.get_mode(), uint8_t(Mode::Number::GUIDED));

        // Guided attitude targets: taken only in the accepted form, for this system.
        set_attitude_target(w, 90.0f, 0x41);
        EXPECT_NEAR(guided_yaw_deg(v), 90.0f, 0.1f);
        // Three targets that must be ignored: an extra bit in the type mask, another system's id,
        // and an infinite quaternion component. Each asks for 30 degrees, so if one were taken the
        // yaw would no longer read 90.
        set_attitude_target(w, 30.0f, 0x41 | 0x80);
        set_attitude_target(w, 30.0f, 0x41, 9);
        set_attitude_target(w, 30.0f, 0x41, UNIT_SYSID, true);
        EXPECT_NEAR(guided_yaw_deg(v), 90.0f, 0.1f) << "ignored attitude target taken";
        EXPECT_TRUE(isfinite(v.pointing_status.yaw_error_bf));

        // Manual pointing from the ground station.
        mavlink_manual_control_t mc{};
        mc.target = 9;
        mc.x = 100;
        mc.y = 20;
        w.gcs.send(mavlink_msg_manual_control_encode_status, mc);
        w.sleep_ms(100);
        EXPECT_FALSE(v.pointing_status.manual_pitch) << "addressed to another system";
        mc.target = UNIT_SYSID;
        // 32767 is the largest int16, which MAVLink uses for an axis that is not in use. Yaw
        // therefore does not become manual while pitch does, yet the raw number still lands in
        // bearing_deg.
        mc.x = 32767;
        mc.y = 500;
        w.gcs.send(mavlink_msg_manual_control_encode_status, mc);
        w.sleep_ms(100);
        EXPECT_FALSE(v.pointing_status.manual_yaw);
        EXPECT_TRUE(v.pointing_status.manual_pitch);
        EXPECT_EQ(v.pointing_status.bearing_deg, 32767.0f);
        EXPECT_EQ(v.pointing_status.pitch_deg, 500.0f);

        // Home upload: only after a partial list starting at 0, and only a real position.
        EXPECT_EQ(mission_item(w, 0, MAV_FRAME_GLOBAL, -35.1f, 149.2f, 600.0f), MAV_MISSION_ERROR);
        EXPECT_EQ(v.g.command_total.get(), 0);
        mavlink_mission_write_partial_list_t list{};
        list.target_system = UNIT_SYSID;
        list.target_component = 1;
        w.gcs.send(mavlink_msg_mission_write_partial_list_encode_status, list);
        w.sleep_ms(100);
        // The refusals from here on do not end the upload: the item with seq 1 is accepted
        // afterwards without a new partial list.
        EXPECT_EQ(mission_item(w, 0, 6, -35.1f, 149.2f, 600.0f), MAV_MISSION_UNSUPPORTED_FRAME);
        EXPECT_EQ(mission_item(w, 0, MAV_FRAME_GLOBAL, NAN, 149.2f, 600.0f), MAV_MISSION_ERROR);
        EXPECT_EQ(mission_item(w, 0, MAV_FRAME_GLOBAL, 95.0f, 149.2f, 600.0f), MAV_MISSION_ERROR);
        // An item other than 0 is acknowledged but not kept as home, so command_total stays 0.
        EXPECT_EQ(mission_item(w, 1, MAV_FRAME_GLOBAL, -35.1f, 149.2f, 600.0f), MAV_MISSION_ACCEPTED);
        EXPECT_EQ(v.g.command_total.get(), 0);
        EXPECT_EQ(mission_item(w, 0, MAV_FRAME_GLOBAL_RELATIVE_ALT, -35.1f, 149.2f, 600.0f), MAV_MISSION_ACCEPTED);
        EXPECT_TRUE(w.gcs.saw_text("New HOME received"));
        EXPECT_EQ(v.g.command_total.get(), 1);
        // Degrees arrive as a 32-bit float, hence the tolerance in units of 1e-7 degree. The float
        // nearest 149.2 is about 30 units too low, and the one nearest -35.1 is off by about 15,
        // so 40 covers both.
        EXPECT_NEAR(v.own_location.lat, -351000000, 40);
        EXPECT_NEAR(v.own_location.lng, 1492000000, 40);
        Location stored;
        ASSERT_TRUE(v.get_home_eeprom(stored));
        EXPECT_EQ(stored.lat, v.own_location.lat);
        EXPECT_EQ(stored.lng, v.own_location.lng);
        // 600 m is kept as 60000 cm.
        EXPECT_EQ(stored.alt, 60000);
        EXPECT_EQ(stored.get_alt_frame(), Location::AltFrame::ABSOLUTE) << "read back as absolute";
        // The upload is over.
        EXPECT_EQ(mission_item(w, 0, MAV_FRAME_GLOBAL, -35.2f, 149.2f, 600.0f), MAV_MISSION_ERROR);

        // With MAV_OPTIONS bit 0 only the own ground station is obeyed; the target's reports
        // are still taken.
        mavlink_param_set_t enforce{};
        strncpy(enforce.param_id, "MAV_OPTIONS", sizeof(enforce.param_id));
        enforce.param_value = 1;
        enforce.target_system = UNIT_SYSID;
        enforce.target_component = 1;
        enforce.param_type = MAV_PARAM_TYPE_INT16;
        w.gcs.send(mavlink_msg_param_set_encode_status, enforce);
        w.sleep_ms(200);
        // The servos must still be armed here, or the disarm sent by the other system could not
        // show an effect.
        ASSERT_TRUE(hal.util->get_soft_armed());
        mavlink_command_long_t disarm{};
        disarm.command = MAV_CMD_COMPONENT_ARM_DISARM;
        disarm.target_system = UNIT_SYSID;
        disarm.target_component = 1;
        w.target.send(mavlink_msg_command_long_encode_status, disarm);
        w.report_position(w.target, 50.0f, 50.0f, 10.0f);
        w.sleep_ms(300);
        EXPECT_TRUE(hal.util->get_soft_armed()) << "a command from another system was obeyed";
        EXPECT_EQ(w.target.count(MAVLINK_MSG_ID_COMMAND_ACK), 0u);
        EXPECT_TRUE(v.target_state.recently_reported(w.now_us()));
        // The same command from the own ground station works, so it was the sender that decided,
        // not the command.
        EXPECT_EQ(command(w, MAV_CMD_COMPONENT_ARM_DISARM, 0.0f), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(hal.util->get_soft_armed());
    });
    EXPECT_EQ(code, 0);
}

} // namespace
