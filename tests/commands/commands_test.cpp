// The command table end to end: COMMAND_LONG and COMMAND_INT from scripted ground stations on
// the board's ports in lock-step kernel time, each answered by one COMMAND_ACK.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/frame/ZV_Arming.h"
#include "core/param/ZV_Param.h"
#include "platform/board/watchdog.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/backup.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sensors/baro/ZV_Baro.h"
#include "tests/gcs/support/world.h"

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The base builder takes only the first two parameters, so the other five are filled in here. The
// message is addressed to system 2, as in int_cmd.
mavlink_command_long_t long_cmd(uint16_t command, float p1 = 0, float p2 = 0, float p3 = 0, float p4 = 0,
                                float p5 = 0, float p6 = 0, float p7 = 0)
{
    mavlink_command_long_t c = command_long(command, 2, p1, p2);
    c.param3 = p3;
    c.param4 = p4;
    c.param5 = p5;
    c.param6 = p6;
    c.param7 = p7;
    return c;
}

// Fields not named here stay 0 through the value initialisation. x and y go out as given, so for a
// location the caller passes units of 1e-7 degrees: 450000000 is 45 degrees.
mavlink_command_int_t int_cmd(uint16_t command, uint8_t frame, float p1, int32_t x, int32_t y, float z)
{
    mavlink_command_int_t c{};
    c.command = command;
    c.target_system = 2;
    c.target_component = 1;
    c.frame = frame;
    c.param1 = p1;
    c.x = x;
    c.y = y;
    c.z = z;
    return c;
}

// Compares whole texts, not parts, so a change to one character of a firmware message makes this
// false. It sees only what the peer has heard since its last clear().
bool has_text(const ScriptedPeer &peer, const std::string &text)
{
    for (const std::string &t : peer.texts()) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

// Sends a command and gives the firmware time to answer; the one result, or -1 when the
// number of acknowledgements was not one.
template <typename Packet>
int result_of(World &w, ScriptedPeer &peer,
              uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *, const Packet *),
              const Packet &packet)
{
    // Drops earlier acknowledgements and texts, so the count below belongs to this command alone.
    // Callers that look for a text afterwards rely on this too, and whatever they wanted from
    // before the call must be read first.
    peer.clear();
    peer.send(encode, packet);
    w.run_for(300);
    const auto a = peer.acks(packet.command);
    if (a.size() != 1) {
        // No MAV_RESULT is negative, so silence and a duplicate answer both fail a comparison with
        // an expected result.
        return -1;
    }
    // The answer has to be addressed to the peer that asked, which matters where several ground
    // stations are on the links.
    EXPECT_EQ(a[0].target_system, peer.sysid());
    EXPECT_EQ(a[0].target_component, peer.compid());
    return a[0].result;
}

// Without a peer the command comes from gcs_peer, the station whose destructive commands are
// accepted.
int long_result(World &w, const mavlink_command_long_t &c, ScriptedPeer *peer = nullptr)
{
    return result_of(w, peer != nullptr ? *peer : w.gcs_peer, mavlink_msg_command_long_encode_status, c);
}

int int_result(World &w, const mavlink_command_int_t &c)
{
    return result_of(w, w.gcs_peer, mavlink_msg_command_int_encode_status, c);
}

} // namespace

