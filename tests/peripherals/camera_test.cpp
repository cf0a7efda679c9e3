// The camera front end's command table and the picture rate guard, over a scripted driver.
#include <gtest/gtest.h>

#include <math.h>

#include <vector>

#include "platform/peripherals/ZV_Camera.h"

namespace {

// Records what is handed down and gives fixed answers. Unless trigger_ok is false, a refusal seen
// by a test therefore comes from the front end or the base class.
class ScriptedCamera : public ZV_Camera_Backend {
public:
    using ZV_Camera_Backend::ZV_Camera_Backend;

    bool trigger_pic() override
    {
        // Counted before the answer is given, so failed attempts show up too.
        triggers++;
        return trigger_ok;
    }
    bool record_video(bool start) override
    {
        video.push_back(start);
        return true;
    }
    bool set_zoom(uint8_t type, float value) override
    {
        zoom_type = type;
        return true;
    }
    MAV_RESULT set_focus(uint8_t type, float value) override
    {
        focus_type = type;
        focus_value = value;
        return MAV_RESULT_ACCEPTED;
    }
    // Stores the six values as one row and takes no picture, even when shooting_cmd is 1.
    void control(float session, float zoom_pos, float zoom_step, float focus_lock, float shooting_cmd,
                 float cmd_id) override
    {
        control_calls.push_back({session, zoom_pos, zoom_step, focus_lock, shooting_cmd, cmd_id});
    }

    int triggers = 0;
    bool trigger_ok = true;
    std::vector<bool> video;
    uint8_t zoom_type = 0;
    uint8_t focus_type = 0;
    // No test sends a negative focus value, so -1 marks a set_focus() that was not called.
    float focus_value = -1.0f;
    std::vector<std::vector<float>> control_calls;
};

// Fields not set here stay zero. For image capture the first three parameters are instance,
// interval in seconds and count.
mavlink_command_int_t command(uint16_t id, float p1 = 0.0f, float p2 = 0.0f, float p3 = 0.0f, float p4 = 0.0f)
{
    mavlink_command_int_t c{};
    c.command = id;
    c.param1 = p1;
    c.param2 = p2;
    c.param3 = p3;
    c.param4 = p4;
    return c;
}

// camera is declared first because the drivers are built on its params(0) and params(1). Neither
// driver is attached until a test calls set_backend(), whose index starts at 0, while commands
// number the cameras from 1 and use 0 for all.
class CameraTest : public testing::Test {
protected:
    ZV_Camera camera;
    ScriptedCamera first{camera.params(0), 0};
    ScriptedCamera second{camera.params(1), 1};
};

TEST(CameraParamsTest, DefaultsHaveNoFeedbackPinAndNoRateLimit)
{
    const ZV_Camera_Params p;
    EXPECT_EQ(p.interval_min_s, 0.0f);
    EXPECT_EQ(p.feedback_pin, -1);
    EXPECT_EQ(p.feedback_polarity, 1);
}

// A missing driver gives two different answers: starting a capture or video and setting the focus
// fail, while stopping a capture and zooming are unsupported.
TEST_F(CameraTest, WithoutDriversEveryCommandFailsOrIsUnsupported)
{
    EXPECT_EQ(ZV::camera(), &camera);
    EXPECT_FALSE(camera.take_picture());
    EXPECT_EQ(camera.set_focus(1, 0.5f), MAV_RESULT_FAILED);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_START_CAPTURE, 0, 0, 1)), MAV_RESULT_FAILED);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_STOP_CAPTURE, 1)), MAV_RESULT_UNSUPPORTED);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_VIDEO_START_CAPTURE, 0)), MAV_RESULT_FAILED);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_SET_CAMERA_ZOOM, 1, 3)), MAV_RESULT_UNSUPPORTED);
}

TEST_F(CameraTest, PictureWithinTheMinimumIntervalIsOnlyMarkedPending)
{
    camera.params(0).interval_min_s = 100.0f;
    camera.set_backend(0, &first);

    // The first picture passes despite the 100 s interval, having no earlier one to wait for. The
    // second is refused before it reaches the driver, so triggers stays at 1.
    EXPECT_TRUE(camera.take_picture());
    EXPECT_FALSE(camera.take_picture());
    EXPECT_EQ(first.triggers, 1);
    EXPECT_EQ(first.image_index(), 1);
    EXPECT_TRUE(first.trigger_pending());

    // Nothing services the pending mark; the next allowed picture clears it.
    camera.params(0).interval_min_s = 0.0f;
    EXPECT_TRUE(camera.take_picture());
    EXPECT_EQ(first.image_index(), 2);
    EXPECT_FALSE(first.trigger_pending());
    EXPECT_EQ(first.feedback().img_idx, 2);
    EXPECT_EQ(first.feedback().completed_captures, 2);
}

TEST_F(CameraTest, FailedTriggerCountsNoImage)
{
    first.trigger_ok = false;
    camera.set_backend(0, &first);
    // The driver is asked but answers false, and the image index moves only on success.
    EXPECT_FALSE(camera.take_picture(0));
    EXPECT_EQ(first.image_index(), 0);
}

