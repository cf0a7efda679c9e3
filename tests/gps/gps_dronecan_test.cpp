// The DroneCAN receiver driver fed its messages as the node's thread hands them over: yaw and
// health from the vendor messages, the binding of receivers to node ids, corrections leaving
// as RTCMStream pieces, and a base's MovingBaselineData framed for its rover.
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sensors/gps/ZV_GPS_DroneCAN.h"
#include "tests/gps/gps_unit_fixture.h"
#include "tests/gps/support/rtcm_frames.h"

namespace {

// Only its address matters to the driver.
ZV_DroneCAN *const NODE = reinterpret_cast<ZV_DroneCAN *>(uintptr_t(0x1000));

// A 3D fix with 12 satellites and neither time stamps nor covariance. Longitude comes before
// latitude, both in 1e-8 degrees, followed by two heights in millimetres; their difference is what
// the first test expects as undulation.
ZV_GPS_DroneCAN::Fix fix_3d()
{
    return ZV_GPS_DroneCAN::Fix{0,  0, 0,  0, 1234567890LL, -3512345678LL, 95000, 120000, {1.0f, 0.0f, 0.0f},
                                12, 3, 0, 0,  0,       nullptr,          1.1f};
}

// Stores the texts as strings, so they stay readable after the driver's own buffers are reused.
struct LogHooks : ZV_GPS_Hooks {
    void write_log_message(const char *text) override { messages.push_back(text); }
    void can_log_text(uint8_t, const char *, const char *text) override { can_log.push_back(text); }
    std::vector<std::string> messages;
    std::vector<std::string> can_log;
};

// A level vehicle that does not turn: with the identity matrix an antenna offset along the body's
// x axis points the same way in the earth frame.
struct LevelAttitude : ZV_GPS::AttitudeSource {
    bool get_attitude(Matrix3f &body_to_earth, Vector3f &gyro) const override
    {
        body_to_earth.identity();
        gyro.zero();
        return true;
    }
};

// Kept outside the fixture because record_rtcm is a plain function with no pointer to the test;
// SetUp resets both variables.
std::vector<std::vector<uint8_t>> sent;
bool sender_accepts = true;

bool record_rtcm(ZV_DroneCAN *node, const uint8_t *data, uint8_t len)
{
    EXPECT_EQ(node, NODE);
    // A refused piece is not recorded, so sent holds just what the bus accepted.
    if (!sender_accepts) {
        return false;
    }
    sent.emplace_back(data, data + len);
    return true;
}

class GpsDroneCAN : public GpsUnit {
protected:
    void SetUp() override
    {
        GpsUnit::SetUp();
        // The registry and the sender are static in the driver and outlive a test; without the
        // reset, nodes heard by an earlier test could be bound here.
        ZV_GPS_DroneCAN::reset_registry();
        ZV_GPS_DroneCAN::set_rtcm_sender(record_rtcm);
        sent.clear();
        sender_accepts = true;
        gps->set_hooks(&hooks);
        set("GPS_TYPE", 9);
    }
    void TearDown() override
    {
        GpsUnit::TearDown();
        ZV_GPS_DroneCAN::set_rtcm_sender(nullptr);
    }

    // Nodes heard, then a few updates for detection.
    void detect(const std::vector<uint8_t> &node_ids)
    {
        // Decides whether to wait for a second backend as well.
        const bool two = get("GPS_TYPE2") != 0;
        start();
        for (uint8_t id : node_ids) {
            ZV_GPS_DroneCAN::handle_fix2(NODE, id, fix_3d());
        }
        // Stops after five updates even if a backend is still missing and reports nothing, since
        // some cases expect a receiver without a node. Callers check the result themselves.
        for (int i = 0; i < 5 && (gps->get_backend(0) == nullptr || (two && gps->get_backend(1) == nullptr)); i++) {
            step();
        }
    }
    void fix_and_step(uint8_t node_id)
    {
        ZV_GPS_DroneCAN::handle_fix2(NODE, node_id, fix_3d());
        step();
    }
    float get(const char *name)
    {
        zv_var_type type;
        ZV_Param *p = ZV_Param::find(name, &type);
        // An unknown name reads as 0, the same as a parameter set to 0.
        return p != nullptr ? p->cast_to_float(type) : 0.0f;
    }
    bool prearm(std::string &text)
    {
        // The zeroed buffer makes text empty when the check passes without writing a reason.
        char buf[60] = {};
        const bool ok = gps->backends_healthy(buf, sizeof(buf));
        text = buf;
        return ok;
    }