TEST(Commands, CommandLongParamsBecomeIntegersWithoutOverflow)
{
    struct Row {
        uint16_t command;
        float p5, p6;
        int32_t x, y;
    };
    const Row rows[] = {
        // Latitude and longitude of location commands are scaled to 1e-7 degrees.
        {MAV_CMD_DO_SET_HOME, 47.5f, 8.25f, 475000000, 82500000},
        {MAV_CMD_DO_SET_ROI, -47.5f, -8.25f, -475000000, -82500000},
        {MAV_CMD_DO_SET_ROI_LOCATION, 500.0f, -500.0f, INT32_MAX, INT32_MIN},
        {MAV_CMD_DO_SET_HOME, NaN, INF, 0, INT32_MAX},
        // Others are truncated, saturating.
        {MAV_CMD_PREFLIGHT_CALIBRATION, 3.9f, -3.9f, 3, -3},
        {MAV_CMD_FLASH_BOOTLOADER, 3.0e10f, -3.0e10f, INT32_MAX, INT32_MIN},
        {MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, NaN, -INF, 0, INT32_MIN},
        {MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 2147483520.0f, 1203957.0f, 2147483520, 1203957},
    };
    // The conversion is called directly on link 0, so no command is carried out and the values can
    // be extreme.
    run_scenario([&rows](World &w) {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.command);
            const mavlink_command_long_t in = long_cmd(r.command, 1.5f, -2.5f, 3.5f, 4.5f, r.p5, r.p6, 77.0f);
            // out is not initialised, so the conversion has to write the fields checked below.
            // COMMAND_LONG has no current or autocontinue, and both must come out as 0.
            mavlink_command_int_t out;
            w.link(0).convert_COMMAND_LONG_to_COMMAND_INT(in, out, MAV_FRAME_GLOBAL);
            // 47.5 degrees gives 475000000. 500 degrees would be 5000000000, above INT32_MAX, and
            // is held at 2147483647, or 214.7 degrees: still out of range, where a wrapped value
            // could look like a real place. NaN becomes 0. 2147483520 is the largest float below
            // 2^31 and must pass unchanged.
            EXPECT_EQ(out.x, r.x);
            EXPECT_EQ(out.y, r.y);
            EXPECT_EQ(out.command, r.command);
            EXPECT_EQ(out.frame, MAV_FRAME_GLOBAL);
            EXPECT_EQ(out.target_system, 2);
            EXPECT_EQ(out.target_component, 1);
            EXPECT_FLOAT_EQ(out.param1, 1.5f);
            EXPECT_FLOAT_EQ(out.param2, -2.5f);
            EXPECT_FLOAT_EQ(out.param3, 3.5f);
            EXPECT_FLOAT_EQ(out.param4, 4.5f);
            EXPECT_FLOAT_EQ(out.z, 77.0f);
            EXPECT_EQ(out.current, 0);
            EXPECT_EQ(out.autocontinue, 0);
        }
    });
}

