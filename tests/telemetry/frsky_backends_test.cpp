// The D hub and plain SPort backends on a port the test plays the receiver on.
#include <gtest/gtest.h>

#include <math.h>
#include <map>
#include <vector>

#include "link/telemetry/ZV_Frsky_D.h"
#include "link/telemetry/ZV_Frsky_SPort.h"
#include "sim/telemetry/FrskyWire.h"
#include "tests/telemetry/fake_uart.h"

using zavik::frsky::HubDecoder;
using zavik::frsky::HubValue;
using zavik::frsky::SPortDecoder;
using zavik::frsky::SPortPacket;

namespace {

// The figures behind the expected values in the tests below. Whatever is not set stays zero
// through the empty initialiser, and tests that need another value change a copy.
ZV_Frsky_State unit_state()
{
    ZV_Frsky_State s{};
    s.yaw_deg = 123.4f;
    s.climb_mps = -1.5f;
    s.have_location = true;
    s.lat_e7 = -352500000;  // 35 deg 15.0000' S
    s.lng_e7 = 1491234567;  // 149 deg 7.4074' E
    s.alt_m = 584.5f;
    s.alt_above_home_m = 12.34f;
    s.ground_speed_mps = 3.45f;
    s.num_sats = 10;
    s.gps_fix = 3;
    s.num_batteries = 1;
    s.battery[0] = {16.2f, 2.5f, true, 300.0f, 5000, 76};
    s.mode = 10;
    return s;
}

} // namespace

TEST(FrskyBackend, SharedValuesSplitAndSaturate)
{
    const ZV_Frsky_State s = unit_state();
    const ZV_Frsky_Backend::Position p = ZV_Frsky_Backend::position(s);
    // Degrees and minutes share one number: 35.25 degrees is 35 degrees 15.0000 minutes, giving
    // 3515 and 0. For the longitude, 0.1234567 of a degree is 7.4074 minutes, giving 14907 and
    // 4074. The sign moves into the letter.
    EXPECT_EQ(p.lat_ddmm, 3515);
    EXPECT_EQ(p.lat_frac, 0);
    EXPECT_EQ(p.lat_ns, 'S');
    EXPECT_EQ(p.lon_ddmm, 14907);
    EXPECT_EQ(p.lon_frac, 4074);
    EXPECT_EQ(p.lon_ew, 'E');
    EXPECT_EQ(p.alt_meters, 584);
    EXPECT_EQ(p.alt_cm, 50);
    EXPECT_EQ(p.speed_int, 3);
    EXPECT_EQ(p.speed_cm, 45);
    EXPECT_EQ(ZV_Frsky_Backend::climb_cms(s), -150);

    struct AltCase {
        float above_home_m;
        bool have_location;
        uint16_t meters, cm;
    };
    // A height below home and NaN both read 0, a huge one stops at 65535 with no centimetres, and
    // without a location a valid 50 m is not reported either.
    const AltCase alts[] = {
        {12.34f, true, 12, 34}, {-3.0f, true, 0, 0}, {1e9f, true, 65535, 0}, {NAN, true, 0, 0}, {50.0f, false, 0, 0},
    };
    for (const AltCase &c : alts) {
        ZV_Frsky_State a = s;
        a.alt_above_home_m = c.above_home_m;
        a.have_location = c.have_location;
        const ZV_Frsky_Backend::NavAltitude alt = ZV_Frsky_Backend::nav_altitude(a);
        EXPECT_EQ(alt.meters, c.meters) << c.above_home_m;
        // 12.34 has no exact float form, so its fraction may come out as 33 or 34.
        EXPECT_NEAR(alt.cm, c.cm, 1) << c.above_home_m;
    }
    struct HeadingCase {
        float yaw;
        uint16_t heading;
    };
    // The yaw is cut to whole degrees, not rounded, so 359.9 stays 359, and it is wrapped into
    // 0..359, so -90 becomes 270. The 1e12 case shows that it is limited to the int32 range before
    // wrapping: 2147483647 modulo 360 is 127.
    for (const HeadingCase &c : {HeadingCase{359.9f, 359}, HeadingCase{360.0f, 0}, HeadingCase{-90.0f, 270},
                                 HeadingCase{NAN, 0}, HeadingCase{1e12f, 127}}) {
        ZV_Frsky_State h = s;
        h.yaw_deg = c.yaw;
        EXPECT_EQ(ZV_Frsky_Backend::heading_deg(h), c.heading) << c.yaw;
    }
    ZV_Frsky_State none = s;
    // The copy still holds coordinates, altitude and speed, so the zeros below come from this flag
    // alone.
    none.have_location = false;
    const ZV_Frsky_Backend::Position z = ZV_Frsky_Backend::position(none);
    EXPECT_EQ(z.lat_ddmm + z.lon_ddmm + z.alt_meters + z.speed_int, 0);
}