    LogHooks hooks;
};

} // namespace

TEST_F(GpsDroneCAN, Fix2FillsPositionTimeAccuraciesAndDops)
{
    detect({30});
    ASSERT_NE(gps->get_backend(0), nullptr);
    // The first three are position variances and the last three velocity variances. Horizontal
    // accuracy is sqrt((4 + 4) / 2) = 2, vertical sqrt(9) = 3, and speed sqrt((0.01 + 0.04 + 0.07)
    // / 3) = 0.2.
    const float covariance[6] = {4.0f, 4.0f, 9.0f, 0.01f, 0.04f, 0.07f};
    ZV_GPS_DroneCAN::Fix f = fix_3d();
    // 2026-12-27 00:00:00 UTC, in Unix microseconds.
    f.gnss_timestamp_us = 1798329600000000ULL;
    f.gnss_time_standard = 2;
    f.ned_velocity[0] = 3.0f;
    f.ned_velocity[1] = 4.0f;
    f.ned_velocity[2] = -0.5f;
    f.covariance_len = 6;
    f.covariance = covariance;
    ZV_GPS_DroneCAN::handle_fix2(NODE, 30, f);
    step();
    const ZV_GPS::GPS_State &s = gps->get_state(0);
    EXPECT_EQ(s.status, ZV_GPS::GPS_OK_FIX_3D);
    // Dividing -3512345678 by 10 drops the last digit towards zero, which gives -351234567 and not
    // a rounded -351234568.
    EXPECT_EQ(s.location.lat, -351234567);
    EXPECT_EQ(s.location.lng, 123456789);
    // 120000 mm become 12000 cm. The undulation below is (120000 - 95000) / 1000 = 25 m.
    EXPECT_EQ(s.location.alt, 12000);
    EXPECT_TRUE(s.have_undulation);
    EXPECT_NEAR(s.undulation, 25.0f, 1e-4f);
    const uint64_t gps_ms = 1798329600000ULL - ZV_GPS::UNIX_OFFSET_MS;
    EXPECT_EQ(s.time_week, gps_ms / ZV_GPS::MS_PER_WEEK);
    EXPECT_EQ(s.time_week_ms, gps_ms % ZV_GPS::MS_PER_WEEK);
    // The length of the north and east parts, sqrt(3 * 3 + 4 * 4) = 5; the vertical -0.5 does not
    // count.
    EXPECT_NEAR(s.ground_speed, 5.0f, 1e-5f);
    EXPECT_TRUE(s.have_vertical_velocity);
    EXPECT_TRUE(s.have_horizontal_accuracy && s.have_vertical_accuracy && s.have_speed_accuracy);
    EXPECT_NEAR(s.horizontal_accuracy, 2.0f, 1e-5f);
    EXPECT_NEAR(s.vertical_accuracy, 3.0f, 1e-5f);
    EXPECT_NEAR(s.speed_accuracy, 0.2f, 1e-5f);
    EXPECT_EQ(s.hdop, 110);  // the pdop while no Auxiliary came

    // Five covariance values leave the accuracies; a NaN north velocity drops the vertical one.
    const float five[5] = {100.0f, 100.0f, 100.0f, 1.0f, 1.0f};
    f.covariance_len = 5;
    f.covariance = five;
    f.ned_velocity[0] = NAN;
    ZV_GPS_DroneCAN::handle_aux(NODE, 30, 0.8f, NAN);
    ZV_GPS_DroneCAN::handle_fix2(NODE, 30, f);
    step();
    // Had the five values been used, the accuracy would be sqrt(100) = 10; the 2 from the earlier
    // fix stays.
    EXPECT_NEAR(gps->get_state(0).horizontal_accuracy, 2.0f, 1e-5f);
    EXPECT_FALSE(gps->get_state(0).have_vertical_velocity);
    // The 0.8 from the Auxiliary message replaces the pdop of 1.1, although the other value in
    // that message is NaN.
    EXPECT_EQ(gps->get_state(0).hdop, 80);

    // No fix: no satellites, no accuracies.
    f.status = 0;
    ZV_GPS_DroneCAN::handle_fix2(NODE, 30, f);
    step();
    EXPECT_EQ(gps->get_state(0).status, ZV_GPS::NO_FIX);
    // f still carries 12 satellites, so the 0 follows from the lost fix and not from the message's
    // count.
    EXPECT_EQ(gps->get_state(0).num_sats, 0);
    EXPECT_FALSE(gps->get_state(0).have_horizontal_accuracy);
}