TEST(Commands, EachCommandIsAnsweredOnceWithItsResult)
{
    run_scenario([](World &w) {
        w.run_for(200);
        struct Row {
            const char *what;
            mavlink_command_long_t cmd;
            int result;
        };
        // The rows run in order in one world, so what one changes stays for the next. The home
        // position row needs no home to have been set, which holds because the home rows before it
        // are all refused. The row with valid coordinates fails since home_accepted is not turned
        // on here. 95 degrees becomes 950000000, which fits an int32_t, so its refusal comes from
        // a range check and not from saturation.
        const Row rows[] = {
            {"unknown command", long_cmd(9999), MAV_RESULT_UNSUPPORTED},
            {"reposition has no frame", long_cmd(MAV_CMD_DO_REPOSITION, 0, 0, 0, 0, 47.5f, 8.25f), MAV_RESULT_UNSUPPORTED},
            {"storage other than erase", long_cmd(MAV_CMD_PREFLIGHT_STORAGE, 1), MAV_RESULT_DENIED},
            {"calibration of nothing", long_cmd(MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 0, 0, 3), MAV_RESULT_UNSUPPORTED},
            {"home latitude beyond the pole", long_cmd(MAV_CMD_DO_SET_HOME, 0, 0, 0, 0, 95.0f, 8.0f), MAV_RESULT_DENIED},
            {"home longitude beyond 180", long_cmd(MAV_CMD_DO_SET_HOME, 0, 0, 0, 0, 45.0f, 181.0f), MAV_RESULT_DENIED},
            {"home altitude not a number", long_cmd(MAV_CMD_DO_SET_HOME, 0, 0, 0, 0, 45.0f, 8.0f, NaN), MAV_RESULT_DENIED},
            {"home altitude too high", long_cmd(MAV_CMD_DO_SET_HOME, 0, 0, 0, 0, 45.0f, 8.0f, 83001.0f), MAV_RESULT_DENIED},
            {"home with a bad param1", long_cmd(MAV_CMD_DO_SET_HOME, 0.5f, 0, 0, 0, 45.0f, 8.0f), MAV_RESULT_FAILED},
            {"home refused by the vehicle", long_cmd(MAV_CMD_DO_SET_HOME, 0, 0, 0, 0, 45.0f, 8.0f), MAV_RESULT_FAILED},
            {"ROI without a mount", long_cmd(MAV_CMD_DO_SET_ROI, 0, 0, 0, 0, 45.0f, 8.0f), MAV_RESULT_UNSUPPORTED},
            {"ROI beyond the pole", long_cmd(MAV_CMD_DO_SET_ROI, 0, 0, 0, 0, -91.0f, 8.0f), MAV_RESULT_DENIED},
            {"aux switch position 3", long_cmd(218, 0, 3), MAV_RESULT_DENIED},
            {"aux function not a number", long_cmd(218, NaN, 1), MAV_RESULT_DENIED},
            {"capabilities, param1 0", long_cmd(MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 0), MAV_RESULT_FAILED},
            {"capabilities", long_cmd(MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 1), MAV_RESULT_ACCEPTED},
            {"boot loader without its guard", long_cmd(MAV_CMD_FLASH_BOOTLOADER, 0, 0, 0, 0, 42.0f), MAV_RESULT_FAILED},
            {"safety off by mode", long_cmd(MAV_CMD_DO_SET_MODE, 128, 0), MAV_RESULT_ACCEPTED},
            {"mode with base mode NaN", long_cmd(MAV_CMD_DO_SET_MODE, NaN, 0), MAV_RESULT_DENIED},
            {"arming without an arming object", long_cmd(MAV_CMD_COMPONENT_ARM_DISARM, 1), MAV_RESULT_UNSUPPORTED},
            {"source sets without an estimator", long_cmd(MAV_CMD_SET_EKF_SOURCE_SET, 1), MAV_RESULT_UNSUPPORTED},
            {"home position before home", long_cmd(MAV_CMD_GET_HOME_POSITION), MAV_RESULT_FAILED},
            {"accelerometer position without a calibration", long_cmd(MAV_CMD_ACCELCAL_VEHICLE_POS, 1), MAV_RESULT_FAILED},
            {"banner", long_cmd(MAV_CMD_DO_SEND_BANNER), MAV_RESULT_ACCEPTED},
        };
        for (const Row &r : rows) {
            EXPECT_EQ(long_result(w, r.cmd), r.result) << r.what;
        }
        // Sent again because each long_result() clears the texts, and the rows after the boot
        // loader one have wiped its message. param5 is 0 this time, the case that gives the text.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_FLASH_BOOTLOADER)), MAV_RESULT_FAILED);
        w.run_for(200);
        EXPECT_TRUE(has_text(w.gcs_peer, "Magic not set"));
        // The capability request queued AUTOPILOT_VERSION for the asking link.
        w.gcs_peer.clear();
        // The result was already checked in the table. The call is made for the message that
        // follows, which must arrive exactly once within the same wait.
        long_result(w, long_cmd(MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 1));
        EXPECT_EQ(w.gcs_peer.count(MAVLINK_MSG_ID_AUTOPILOT_VERSION), 1u);

        // COMMAND_INT: its own frame; a frame without an altitude reference is refused.
        EXPECT_EQ(int_result(w, int_cmd(MAV_CMD_DO_SET_HOME, MAV_FRAME_LOCAL_NED, 0, 450000000, 80000000, 10)),
                  MAV_RESULT_DENIED);
        // One unit of 1e-7 degrees beyond the pole, the smallest step that must be refused.
        EXPECT_EQ(int_result(w, int_cmd(MAV_CMD_DO_SET_HOME, MAV_FRAME_GLOBAL_INT, 0, 900000001, 80000000, 10)),
                  MAV_RESULT_DENIED);
        // This form does carry a frame, yet the answer is the same as for the COMMAND_LONG row
        // above.
        EXPECT_EQ(int_result(w, int_cmd(MAV_CMD_DO_REPOSITION, MAV_FRAME_GLOBAL_INT, 0, 1, 1, 10)),
                  MAV_RESULT_UNSUPPORTED);
    });
}