namespace {

// Hub values the D backend wrote between from_ms and to_ms, one send per millisecond.
std::vector<HubValue> run_hub(ZV_Frsky_D &d, FakeUart &line, uint32_t from_ms, uint32_t to_ms)
{
    // The decoder lives for one call and the port is emptied at the end, so each call returns only
    // the values of its own time span. The backend belongs to the caller and keeps its timing
    // between calls.
    HubDecoder decoder;
    for (uint32_t t = from_ms; t < to_ms; t++) {
        d.send(t);
    }
    for (uint8_t b : line.from_unit) {
        decoder.feed(b);
    }
    line.from_unit.clear();
    EXPECT_EQ(decoder.stray_bytes(), 0u);
    return decoder.take();
}

} // namespace

TEST(FrskyD, FastGroupFiveTimesASecondPositionOnceWithAFix)
{
    FakeUart line;
    ZV_Frsky_D d(&line);
    EXPECT_EQ(d.initial_baud(), 9600u);
    d.set_state(unit_state());
    std::map<uint8_t, std::vector<uint16_t>> by_id;
    // Two seconds of sending, so ten values of an id mean one every 200 ms and two mean one a
    // second.
    for (const HubValue &v : run_hub(d, line, 1000, 3000)) {
        by_id[v.id].push_back(v.value);
    }
    // Voltage and current go out in tenths, 16.2 V as 162 and 2.5 A as 25. The 103 is ten
    // satellites times ten plus fix type 3, and the height of 12.34 m is split into 12 and 34.
    const std::map<uint8_t, uint16_t> fast = {{0x05, 103}, {0x02, 10}, {0x04, 76}, {0x39, 162},
                                              {0x28, 25},  {0x10, 12}, {0x21, 34}};
    for (const auto &f : fast) {
        ASSERT_EQ(by_id[f.first].size(), 10u) << std::hex << int(f.first);
        // Only the fraction of the height gets a tolerance of one, because it is cut from a float.
        // The slow group does the same for the fraction of the speed, 0x19.
        EXPECT_NEAR(by_id[f.first].back(), f.second, f.first == 0x21 ? 1 : 0) << std::hex << int(f.first);
    }
    const std::map<uint8_t, uint16_t> slow = {{0x14, 123},  {0x13, 3515}, {0x1B, 0},   {0x23, 'S'},
                                              {0x12, 14907}, {0x1A, 4074}, {0x22, 'E'}, {0x11, 3},
                                              {0x19, 45},    {0x01, 584},  {0x09, 50}};
    for (const auto &f : slow) {
        ASSERT_EQ(by_id[f.first].size(), 2u) << std::hex << int(f.first);
        EXPECT_NEAR(by_id[f.first].back(), f.second, f.first == 0x19 ? 1 : 0) << std::hex << int(f.first);
    }

    // Without a 3-D fix the second group is the heading alone; unknown current reads 0.
    ZV_Frsky_State no_fix = unit_state();
    // have_location stays true, so the fix type alone must hold the position back.
    no_fix.gps_fix = 2;
    no_fix.battery[0].has_current = false;
    d.set_state(no_fix);
    by_id.clear();
    // Carries on from 3000 with the same backend, so its timers run on without a gap and one
    // second brings one heading.
    for (const HubValue &v : run_hub(d, line, 3000, 4000)) {
        by_id[v.id].push_back(v.value);
    }
    // Checked before the lookups below, because operator[] adds an entry for an id that is not
    // there and would change the size.
    EXPECT_EQ(by_id.size(), fast.size() + 1);
    EXPECT_EQ(by_id[0x14].size(), 1u);
    EXPECT_EQ(by_id[0x28].back(), 0);
}