TEST_F(GpsDroneCAN, AStampedFixIsPlacedByItsStampNotByItsDelayOnTheBus)
{
    detect({30});
    ASSERT_NE(gps->get_backend(0), nullptr);
    ZV_GPS_DroneCAN::Fix f = fix_3d();
    const uint64_t first_rx = test_hal::state().now_us;
    f.timestamp_us = 5000000;
    // This first pair of times relates the two clocks: 5000000 on the node's clock corresponds to
    // first_rx on ours.
    f.received_us = first_rx;
    ZV_GPS_DroneCAN::handle_fix2(NODE, 30, f);
    step(200);
    EXPECT_EQ(gps->get_state(0).last_gps_time_ms, uint32_t(first_rx / 1000));
    // 200 ms later by the node's clock, 30 ms late on the bus; the solution itself 50 ms older.
    f.timestamp_us += 200000;
    f.received_us = first_rx + 230000;
    f.gnss_timestamp_us = f.timestamp_us - 50000;
    ZV_GPS_DroneCAN::handle_fix2(NODE, 30, f);
    step(200);
    // The node's clock moved on by 200 ms but the message arrived 230 ms later, so the extra 30 ms
    // count as bus delay and are left out. The corrected time is another 50 ms earlier, because
    // the solution is that much older than its stamp: 200 - 50 = 150 ms after first_rx.
    EXPECT_EQ(gps->get_state(0).last_gps_time_ms, uint32_t((first_rx + 200000) / 1000));
    EXPECT_EQ(gps->get_state(0).last_corrected_gps_time_us, first_rx + 150000);
}