TEST(Commands, SetHomeReachesTheVehicleInDegreesE7)
{
    run_scenario([](World &w) {
        // Makes the vehicle side of the link take the home. Without it the same command ends in
        // MAV_RESULT_FAILED, as in the table test.
        w.link(0).home_accepted = true;
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_DO_SET_HOME, 0, 0, 0, 0, 47.5f, 8.25f, 420.0f)), MAV_RESULT_ACCEPTED);
        EXPECT_EQ(int_result(w, int_cmd(MAV_CMD_DO_SET_HOME, MAV_FRAME_GLOBAL_RELATIVE_ALT_INT, 0, -337000000,
                                        1512000000, 12.5f)),
                  MAV_RESULT_ACCEPTED);
        const auto &homes = w.link(0).homes;
        // Has to stop the script on a mismatch, since the lines below index both entries.
        ASSERT_EQ(homes.size(), 2u);
        EXPECT_EQ(homes[0].lat, 475000000);
        EXPECT_EQ(homes[0].lng, 82500000);
        // Altitude arrives in metres and is stored in centimetres: 420.0 becomes 42000, and 12.5
        // below becomes 1250.
        EXPECT_EQ(homes[0].alt, 42000);
        // COMMAND_LONG has no frame field, and its altitude is taken as absolute. The COMMAND_INT
        // names a relative frame, so the second home is above home.
        EXPECT_EQ(homes[0].get_alt_frame(), Location::AltFrame::ABSOLUTE);
        EXPECT_EQ(homes[1].lat, -337000000);
        EXPECT_EQ(homes[1].lng, 1512000000);
        EXPECT_EQ(homes[1].alt, 1250);
        EXPECT_EQ(homes[1].get_alt_frame(), Location::AltFrame::ABOVE_HOME);
    });
}

TEST(Commands, DestructiveCommandsComeOnlyFromTheOwnGroundStation)
{
    run_scenario([](World &w) {
        // A marker value: had one of the refused erases below been carried out, the parameter
        // would no longer read 9.
        ZV_Param::set_and_save_by_name("TEST_SMALL", 9.0f);
        w.run_for(200);
        // The second ground station (200) and the tracked vehicle (1) are not SYSID_MYGCS.
        for (ScriptedPeer *peer : {&w.gcs2_peer, &w.vehicle_peer}) {
            // The parameters are ones that would act if the sender were accepted: 2 erases, 1
            // reboots, 1 and 1 format, and param3 of 1 calibrates the barometer. The denial
            // therefore comes from who is asking and not from a bad value.
            EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_STORAGE, 2), peer), MAV_RESULT_DENIED);
            EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 1), peer), MAV_RESULT_DENIED);
            EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_STORAGE_FORMAT, 1, 1), peer), MAV_RESULT_DENIED);
            EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 1), peer), MAV_RESULT_DENIED);
        }
        float value = 0;
        ASSERT_TRUE(ZV_Param::get("TEST_SMALL", value));
        EXPECT_FLOAT_EQ(value, 9.0f);
        // Non-destructive ones are answered for anyone.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_REQUEST_AUTOPILOT_CAPABILITIES, 1), &w.gcs2_peer),
                  MAV_RESULT_ACCEPTED);

        // The own ground station erases.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_STORAGE, 2)), MAV_RESULT_ACCEPTED);
        w.run_for(200);
        EXPECT_TRUE(has_text(w.gcs_peer, "All parameters reset, reboot board"));
        // The second station's texts were last cleared by its capability request, so this covers
        // the whole time of the erase.
        EXPECT_FALSE(has_text(w.gcs2_peer, "All parameters reset, reboot board"));
    });
}

TEST(Commands, BarometerCalibrationRezeroesAndIsRefusedWhileArmed)
{
    run_scenario([](World &w) {
        static ZV_Baro baro;
        w.run_for(200);
        // param3 of 1 selects the barometer.
        const mavlink_command_long_t cal = long_cmd(MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 1);
        EXPECT_EQ(long_result(w, cal), MAV_RESULT_ACCEPTED);
        w.run_for(200);
        // One copy serves both searches, so the two iterators belong to the same vector and can be
        // compared.
        const std::vector<std::string> texts = w.gcs_peer.texts();
        const auto updating = std::find(texts.begin(), texts.end(), "Updating barometer calibration");
        const auto complete = std::find(texts.begin(), texts.end(), "Barometer calibration complete");
        EXPECT_NE(updating, texts.end());
        EXPECT_NE(complete, texts.end());
        // Position in the list is order of arrival. If the second text were missing, its iterator
        // would be end() and this comparison would still hold, which is why both are checked
        // against end() first.
        EXPECT_LT(updating, complete);

        // Sets the armed state directly, with no arming checks in the way.
        hal.util->set_soft_armed(true);
        EXPECT_EQ(long_result(w, cal), MAV_RESULT_FAILED);
        w.run_for(200);
        EXPECT_TRUE(has_text(w.gcs_peer, "Disarm to allow calibration"));
        // The first calibration did send this text to the same peer, so the check depends on
        // long_result() having cleared it.
        EXPECT_FALSE(has_text(w.gcs_peer, "Updating barometer calibration"));
    });
}

