#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/frame/ZV_FWVersion.h"
#include "link/telemetry/ZV_RCTelemetry.h"

namespace {

// Three slots: 0 is a text slot (ready only with a queued text), 1 and 2 always ready.
class TestTelemetry : public ZV_RCTelemetry {
public:
    TestTelemetry() : ZV_RCTelemetry(3) {}
    std::vector<uint8_t> sent;

protected:
    void setup_wfq_scheduler() override
    {
        add_scheduler_entry(35, 28);
        add_scheduler_entry(100, 50);
        add_scheduler_entry(100, 50);
    }
    bool is_packet_ready(uint8_t slot, bool queue_empty) override { return slot != 0 || !queue_empty; }
    void process_packet(uint8_t slot) override
    {
        sent.push_back(slot);
        if (slot == 0) {
            pop_text();
        }
    }
};

// Starts the scheduler and takes away the firmware text it queues, so that a test sees only
// its own texts.
void start(ZV_RCTelemetry &telem)
{
    ASSERT_TRUE(telem.init());
    ASSERT_EQ(telem.text_queue_count(), 1);
    telem.pop_text();
}

class RCTelemetryTest : public ::testing::Test {
protected:
    void SetUp() override { start(telem); }
    TestTelemetry telem;
};

} // namespace

TEST(RCTelemetryInit, QueuesTheFirmwareTextFirst)
{
    TestTelemetry telem;
    ASSERT_TRUE(telem.init());
    telem.queue_message(MAV_SEVERITY_WARNING, "later");
    ZV_RCTelemetry::Text text;
    ASSERT_TRUE(telem.peek_text(text));
    EXPECT_EQ(text.severity, MAV_SEVERITY_INFO);
    EXPECT_EQ(std::string(text.text), std::string(ZV::fwversion().fw_string).substr(0, 50));
    EXPECT_FALSE(std::string(text.text).empty());
    EXPECT_EQ(telem.text_queue_count(), 2);
}

TEST_F(RCTelemetryTest, EmptyTextQueueNeverChoosesTheTextSlot)
{
    for (uint32_t t = 1000; t < 3000; t += 10) {
        telem.run_wfq_scheduler(true, t);
    }
    ASSERT_FALSE(telem.sent.empty());
    for (uint8_t slot : telem.sent) {
        EXPECT_NE(slot, 0);
    }
}

TEST_F(RCTelemetryTest, EqualScoresSendTheLaterSlot)
{
    // slots 1 and 2 have the same weight and were never sent
    EXPECT_EQ(telem.run_wfq_scheduler(false, 1000), 2);
    EXPECT_EQ(telem.run_wfq_scheduler(false, 1010), 1);
}

TEST_F(RCTelemetryTest, MinimumPeriodHoldsASlotBack)
{
    EXPECT_EQ(telem.run_wfq_scheduler(true, 1000), 2);
    EXPECT_EQ(telem.run_wfq_scheduler(true, 1010), 1);
    // both sent within their 50 ms period
    EXPECT_EQ(telem.run_wfq_scheduler(true, 1040), -1);
    // without minimum periods the oldest goes again
    EXPECT_EQ(telem.run_wfq_scheduler(false, 1040), 2);
    EXPECT_EQ(telem.run_wfq_scheduler(true, 1061), 1);
}

TEST_F(RCTelemetryTest, HeavierSlotsAreSentLessOften)
{
    telem.set_scheduler_entry(1, 50, 0);
    telem.set_scheduler_entry(2, 200, 0);
    for (uint32_t t = 1000; t < 11000; t += 10) {
        telem.run_wfq_scheduler(true, t);
    }
    const auto count = [&](uint8_t slot) { return std::count(telem.sent.begin(), telem.sent.end(), slot); };
    // score is age over weight: four times the weight, a quarter of the share (to the tick)
    const double ratio = double(count(1)) / double(count(2));
    EXPECT_GE(ratio, 2.9);
    EXPECT_LE(ratio, 4.1);
}

TEST_F(RCTelemetryTest, AQueuedTextIsSentFirstAndOnce)
{
    telem.queue_message(MAV_SEVERITY_WARNING, "hello");
    telem.run_wfq_scheduler(true, 1000);
    telem.run_wfq_scheduler(true, 1010);
    telem.run_wfq_scheduler(true, 1020);
    EXPECT_EQ(std::count(telem.sent.begin(), telem.sent.end(), 0), 1);
}