TEST_F(GpsDroneCAN, HeadingGivesYawAndStatusGivesHealthConfigurationAndErrors)
{
    detect({30});
    ASSERT_NE(gps->get_backend(0), nullptr);
    // These fixes come without a Heading message, so they must not produce a yaw.
    for (int i = 0; i < 10; i++) {
        fix_and_step(30);
    }
    float yaw, accuracy;
    uint32_t time_ms;
    EXPECT_FALSE(gps->gps_yaw_deg(0, yaw, accuracy, time_ms));
    // Before any Status the receiver counts as healthy and configured.
    EXPECT_TRUE(gps->is_healthy(0));
    uint8_t unconfigured;
    EXPECT_FALSE(gps->first_unconfigured_gps(unconfigured));

    ZV_GPS_DroneCAN::handle_heading(NODE, 30, ZV_GPS_DroneCAN::Heading{true, true, 1.5f, 0.05f});
    ZV_GPS_DroneCAN::handle_status(NODE, 30, ZV_GPS_DroneCAN::Status{0, true, 3});
    fix_and_step(30);
    ASSERT_TRUE(gps->gps_yaw_deg(0, yaw, accuracy, time_ms));
    // Heading arrives in radians: 1.5 * 57.296 = 85.94 degrees, and the accuracy 0.05 * 57.296 =
    // 2.865. The centidegree getter gives the same yaw as 8594.
    EXPECT_NEAR(yaw, 85.94f, 0.01f);
    EXPECT_NEAR(accuracy, 2.865f, 0.01f);
    EXPECT_EQ(gps->gps_yaw_cdeg(0), 8594);
    EXPECT_TRUE(gps->is_healthy(0));

    // Unhealthy, neither logging nor armable, with an error: the front end sees each.
    ZV_GPS_DroneCAN::handle_status(NODE, 30, ZV_GPS_DroneCAN::Status{0x80, false, 0});
    ZV_GPS_DroneCAN::handle_heading(NODE, 30, ZV_GPS_DroneCAN::Heading{false, false, 0.0f, 0.0f});
    fix_and_step(30);
    EXPECT_FALSE(gps->is_healthy(0));
    EXPECT_TRUE(gps->first_unconfigured_gps(unconfigured));
    EXPECT_FALSE(gps->get_backend(0)->logging_healthy());
    uint32_t codes = 0;
    ASSERT_TRUE(gps->get_backend(0)->get_error_codes(codes));
    EXPECT_EQ(codes, 0x80u);
    // One message for two Status reports: the first carried error 0, which was no change from the
    // start, so just the step to 0x80 is logged.
    ASSERT_EQ(hooks.messages.size(), 1u);
    EXPECT_EQ(hooks.messages[0], "GPS 1: error changed (0x00000000/0x00000080)");
    // The yaw went with the heading's validity; the receiver stays a yaw source (65535: none now).
    EXPECT_FALSE(gps->gps_yaw_deg(0, yaw, accuracy, time_ms));
    EXPECT_EQ(gps->gps_yaw_cdeg(0), 65535);
}

TEST_F(GpsDroneCAN, MovingBaselineHeadingWinsOverTheReceiversOwn)
{
    LevelAttitude level;
    gps->set_attitude_source(&level);
    set("GPS_MB1_TYPE", 1);
    set("GPS_MB1_OFS_X", 1.0f);
    detect({30});
    ASSERT_NE(gps->get_backend(0), nullptr);
    // The base 1 m ahead reported due east of the rover: the unit faces west.
    ZV_GPS_DroneCAN::handle_relposheading(NODE, 30, ZV_GPS_DroneCAN::RelPosHeading{true, 90.0f, 0.5f, 1.02f, 0.0f});
    // A valid heading of the receiver's own, 0.1 rad or about 5.7 degrees, that must lose against
    // the baseline.
    ZV_GPS_DroneCAN::handle_heading(NODE, 30, ZV_GPS_DroneCAN::Heading{true, true, 0.1f, 0.01f});
    fix_and_step(30);
    float yaw, accuracy;
    uint32_t time_ms;
    ASSERT_TRUE(gps->gps_yaw_deg(0, yaw, accuracy, time_ms));
    // The result is the reported 90 degrees turned by 180. The length of 1.02 m is close enough to
    // the 1 m between the antennas to be accepted.
    EXPECT_NEAR(yaw, 270.0f, 0.01f);
    EXPECT_NEAR(accuracy, 0.5f, 1e-4f);
    EXPECT_NEAR(gps->get_state(0).relPosLength, 1.02f, 1e-4f);

    // A baseline 30 percent off the mount's gives no yaw.
    ZV_GPS_DroneCAN::handle_relposheading(NODE, 30, ZV_GPS_DroneCAN::RelPosHeading{true, 90.0f, 0.5f, 1.3f, 0.0f});
    fix_and_step(30);
    // The receiver's own heading is still valid, yet it does not step in for the rejected
    // baseline.
    EXPECT_FALSE(gps->gps_yaw_deg(0, yaw, accuracy, time_ms));
    // level is local to this test, so the driver must let go of it before it goes out of scope.
    gps->set_attitude_source(nullptr);
}