TEST(Commands, CalibrationParam4SetsTheRcCalibrationFlag)
{
    // Static storage lets the hook below use the vector without a capture.
    static std::vector<bool> flags;
    run_scenario([](World &w) {
        GCS_Hooks hooks;
        hooks.set_rc_calibrating = [](bool on) { flags.push_back(on); };
        w.gcs().set_hooks(hooks);
        w.run_for(200);
        // The flag and the result are separate: the hook is called although the command is
        // answered as unsupported, because param4 alone selects no calibration.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 0, 1)), MAV_RESULT_UNSUPPORTED);
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 0, NaN)), MAV_RESULT_UNSUPPORTED);
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_PREFLIGHT_CALIBRATION, 0, 0, 0, -1)), MAV_RESULT_UNSUPPORTED);
        // One call for each command, in order: 1 turns the flag on, NaN and -1 turn it off.
        EXPECT_EQ(flags, (std::vector<bool>{true, false, false}));
    });
}

TEST(Commands, PrearmChecksAndArmingThroughTheCommonTable)
{
    run_scenario([](World &w) {
        // Constructing the object is all it takes for the arm command to find it. Without one the
        // same command is answered MAV_RESULT_UNSUPPORTED, as in the table test.
        static ZV_Arming arming;
        w.run_for(200);
        // The hardware safety switch is on: the checks fail with its text.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_RUN_PREARM_CHECKS)), MAV_RESULT_ACCEPTED);
        // The accepted result only says that the checks were run. Their failure reaches the ground
        // station as a text.
        w.run_for(200);
        EXPECT_TRUE(has_text(w.gcs_peer, "PreArm: Hardware safety switch"));

        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_COMPONENT_ARM_DISARM, 1)), MAV_RESULT_FAILED);
        EXPECT_FALSE(arming.is_armed());
        w.run_for(200);
        EXPECT_TRUE(has_text(w.gcs_peer, "Arm: Hardware safety switch"));
        const float force = float(GCS_MAVLINK::FORCE_ARM_MAGIC);
        // The forcing value in param2 arms past the same safety switch that refused the plain
        // request.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_COMPONENT_ARM_DISARM, 1, force)), MAV_RESULT_ACCEPTED);
        EXPECT_TRUE(arming.is_armed());
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_RUN_PREARM_CHECKS)), MAV_RESULT_TEMPORARILY_REJECTED);
        // The vehicle is armed here. 0.5 is neither arm nor disarm and must not be truncated to 0,
        // which would ask for a disarm.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_COMPONENT_ARM_DISARM, 0.5f)), MAV_RESULT_UNSUPPORTED);
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_COMPONENT_ARM_DISARM, 0, 414)), MAV_RESULT_ACCEPTED);
        EXPECT_FALSE(arming.is_armed());
        // Disarming a vehicle that is already disarmed is accepted, so a repeated command does no
        // harm.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_COMPONENT_ARM_DISARM, 0)), MAV_RESULT_ACCEPTED);
    });
}