TEST_F(RCTelemetryTest, SeventhTextDropsTheOldest)
{
    for (int i = 0; i < 7; i++) {
        telem.queue_message(MAV_SEVERITY_INFO, ("text " + std::to_string(i)).c_str());
    }
    EXPECT_EQ(telem.text_queue_count(), 6);
    ZV_RCTelemetry::Text text;
    ASSERT_TRUE(telem.peek_text(text));
    EXPECT_STREQ(text.text, "text 1");
    EXPECT_EQ(text.severity, MAV_SEVERITY_INFO);
}

TEST_F(RCTelemetryTest, LongTextIsCutTo50Characters)
{
    const std::string long_text(80, 'x');
    telem.queue_message(MAV_SEVERITY_INFO, long_text.c_str());
    ZV_RCTelemetry::Text text;
    ASSERT_TRUE(telem.peek_text(text));
    EXPECT_EQ(std::string(text.text), long_text.substr(0, 50));
}

TEST_F(RCTelemetryTest, AverageRateFollowsTheSentPackets)
{
    // 20 packets a second for five seconds
    for (uint32_t t = 0; t < 5000; t += 50) {
        telem.run_wfq_scheduler(false, t);
    }
    EXPECT_NEAR(telem.avg_packet_rate(), 20.0f, 2.0f);
    EXPECT_GE(telem.max_packet_rate(), telem.avg_packet_rate());
}

namespace {

// The front end's sensor flags and the estimator's variances, as a test sets them.
class StatusTelemetry : public TestTelemetry {
public:
    uint32_t present = 0, enabled = 0, health = 0;
    float variances[5] = {};

protected:
    bool get_sensor_status(uint32_t &p, uint32_t &e, uint32_t &h) override
    {
        p = present;
        e = enabled;
        h = health;
        return true;
    }
    bool get_variances(float &velocity, float &pos_horiz, float &pos_vert, float &compass, float &terrain) override
    {
        velocity = variances[0];
        pos_horiz = variances[1];
        pos_vert = variances[2];
        compass = variances[3];
        terrain = variances[4];
        return true;
    }
};

// The texts queued so far, oldest first; the queue is left empty.
std::vector<std::string> drain_texts(ZV_RCTelemetry &telem)
{
    std::vector<std::string> texts;
    ZV_RCTelemetry::Text text;
    while (telem.peek_text(text)) {
        EXPECT_EQ(text.severity, MAV_SEVERITY_CRITICAL);
        texts.push_back(text.text);
        telem.pop_text();
    }
    return texts;
}

} // namespace

TEST(RCTelemetryStatusTexts, FirstFailingSensorAtMostEveryFiveSeconds)
{
    StatusTelemetry telem;
    start(telem);
    // the texts stay queued for the test to read
    telem.disable_scheduler_entry(0);
    // GPS is not enabled, the gyro and the compass fail: the gyro comes first
    telem.present = MAV_SYS_STATUS_SENSOR_GPS | MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_MAG;
    telem.enabled = MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_MAG;
    telem.health = 0;
    telem.run_wfq_scheduler(true, 4990);
    EXPECT_TRUE(drain_texts(telem).empty());
    telem.run_wfq_scheduler(true, 5000);
    telem.run_wfq_scheduler(true, 9990);
    EXPECT_EQ(drain_texts(telem), std::vector<std::string>{"Bad Gyro Health"});
    telem.health = MAV_SYS_STATUS_SENSOR_3D_GYRO;
    telem.run_wfq_scheduler(true, 10000);
    EXPECT_EQ(drain_texts(telem), std::vector<std::string>{"Bad Compass Health"});
    telem.health = MAV_SYS_STATUS_SENSOR_3D_GYRO | MAV_SYS_STATUS_SENSOR_3D_MAG;
    telem.run_wfq_scheduler(true, 20000);
    EXPECT_TRUE(drain_texts(telem).empty());
}

TEST(RCTelemetryStatusTexts, VariancesFromPointEightUpAtMostEveryTenSeconds)
{
    StatusTelemetry telem;
    start(telem);
    telem.disable_scheduler_entry(0);
    const float variances[5] = {0.9f, 0.79f, 0.0f, 1.5f, 0.8f};
    memcpy(telem.variances, variances, sizeof(variances));
    telem.run_wfq_scheduler(true, 9990);
    EXPECT_TRUE(drain_texts(telem).empty());
    telem.run_wfq_scheduler(true, 10000);
    telem.run_wfq_scheduler(true, 19990);
    EXPECT_EQ(drain_texts(telem), (std::vector<std::string>{"Error velocity variance", "Error compass variance",
                                                            "Error terrain alt variance"}));
    telem.run_wfq_scheduler(true, 20000);
    EXPECT_EQ(drain_texts(telem).size(), 3u);
}