TEST_F(GpsDroneCAN, ReceiversBindToNodesByOverrideAndThePrearmCheckSaysWhy)
{
    struct Case {
        int override1, override2;
        int node_of_receiver1, node_of_receiver2;  // 0: none
        const char *prearm;                          // null: passes
    };
    // Nodes 30 and 40 are heard in each case. Without overrides the first receiver gets the lower
    // id; an override for one receiver leaves the other node to the second. Node 50 is not heard,
    // so its receiver stays empty while the other takes 30. When both ask for 40, the first
    // receiver gets it and the second gets none.
    const Case cases[] = {
        {0, 0, 30, 40, nullptr},
        {40, 0, 40, 30, nullptr},
        {0, 30, 40, 30, nullptr},
        {50, 0, 0, 30, "Selected GPS Node 50 not set as instance 1"},
        {40, 40, 40, 0, "Same Node Id 40 set for multiple GPS"},
    };
    for (const Case &c : cases) {
        // The fixture is already set up when the loop starts, so it is taken down first. This
        // gives each case an empty registry and leaves one SetUp for the framework's final
        // TearDown.
        TearDown();
        SetUp();
        set("GPS_TYPE2", 9);
        set("GPS1_CAN_OVRIDE", float(c.override1));
        set("GPS2_CAN_OVRIDE", float(c.override2));
        // The higher id is heard first.
        detect({40, 30});
        const int expected[2] = {c.node_of_receiver1, c.node_of_receiver2};
        for (uint8_t r = 0; r < 2; r++) {
            const ZV_GPS_Backend *b = gps->get_backend(r);
            const std::string want = "DroneCAN1-" + std::to_string(expected[r]);
            if (expected[r] == 0) {
                EXPECT_EQ(b, nullptr) << c.override1 << "/" << c.override2 << " receiver " << int(r);
            } else {
                ASSERT_NE(b, nullptr) << c.override1 << "/" << c.override2 << " receiver " << int(r);
                EXPECT_EQ(b->name(), want) << c.override1 << "/" << c.override2;
            }
        }
        // The node-id parameters follow the receivers.
        if (expected[0] != 0 && expected[1] != 0) {
            EXPECT_EQ(gps->can_node_id(0), expected[0]);
            EXPECT_EQ(gps->can_node_id(1), expected[1]);
        }
        std::string text;
        // The check has to pass exactly when the case names no message.
        EXPECT_EQ(prearm(text), c.prearm == nullptr) << c.override1 << "/" << c.override2;
        if (c.prearm != nullptr) {
            EXPECT_EQ(text, c.prearm);
        }
    }
    // The state here is that of the last case, in which both receivers ask for node 40.
    EXPECT_NE(std::find(texts().begin(), texts().end(), "Same Node Id 40 set for multiple GPS"), texts().end());
    // A binding of a receiver that is no DroneCAN one is not checked.
    set("GPS_TYPE2", 0);
    set("GPS2_CAN_OVRIDE", 50);
    std::string text;
    EXPECT_TRUE(prearm(text)) << text;
    EXPECT_FALSE(hooks.can_log.empty());
    // rfind with position 0 can match just at the start, so this tests for a prefix.
    EXPECT_EQ(hooks.can_log.front().rfind("Registered DroneCAN GPS Node ", 0), 0u);
}

TEST_F(GpsDroneCAN, CorrectionsLeaveInPiecesOfAtMost128BytesEvery20ms)
{
    detect({30});
    ASSERT_NE(gps->get_backend(0), nullptr);
    std::vector<uint8_t> rtcm(300);
    for (size_t i = 0; i < rtcm.size(); i++) {
        // Multiplying by 7 makes bytes 128 apart differ, so swapped or repeated pieces would show
        // when they are joined.
        rtcm[i] = uint8_t(i * 7);
    }
    // The bus refuses the first piece: nothing is lost.
    sender_accepts = false;
    gps->inject_data(rtcm.data(), uint16_t(rtcm.size()));
    EXPECT_TRUE(sent.empty());
    sender_accepts = true;
    gps->update();
    // The refused attempt does not start the 20 ms wait, so the piece leaves at the next update.
    ASSERT_EQ(sent.size(), 1u);
    gps->update();
    EXPECT_EQ(sent.size(), 1u);  // not within 20 ms
    // Two pieces remain but there are three steps: the last one must send nothing more. The 300
    // bytes split into 128 + 128 + 44.
    for (int i = 0; i < 3; i++) {
        step(20);
    }
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 128u);
    EXPECT_EQ(sent[1].size(), 128u);
    EXPECT_EQ(sent[2].size(), 44u);
    std::vector<uint8_t> joined;
    for (const std::vector<uint8_t> &p : sent) {
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, rtcm);
}