TEST(Commands, StorageFormatReportsProgressThenItsResult)
{
    // Static, so that the hooks can share them with the script without captures.
    static uint32_t format_done_ms;
    static int formats;
    run_scenario([](World &w) {
        GCS_Hooks hooks;
        // Returning true only reports that the format has started. Its end, 3500 ms later, is seen
        // through the status hook.
        hooks.fs_format = []() {
            formats++;
            format_done_ms = ZV_HAL::millis() + 3500;
            return true;
        };
        hooks.fs_format_status = []() {
            return ZV_HAL::millis() < format_done_ms ? GCS_FormatStatus::IN_PROGRESS : GCS_FormatStatus::SUCCESS;
        };
        w.gcs().set_hooks(hooks);
        w.run_for(200);

        const mavlink_command_long_t format = long_cmd(MAV_CMD_STORAGE_FORMAT, 1, 1);
        // param2 of 0 must not start a format. The count of 1 checked at the end includes this
        // request.
        EXPECT_EQ(long_result(w, long_cmd(MAV_CMD_STORAGE_FORMAT, 1, 0)), MAV_RESULT_UNSUPPORTED);
        w.gcs_peer.clear();
        // Sent without long_result(), which would clear the peer and insist on a single answer.
        // Here the acknowledgements of both requests pile up in one list.
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, format);
        w.run_for(300);
        // A second format while the first runs.
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, format);
        // Long enough for the rest of the 3500 ms format and its final answer.
        w.run_for(5000);
        const auto a = w.gcs_peer.acks(MAV_CMD_STORAGE_FORMAT);
        // The fewest that can be right: the start, the refusal of the second request, two progress
        // reports and the result.
        ASSERT_GE(a.size(), 5u);
        EXPECT_EQ(a.front().result, MAV_RESULT_IN_PROGRESS);
        EXPECT_EQ(a[1].result, MAV_RESULT_TEMPORARILY_REJECTED);
        size_t in_progress = 0;
        // Skips the first two answers and the last one. With 6 answers it looks at indexes 2, 3
        // and 4, which is the a.size() - 3 expected below.
        for (size_t i = 2; i + 1 < a.size(); i++) {
            in_progress += a[i].result == MAV_RESULT_IN_PROGRESS ? 1 : 0;
        }
        EXPECT_EQ(in_progress, a.size() - 3) << "only progress between the start and the end";
        // Two to four reports over 3500 ms is roughly one a second. The margin allows for where
        // the first one falls.
        EXPECT_GE(in_progress, 2u);
        EXPECT_LE(in_progress, 4u);
        EXPECT_EQ(a.back().result, MAV_RESULT_ACCEPTED);
        EXPECT_EQ(formats, 1);

        // The slot is free again; without a file system the format fails at once.
        w.gcs().set_hooks(GCS_Hooks());
        // A slot still in use would give MAV_RESULT_TEMPORARILY_REJECTED, so this result also
        // shows that the earlier format is over.
        EXPECT_EQ(long_result(w, format), MAV_RESULT_FAILED);
        w.run_for(1500);
        // The one answer is the failure itself: no progress or second result may follow it.
        EXPECT_EQ(w.gcs_peer.acks(MAV_CMD_STORAGE_FORMAT).size(), 1u);
    });
}

TEST(Commands, AFinalAnswerThatNeverFindsRoomFreesTheSlot)
{
    run_scenario([](World &w) {
        GCS_Hooks hooks;
        hooks.fs_format = []() { return true; };
        // The format is finished as soon as it is asked about, so the final answer is all that is
        // left to deliver.
        hooks.fs_format_status = []() { return GCS_FormatStatus::SUCCESS; };
        w.gcs().set_hooks(hooks);
        w.run_for(200);
        const mavlink_command_long_t format = long_cmd(MAV_CMD_STORAGE_FORMAT, 1, 1);
        w.gcs_peer.clear();
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, format);
        // Short enough that only the first answer has come. The assertion below makes sure the
        // final one is still owed when the port is locked.
        w.run_for(100);
        ASSERT_EQ(w.gcs_peer.acks(MAV_CMD_STORAGE_FORMAT).size(), 1u);
        // Serial control holds the port: the link has no room for the answer.
        w.link(0).lock(true);
        // Must outlast the time for which the firmware keeps trying to send the final answer. With
        // a shorter lock the answer would arrive after the unlock and the count would be 2.
        w.run_for(12000);
        w.link(0).lock(false);
        w.run_for(1500);
        EXPECT_EQ(w.gcs_peer.acks(MAV_CMD_STORAGE_FORMAT).size(), 1u) << "the late answer is given up";
        w.gcs_peer.clear();
        w.gcs_peer.send(mavlink_msg_command_long_encode_status, format);
        // The new request goes through from start to result, which it could not if the abandoned
        // answer still held the slot.
        w.run_for(1500);
        const auto a = w.gcs_peer.acks(MAV_CMD_STORAGE_FORMAT);
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0].result, MAV_RESULT_IN_PROGRESS);
        EXPECT_EQ(a[1].result, MAV_RESULT_ACCEPTED);
    });
}

/*
 * Reboots end the run: the board resets through the simulated chip.
 */

