// The camera driver base on the simulated board in lock-step time: the minimum interval between
// pictures and the feedback input's picture count.
#include <gtest/gtest.h>

#include <string>

#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/gpio.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/peripherals/ZV_Camera_Backend.h"
#include "tests/board/support/main_thread.h"

namespace {

const mcu::gpio::Line PA0 = mcu::gpio::line('A', 0); // pin 58

// The trigger itself succeeds each time, so a refused picture comes from the base class.
class CountingCamera : public ZV_Camera_Backend {
public:
    using ZV_Camera_Backend::ZV_Camera_Backend;
    bool trigger_pic() override
    {
        triggers++;
        return true;
    }
    int triggers = 0;
};

class CameraFeedbackTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        ChibiOS::Shared_DMA::init();
    }
    static void run(const std::function<void()> &body) { board_main::run(body, 32 * 1024); }
};

TEST_F(CameraFeedbackTest, SecondPictureWaitsOutTheMinimumInterval)
{
    ZV_Camera_Params params;
    params.interval_min_s = 1.0f;
    CountingCamera cam(params, 0);
    bool results[3] = {};
    run([&] {
        zk::sleep_us(10000);
        // Pictures are tried at 10, 510 and 1110 ms. The second is 500 ms after the first and is
        // refused. The third is only 600 ms after that refusal but 1100 ms after the last picture
        // taken, so it passes: a refused attempt does not restart the interval.
        results[0] = cam.take_picture();
        zk::sleep_us(500000);
        results[1] = cam.take_picture();
        zk::sleep_us(600000);
        results[2] = cam.take_picture();
    });
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_TRUE(results[2]);
    EXPECT_EQ(cam.triggers, 2);
    EXPECT_EQ(cam.image_index(), 2);
    // The third picture has cleared the pending mark left by the refused second one.
    EXPECT_FALSE(cam.trigger_pending());
}

TEST_F(CameraFeedbackTest, FeedbackPinCountsActiveEdgesAndReplacesTheFeedbackMessage)
{
    ZV_Camera_Params params;
    params.feedback_pin = 58;
    CountingCamera cam(params, 0);
    uint16_t counts[2] = {};
    run([&] {
        // Only the constructor and this call run before the first edge, so the pin must be watched
        // by the time it returns.
        cam.take_picture();
        zk::sleep_us(1000);
        mcu::sim::drive_pad(PA0, true);
        zk::sleep_us(1000);
        counts[0] = cam.feedback_count();
        // This falling edge must be ignored at the default polarity of 1; counting it would make
        // counts[1] 3.
        mcu::sim::drive_pad(PA0, false);
        zk::sleep_us(1000);
        mcu::sim::drive_pad(PA0, true);
        zk::sleep_us(1000);
        counts[1] = cam.feedback_count();
        cam.take_picture();
    });
    EXPECT_EQ(counts[0], 1);
    EXPECT_EQ(counts[1], 2) << "only rising edges count";
    // Follows the two take_picture() calls, not the edges, although both come to 2.
    EXPECT_EQ(cam.image_index(), 2);
    EXPECT_EQ(cam.feedback().img_idx, 0) << "with a feedback pin no CAMERA_FEEDBACK is prepared";
}

} // namespace