namespace {
const std::string WRONG_ROLE = "Incorrect Role set for DroneCAN GPS, 30 should be Base";
}

TEST_F(GpsDroneCAN, ABasesMovingBaselineBytesComeOutAsWholeFramesOneAtATime)
{
    using Bytes = std::vector<uint8_t>;
    set("GPS_TYPE", 22);
    detect({30});
    ZV_GPS_Backend *base = gps->get_backend(0);
    ASSERT_NE(base, nullptr);
    const Bytes a = rtcm_frame(120, 0x10);
    const Bytes b = rtcm_frame(20, 0x40);
    const Bytes c = rtcm_frame(250, 0x80);
    Bytes corrupt = rtcm_frame(30, 0x60);
    // Byte 12 lies past the three header bytes, so the length stays right and the checksum no
    // longer matches.
    corrupt[12] ^= 0x55;

    // One message carries noise, a, a bad frame and b; c comes split over two messages, the
    // cut inside its length field.
    Bytes burst = {0x00, 0x7F};
    for (const Bytes *f : std::initializer_list<const Bytes *>{&a, &corrupt, &b}) {
        burst.insert(burst.end(), f->begin(), f->end());
    }
    // The first two bytes of c are the preamble and the upper part of the length; the parser has
    // to keep them until the next message.
    const std::vector<Bytes> messages = {burst, Bytes(c.begin(), c.begin() + 2), Bytes(c.begin() + 2, c.end())};
    for (const Bytes &m : messages) {
        ZV_GPS_DroneCAN::handle_moving_baseline(NODE, 30, m.data(), uint16_t(m.size()));
    }

    std::vector<Bytes> taken;
    const uint8_t *data = nullptr;
    uint16_t len = 0;
    while (base->get_RTCMV3(data, len)) {
        // Asked again before it is cleared, the same frame.
        const uint8_t *again = nullptr;
        uint16_t again_len = 0;
        ASSERT_TRUE(base->get_RTCMV3(again, again_len));
        EXPECT_EQ(Bytes(again, again + again_len), Bytes(data, data + len));
        // Copied before clear_RTCMV3, since data points to memory of the driver that the next
        // frame may reuse.
        taken.emplace_back(data, data + len);
        base->clear_RTCMV3();
        // Ends the loop if clearing does not move on to the next frame, which would otherwise
        // repeat forever.
        ASSERT_LE(taken.size(), 3u);
    }
    // The damaged frame is dropped without taking b, which directly follows it, along.
    EXPECT_EQ(taken, (std::vector<Bytes>{a, b, c}));
    EXPECT_EQ(std::count(texts().begin(), texts().end(), WRONG_ROLE), 0);
}

TEST_F(GpsDroneCAN, MovingBaselineDataFromANodeThatIsNoBaseIsRefused)
{
    detect({30});
    ZV_GPS_Backend *receiver = gps->get_backend(0);
    ASSERT_NE(receiver, nullptr);
    const std::vector<uint8_t> a = rtcm_frame(20, 0x10);
    // The frame itself is valid and would be taken from a base; it is the receiver's type that
    // gets it refused.
    ZV_GPS_DroneCAN::handle_moving_baseline(NODE, 30, a.data(), uint16_t(a.size()));
    const uint8_t *data = nullptr;
    uint16_t len = 0;
    EXPECT_FALSE(receiver->get_RTCMV3(data, len));
    EXPECT_EQ(std::count(texts().begin(), texts().end(), WRONG_ROLE), 1);
}