TEST(FrskyD, OutOfRangeFiguresSaturateToTheirSixteenBits)
{
    FakeUart line;
    ZV_Frsky_D d(&line);
    struct Case {
        float voltage, current;
        uint16_t voltage_field, current_field;
    };
    // In tenths, 1e9 becomes 1e10, far above 16 bits, and must stop at 65535 instead of wrapping.
    // Negative figures and NaN read 0.
    for (const Case &c : {Case{1e9f, 1e9f, 65535, 65535}, Case{-5.0f, -3.0f, 0, 0}, Case{NAN, NAN, 0, 0}}) {
        ZV_Frsky_State s = unit_state();
        s.battery[0].voltage = c.voltage;
        s.battery[0].current = c.current;
        // A new backend for each case carries over no timing, so ten milliseconds are enough for
        // its first values.
        ZV_Frsky_D fresh(&line);
        fresh.set_state(s);
        std::map<uint8_t, uint16_t> last;
        for (const HubValue &v : run_hub(fresh, line, 0, 10)) {
            last[v.id] = v.value;
        }
        EXPECT_EQ(last[0x39], c.voltage_field) << c.voltage;
        EXPECT_EQ(last[0x28], c.current_field) << c.current;
    }
}

namespace {

// Holds one backend on one port with a clock that only moves forward, so the tests can play the
// receiver without tracking time themselves.
class SPortTest : public ::testing::Test {
protected:
    SPortTest() : sport(&line) {}
    void SetUp() override
    {
        sport.set_state(unit_state());
        sport.send(_now);  // an idle line: the figures are taken
    }

    // The answers to n polls of sensor, one per pass of the thread.
    std::vector<SPortPacket> poll(uint8_t sensor, int n)
    {
        // Each poll is the start byte 0x7E and the sensor id, followed by two passes 1 ms apart. A
        // poll that gets no answer adds nothing, so the result can hold fewer than n packets, and
        // more than one per poll would show up as extra.
        SPortDecoder decoder;
        for (int i = 0; i < n; i++) {
            line.to_unit.insert(line.to_unit.end(), {0x7E, sensor});
            sport.send(++_now);
            sport.send(++_now);
        }
        for (uint8_t b : line.from_unit) {
            decoder.feed(b);
        }
        line.from_unit.clear();
        EXPECT_EQ(decoder.bad_frames(), 0u);
        return decoder.take();
    }

    // Declared ahead of the backend, which is given its address: members are built in this order
    // and destroyed in reverse, so the port outlives its user.
    FakeUart line;
    ZV_Frsky_SPort sport;
    uint32_t _now = 1000;
};

} // namespace

TEST_F(SPortTest, EachSensorIdGoesThroughItsFiguresInTurn)
{
    struct Case {
        uint8_t sensor;
        std::vector<std::pair<uint16_t, uint32_t>> answers;
    };
    // Coordinates count ten-thousandths of a minute: 35.25 degrees is 2115 minutes, or 21150000,
    // and 3525000 * 6 gives the same. Bit 30 marks the negative side and bit 31 a longitude, so
    // this eastern longitude carries bit 31 alone.
    const uint32_t lat = (352500000u / 100) * 6 | (1u << 30);
    const uint32_t lon = (1491234567u / 100) * 6 | (1u << 31);
    // Each list ends with its first figure again to show that the turn wraps. Latitude and
    // longitude share the id 0x0800 and take separate turns. The heading of 123.4 goes out as
    // whole degrees times 100, 12300, and the climb of -150 travels as its unsigned 32-bit
    // pattern.
    const Case cases[] = {
        {0x00, {{0x010F, 1234}, {0x011F, uint32_t(-150)}, {0x010F, 1234}}},
        {0x22, {{0x060F, 76}, {0x021F, 1620}, {0x020F, 25}, {0x060F, 76}}},
        {0x83, {{0x0800, lat}, {0x0800, lon}, {0x083F, 3450}, {0x082F, 58450}, {0x084F, 12300}, {0x0800, lat}}},
        {0xC6, {{0x041F, 103}, {0x040F, 10}, {0x041F, 103}}},
        // no RPM sensor, and ids of no sensor of this unit
        {0xE4, {}},
        {0x1B, {}},
        {0x0D, {}},
    };
    for (const Case &c : cases) {
        // One answer is due per poll, so the length of the list is also the number of polls. An id
        // with no answers is still polled three times, so that its silence is really tested.
        const std::vector<SPortPacket> got = poll(c.sensor, int(c.answers.size() == 0 ? 3 : c.answers.size()));
        // Must stop the test on a mismatch, since the loop below indexes both lists with the same
        // counter.
        ASSERT_EQ(got.size(), c.answers.size()) << std::hex << int(c.sensor);
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].frame, 0x10);
            EXPECT_EQ(got[i].appid, c.answers[i].first) << std::hex << int(c.sensor) << " answer " << i;
            // altitude and the position hundredths come from float figures
            EXPECT_NEAR(double(got[i].data), double(c.answers[i].second), c.answers[i].first == 0x0800 ? 0 : 10)
                << std::hex << c.answers[i].first;
        }
    }
}