namespace {

// What was true at the moment of the reset. on_reset fills it and the check function reads it
// after the run, both in the child process.
struct ResetSeen {
    bool reset = false;
    uint32_t flags = 0;
    uint32_t boot_word = 0;
    int acks_accepted = 0;
};
// Globals, because the reset hook is handed nothing but the flags. The parent's copy keeps its
// initial values, so each forked row starts with a clean record.
ResetSeen g_reset;
World *g_world;

// Called by the simulated chip when the firmware resets it. It counts the accepted answers the
// ground station has already heard, so one still waiting to be sent is not counted.
void on_reset(uint32_t flags)
{
    g_reset.reset = true;
    g_reset.flags = flags;
    g_reset.boot_word = mcu::backup::read(0);
    for (const mavlink_command_ack_t &a : g_world->gcs_peer.acks(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN)) {
        g_reset.acks_accepted += a.result == MAV_RESULT_ACCEPTED ? 1 : 0;
    }
    // Ends the run with a code that run_world hands back, so it comes after the record is
    // complete.
    zk::host::stop(mcu::sim::STOP_RESET);
}

// Runs script in a child process; reset is what the chip saw.
void run_until_reset(const std::function<void(World &)> &script, const std::function<void(const ResetSeen &)> &check)
{
    // The child inherits a copy of the stdio buffers, and text still waiting in them would be
    // printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        WorldOptions options;
        // 20 seconds at most, so a script that hangs still ends.
        options.limit_us = 20000000;
        const int code = run_world(
            [&script](World &w) {
                // Set before the hook is installed, since on_reset follows this pointer.
                g_world = &w;
                mcu::sim::set_reset_hook(on_reset);
                script(w);
            },
            options);
        // Has to run in the child: the fork gave it its own g_reset, and the parent never sees
        // what was written there.
        check(g_reset);
        if (g_reset.reset) {
            EXPECT_EQ(code, mcu::sim::STOP_RESET);
        } else {
            EXPECT_EQ(code, 0);
        }
        fflush(stdout);
        // _exit() skips the exit handlers and the rest of the test program, which belong to the
        // parent, and does not flush stdio, hence the two calls above. Failures recorded in the
        // child reach the parent only through this exit code.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status, so it counts as a failure as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed (messages above)";
}

} // namespace

TEST(Commands, RebootResetsTheBoardAfterItsAcknowledgement)
{
    struct Row {
        const char *what;
        bool armed;
        mavlink_command_long_t cmd;
        bool resets;
        uint32_t boot_word;
        int result;  // when it does not reset
    };
    // The guard travels in param7 as a float. The wrong guard row adds 1, which is sure to give a
    // different float only while the value is below 2^24.
    const float guard = float(GCS_MAVLINK::REBOOT_WHILE_ARMED_MAGIC);
    const Row rows[] = {
        {"reboot", false, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 1), true, RTC_BOOT_FAST, 0},
        {"stay in the boot loader", false, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 3), true, RTC_BOOT_HOLD, 0},
        {"shutdown is not offered", false, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 2), false, 0,
         MAV_RESULT_UNSUPPORTED},
        {"armed", true, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 1), false, 0, MAV_RESULT_FAILED},
        {"armed with a wrong guard", true, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 1, 0, 0, 0, 0, guard + 1.0f),
         false, 0, MAV_RESULT_FAILED},
        {"armed with the guard", true, long_cmd(MAV_CMD_PREFLIGHT_REBOOT_SHUTDOWN, 1, 0, 0, 0, 0, guard), true,
         RTC_BOOT_FAST, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        run_until_reset(
            [&r](World &w) {
                w.run_for(200);
                // Set for both kinds of row, after the board has been running for a while.
                hal.util->set_soft_armed(r.armed);
                // A row that resets cannot use long_result(), because the run stops before the
                // answers would be counted. on_reset counts them instead.
                if (r.resets) {
                    w.gcs_peer.send(mavlink_msg_command_long_encode_status, r.cmd);
                    w.run_for(2000);
                    // Reached only if the 2000 pass without the reset ending the run.
                    ADD_FAILURE() << "no reset";
                } else {
                    EXPECT_EQ(long_result(w, r.cmd), r.result);
                }
            },
            [&r](const ResetSeen &seen) {
                EXPECT_EQ(seen.reset, r.resets);
                if (r.resets) {
                    EXPECT_EQ(seen.acks_accepted, 1) << "the acknowledgement left before the reset";
                    // Tests one bit, since other reset flags may be set beside it.
                    EXPECT_NE(seen.flags & mcu::chip::RESET_FLAG_SOFTWARE, 0u);
                    EXPECT_EQ(seen.boot_word, r.boot_word);
                }
            });
    }
}