TEST_F(GpsDroneCAN, TheSecondReceiverOfABusLeavesCorrectionsToTheFirst)
{
    set("GPS_TYPE2", 9);
    set("GPS_INJECT_TO", 127);
    detect({30, 40});
    ASSERT_NE(gps->get_backend(1), nullptr);
    const uint8_t bytes[4] = {0xD3, 0, 1, 2};
    // Registry entry 1 (node 30, the first receiver) sends only while entry 0 has not injected
    // for 2 s.
    gps->inject_data(bytes, sizeof(bytes));
    // With 127 both receivers are handed the data, and both send this first time because entry 0
    // had not injected before.
    EXPECT_EQ(sent.size(), 2u);
    for (size_t expected = 3; expected <= 4; expected++) {
        // 30 ms is more than the 20 ms between pieces, so spacing does not hold anything back.
        // Just one piece is added per round, as entry 0 injected recently and the first receiver
        // keeps quiet.
        step(30);
        gps->inject_data(bytes, sizeof(bytes));
        EXPECT_EQ(sent.size(), expected);
    }
    step(2100);
    set("GPS_INJECT_TO", 0);
    // Now the data goes to the first receiver alone. Entry 0 has been silent for 2100 ms, over the
    // 2 s limit, so the first receiver sends again and the count rises to 5.
    gps->inject_data(bytes, sizeof(bytes));
    EXPECT_EQ(sent.size(), 5u);
}

namespace {

std::vector<std::string> asked;
bool node_answers = true;
int saves_asked = 0;

// Calls back before it returns, so the driver must cope with an answer that arrives during its own
// request. A silent node still returns true: the request went out, but no answer follows.
bool fake_get_parameter(ZV_DroneCAN *driver, uint8_t node_id, const char *name, ZV_GPS_DroneCAN::ParamCb cb)
{
    asked.push_back(name);
    int32_t value = 5;
    if (node_answers) {
        cb(driver, node_id, name, value);
    }
    return true;
}

// Counts the request and does not call back; the test below expects no save at all.
bool fake_save(ZV_DroneCAN *, uint8_t, ZV_GPS_DroneCAN::SaveCb)
{
    saves_asked++;
    return true;
}

void fake_reboot(ZV_DroneCAN *, uint8_t) {}

const ZV_GPS_DroneCAN::NodeAccess fake_node = {fake_get_parameter, fake_save, fake_reboot};

} // namespace

TEST_F(GpsDroneCAN, APlainReceiverNodeIsOnlyReadAndItsFixesWaitForTheAnswer)
{
    ZV_GPS_DroneCAN::set_node_access(&fake_node);
    asked.clear();
    saves_asked = 0;
    node_answers = false;
    set("GPS_AUTO_CONFIG", 2);
    detect({30});
    ASSERT_NE(gps->get_backend(0), nullptr);
    // Unanswered: asked again after a while, and no fix counts meanwhile.
    for (int i = 0; i < 4; i++) {
        fix_and_step(30);
    }
    EXPECT_EQ(gps->status(0), ZV_GPS::NO_FIX);
    // About two or three requests over the detection and four fixes show that the driver repeats
    // the question, but not at every update.
    EXPECT_GE(asked.size(), 2u);
    EXPECT_LE(asked.size(), 3u);

    node_answers = true;
    // Gives the driver time to ask again now that the node answers; the fix sent after that is the
    // first to count.
    step(300);
    fix_and_step(30);
    EXPECT_EQ(gps->status(0), ZV_GPS::GPS_OK_FIX_3D);
    // A request for another name would mean the driver went on to configure a node that it should
    // just read.
    for (const std::string &name : asked) {
        EXPECT_EQ(name, "GPS_TYPE");
    }
    EXPECT_EQ(saves_asked, 0);
    // The node access is static in the driver, so it is removed to keep later tests from talking
    // to the fake node.
    ZV_GPS_DroneCAN::set_node_access(nullptr);
}