TEST_F(SPortTest, AnotherIdIsAnsweredOnceWithThePacketWaitingForIt)
{
    // The fields are sensor id, frame, appid and data. The frame 0x32 differs from the 0x10 of the
    // unit's own figures, so the check below shows that it is passed on unchanged.
    ASSERT_TRUE(sport.queue_external_packet({0x1B, 0x32, 0x1234, 0xCAFE}));
    EXPECT_FALSE(sport.queue_external_packet({0x1B, 0x32, 0x1234, 1})) << "one waits at a time";
    EXPECT_TRUE(poll(0x34, 2).empty()) << "it waits for its own id";
    // Three polls and one answer: the packet leaves its place once sent, and later polls of that
    // id stay silent.
    const std::vector<SPortPacket> got = poll(0x1B, 3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, 0x32);
    EXPECT_EQ(got[0].appid, 0x1234);
    EXPECT_EQ(got[0].data, 0xCAFEu);
}

TEST_F(SPortTest, NoAnswerWithoutRoomForAFrame)
{
    // The two values sit on either side of the limit: 18 free bytes keep the backend silent, 19
    // let it answer. The fake port does not lower its space as bytes are written, so the value
    // holds for every poll.
    line.space = 18;
    EXPECT_TRUE(poll(0x22, 2).empty());
    line.space = 19;
    EXPECT_FALSE(poll(0x22, 1).empty());
}

TEST_F(SPortTest, OutOfRangeFiguresSaturate)
{
    struct Case {
        float voltage, current, climb;
        uint32_t voltage_field, current_field, climb_field;
    };
    // Voltage and current stop at 0 below and at INT32_MAX above, although the field is unsigned.
    // The climb is signed, so -1e9 m/s, which is -1e11 cm/s, stops at INT32_MIN. NaN gives 0 in
    // all three.
    const Case cases[] = {
        {-5.0f, -3.0f, -1e9f, 0, 0, uint32_t(INT32_MIN)},
        {1e9f, 1e9f, 1e9f, uint32_t(INT32_MAX), uint32_t(INT32_MAX), uint32_t(INT32_MAX)},
        {NAN, NAN, NAN, 0, 0, 0},
    };
    for (const Case &c : cases) {
        ZV_Frsky_State s = unit_state();
        s.battery[0].voltage = c.voltage;
        s.battery[0].current = c.current;
        s.climb_mps = c.climb;
        ZV_Frsky_SPort fresh(&line);
        fresh.set_state(s);
        std::map<uint16_t, uint32_t> last;
        // Three rounds, because 0x22 has three figures to go through and 0x00 has two, so the
        // voltage, current and climb each get a turn.
        for (int i = 0; i < 3; i++) {
            for (uint8_t sensor : {0x22, 0x00}) {
                line.to_unit.insert(line.to_unit.end(), {0x7E, sensor});
                fresh.send(++_now);
            }
        }
        SPortDecoder decoder;
        for (uint8_t b : line.from_unit) {
            decoder.feed(b);
        }
        // The port is shared by all cases, so bytes left here would be decoded again in the next
        // one.
        line.from_unit.clear();
        for (const SPortPacket &p : decoder.take()) {
            last[p.appid] = p.data;
        }
        EXPECT_EQ(last[0x021F], c.voltage_field) << c.voltage;
        EXPECT_EQ(last[0x020F], c.current_field) << c.current;
        EXPECT_EQ(last[0x011F], c.climb_field) << c.climb;
    }
}