TEST_F(CameraTest, ImageCaptureAddressesOneOrAllCameras)
{
    camera.set_backend(0, &first);
    camera.set_backend(1, &second);

    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_START_CAPTURE, 0, 0, 1)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(first.triggers, 1);
    EXPECT_EQ(second.triggers, 1);
    // Neither interval nor count: a single picture too.
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_START_CAPTURE, 2, 0, 0)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(first.triggers, 1);
    EXPECT_EQ(second.triggers, 2);

    // 2.5 s becomes 2500 ms, and a series on camera 1 leaves the second without an interval.
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_START_CAPTURE, 1, 2.5f, 0)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(first.capture_interval_ms(), 2500u);
    EXPECT_EQ(first.capture_remaining(), -1) << "count 0 is endless";
    EXPECT_EQ(second.capture_interval_ms(), 0u);
    // Instance 0 starts the series on both cameras and replaces the endless one on the first,
    // hence the 1000 ms it still has below when only the second is stopped.
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_START_CAPTURE, 0, 1.0f, 5)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(second.capture_remaining(), 5);

    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_STOP_CAPTURE, 2)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(second.capture_interval_ms(), 0u);
    EXPECT_EQ(first.capture_interval_ms(), 1000u);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_STOP_CAPTURE, 0)), MAV_RESULT_ACCEPTED);
    // 0 means stopped, as distinct from the -1 of an endless series.
    EXPECT_EQ(first.capture_remaining(), 0);
}

TEST_F(CameraTest, ImageCaptureRejectsBadInstancesAndSeries)
{
    camera.set_backend(0, &first);
    // The last four rows address the attached camera, so only the interval or the count can be at
    // fault. NaN compares false with any number, so a check such as x < 0 alone would let it
    // through.
    const struct {
        float instance, interval_s, count;
        MAV_RESULT result;
    } cases[] = {
        {-1.0f, 0.0f, 1.0f, MAV_RESULT_UNSUPPORTED},
        {2.0f, 0.0f, 1.0f, MAV_RESULT_FAILED}, // no second camera
        {3.0f, 0.0f, 1.0f, MAV_RESULT_FAILED},
        {NAN, 0.0f, 1.0f, MAV_RESULT_FAILED},
        {1.0f, -2.0f, 3.0f, MAV_RESULT_FAILED},
        {1.0f, NAN, 3.0f, MAV_RESULT_FAILED},
        {1.0f, 1.0f, -3.0f, MAV_RESULT_FAILED},
        {1.0f, 1.0f, NAN, MAV_RESULT_FAILED},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(camera.handle_command(command(MAV_CMD_IMAGE_START_CAPTURE, c.instance, c.interval_s, c.count)),
                  c.result)
            << c.instance << " " << c.interval_s << " " << c.count;
    }
    // A rejected command must have no effect: no picture taken and no series left running.
    EXPECT_EQ(first.triggers, 0);
    EXPECT_EQ(first.capture_interval_ms(), 0u);
}

TEST_F(CameraTest, FocusZoomVideoAndControlReachThePrimary)
{
    // Only slot 1 is filled, so commands without an instance must find the primary there, not in
    // slot 0.
    camera.set_backend(1, &second);
    // Types 1 and 2 pass through with their value, while 5 reaches the driver as type 4 with value
    // 0 instead of 0.25. Denied types do not reach it, so the values set before the call remain.
    const struct {
        float type;
        MAV_RESULT result;
        uint8_t backend_type;
        float backend_value;
    } focus[] = {
        {1.0f, MAV_RESULT_ACCEPTED, 1, 0.25f},
        {2.0f, MAV_RESULT_ACCEPTED, 2, 0.25f},
        {5.0f, MAV_RESULT_ACCEPTED, 4, 0.0f},
        {3.0f, MAV_RESULT_DENIED, 0, -1.0f},
        {7.0f, MAV_RESULT_DENIED, 0, -1.0f},
    };
    for (const auto &f : focus) {
        // Reset for each row, or a denied type would show what the row before it left.
        second.focus_type = 0;
        second.focus_value = -1.0f;
        EXPECT_EQ(camera.handle_command(command(MAV_CMD_SET_CAMERA_FOCUS, f.type, 0.25f)), f.result) << f.type;
        EXPECT_EQ(second.focus_type, f.backend_type) << f.type;
        EXPECT_EQ(second.focus_value, f.backend_value) << f.type;
    }

    EXPECT_EQ(camera.handle_command(command(MAV_CMD_SET_CAMERA_ZOOM, 2, 1)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(second.zoom_type, 2);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_SET_CAMERA_ZOOM, 3, 1)), MAV_RESULT_UNSUPPORTED);

    EXPECT_EQ(camera.handle_command(command(MAV_CMD_VIDEO_START_CAPTURE, 0)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_VIDEO_STOP_CAPTURE, 2)), MAV_RESULT_ACCEPTED);
    // Camera 1 has no driver, so this fails and adds nothing to the recorded video calls.
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_VIDEO_STOP_CAPTURE, 1)), MAV_RESULT_FAILED);
    EXPECT_EQ(second.video, (std::vector<bool>{true, false}));

    mavlink_message_t msg{};
    // From the seventh argument on: session 1, zoom position 30, zoom step -2, focus lock 1, shot
    // 1, command 9. The step is signed and must arrive as -2, not 254.
    mavlink_msg_digicam_control_pack_chan(1, 1, MAVLINK_COMM_0, &msg, 0, 0, 1, 30, -2, 1, 1, 9, 0, 0.0f);
    camera.handle_message(MAVLINK_COMM_0, msg);
    // A fatal check, since indexing [0] below needs a recorded call.
    ASSERT_EQ(second.control_calls.size(), 1u);
    EXPECT_EQ(second.control_calls[0], (std::vector<float>{1, 30, -2, 1, 1, 9}));

    // The 1 in the third parameter asks for a picture at once. It is the only trigger in this
    // test, as control() merely records.
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_DO_SET_CAM_TRIGG_DIST, 12.0f, 0, 1)), MAV_RESULT_ACCEPTED);
    EXPECT_EQ(second.trigger_distance(), 12.0f);
    EXPECT_EQ(second.triggers, 1);
    EXPECT_EQ(camera.handle_command(command(MAV_CMD_DO_PARACHUTE, 2)), MAV_RESULT_UNSUPPORTED);
}

} // namespace
