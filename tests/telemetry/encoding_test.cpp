#include <gtest/gtest.h>

#include <math.h>
#include <vector>

#include "link/telemetry/ZV_Frsky_Encoding.h"
#include "link/telemetry/ZV_Frsky_PassthroughPackets.h"

using namespace ZV_Frsky_Encoding;
namespace Packets = ZV_Frsky_PassthroughPackets;

TEST(FrskyEncoding, SensorIdsCarryTheirParityBits)
{
    EXPECT_EQ(calc_sensor_id(27), 0x1B);
    EXPECT_EQ(calc_sensor_id(13), 0x0D);
    EXPECT_EQ(calc_sensor_id(20), 0x34);
    EXPECT_EQ(calc_sensor_id(7), 0x67);
    EXPECT_EQ(calc_sensor_id(0), 0x00);
    EXPECT_EQ(calc_sensor_id(-1), 0xFF);
}

TEST(FrskyEncoding, PrepNumberBandsAndSaturation)
{
    struct Case {
        int32_t value;
        uint8_t digits, power;
        uint16_t expected;
    };
    const Case cases[] = {
        {1500, 2, 2, 62},
        {-50, 2, 1, 356},
        {99, 2, 1, 198},
        {100, 2, 1, 21},
        {1270, 2, 1, 255},
        {-200, 2, 0, 63 | 0x40},
        {200, 2, 0, 127},
        {999, 3, 1, 1998},
        // the top of a band rounds up to the next mantissa; it must not reach the sign bit
        {10235, 3, 1, 2047},
        {10239, 3, 1, 2047},
        {10240, 3, 1, 2047},
        {1023500, 3, 2, 4095},
        {1023999, 3, 2, 4095},
        {126999, 2, 2, 511},
        {INT32_MIN, 3, 2, 4095 | 0x1000},
        {INT32_MAX, 2, 2, 511},
        // negative band tops keep their sign bit and nothing above it
        {-10235, 3, 1, 2047 | 0x800},
        {-1023999, 3, 2, 4095 | 0x1000},
        {-1270, 2, 1, 255 | 0x100},
        {-127000, 2, 2, 511 | 0x200},
        {INT32_MIN, 2, 0, 63 | 0x40},
        {INT32_MIN, 2, 1, 255 | 0x100},
        {INT32_MIN, 3, 1, 2047 | 0x800},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(prep_number(c.value, c.digits, c.power), c.expected)
            << c.value << " digits " << int(c.digits) << " power " << int(c.power);
    }
}

TEST(FrskyEncoding, SportCoordinateKeepsItsFlagBits)
{
    struct Case {
        int32_t e7;
        bool longitude;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, false, 0},
        {900000000, false, 54000000},
        {-1800000000, true, 108000000u | (3u << 30)},
        // the most negative value still fits below the flags
        {INT32_MIN, false, 128849016u | (1u << 30)},
        {INT32_MAX, true, 128849016u | (1u << 31)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(sport_coordinate(c.e7, c.longitude), c.expected) << c.e7;
    }
}

TEST(FrskyEncoding, SportFrameChecksumAndStuffing)
{
    struct Case {
        uint8_t frame;
        uint16_t appid;
        uint32_t data;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {0x10, 0x0800, 0, {0x10, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0xE7}},
        {0x10, 0x5000, 0x7E, {0x10, 0x00, 0x50, 0x7D, 0x5E, 0x00, 0x00, 0x00, 0x21}},
        // the sum folds its carries back in
        {0x10, 0xFFFF, 0xFFFFFFFF, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF}},
        // a checksum of 0x7D is stuffed too: 0x10 + 0x72 = 0x82
        {0x10, 0x0072, 0, {0x10, 0x72, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7D, 0x5D}},
    };
    for (const Case &c : cases) {
        uint8_t out[16];
        const size_t n = encode_sport_frame(c.frame, c.appid, c.data, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.expected) << std::hex << c.appid;
    }
}

TEST(FrskyEncoding, HubValueStuffing)
{
    uint8_t out[8];
    size_t n = encode_hub_value(0x5E, 0x5D5E, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n),
              (std::vector<uint8_t>{0x5E, 0x5D, 0x3E, 0x5D, 0x3E, 0x5D, 0x3D}));
    n = encode_hub_value(0x39, 126, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), (std::vector<uint8_t>{0x5E, 0x39, 0x7E, 0x00}));
}

TEST(FrskyPassthrough, BatteryFieldsStayInTheirBits)
{
    // 12.6 V, 5.5 A, 1234 mAh
    EXPECT_EQ(Packets::battery(12.6f, 5.5f, 1234.0f), 126u | (110u << 9) | (1234u << 17));
    struct Case {
        float voltage, current, consumed;
        uint32_t expected;
    };
    const float nan = NAN;
    const Case cases[] = {
        {60.0f, 0, 0, 511u},                      // voltage above 51.1 V stops at its field
        {12.0f, -3.0f, 100.0f, 120u | (100u << 17)}, // negative current gives 0, not a sign in the mAh
        {0, 1e9f, 0, 255u << 9},
        {0, 0, 1e9f, 0x7FFFu << 17},
        {-5.0f, nan, -10.0f, 0},
        {nan, 0, nan, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Packets::battery(c.voltage, c.current, c.consumed), c.expected)
            << c.voltage << " " << c.current << " " << c.consumed;
    }
}

TEST(FrskyPassthrough, OutOfRangeValuesSaturateEveryField)
{
    const float nan = NAN;
    // attitude: roll 0..2047 in bits 0..10, pitch 0..1023 in bits 11..20, range from bit 21
    EXPECT_EQ(Packets::attitude(0, 0, 0), 900u | (450u << 11));
    EXPECT_EQ(Packets::attitude(-1e9f, -1e9f, -5), 0u);
    EXPECT_EQ(Packets::attitude(1e9f, 1e9f, 1e9f), 2047u | (1023u << 11) | (2047u << 21));
    EXPECT_EQ(Packets::attitude(nan, nan, nan), 0u);

    // speed and yaw: horizontal speed never sets the bit that belongs to the yaw
    EXPECT_EQ(Packets::velocity_and_yaw(-1e9f, -1e9f, -1, false), 255u | 0x100u);
    EXPECT_EQ(Packets::velocity_and_yaw(1e9f, 1e9f, 1e9f, true), 255u | (255u << 9) | (2047u << 17) | (1u << 28));
    EXPECT_EQ(Packets::velocity_and_yaw(nan, nan, nan, false), 0u);

    // GPS status: a huge HDOP does not reach the advanced-fix bits
    EXPECT_EQ(Packets::gps_status(40, 6, 1e9f, 1e9f), 15u | (3u << 4) | (255u << 6) | (3u << 14) | (511u << 22));
    EXPECT_EQ(Packets::gps_status(0, 0, -1, -1e9f), (511u | 0x200u) << 22);
    EXPECT_EQ(Packets::gps_status(0, 0, nan, nan), 0u);

    // home: distance saturates below the altitude field, bearing to 7 bits
    EXPECT_EQ(Packets::home(1e9f, 1e9f, 1e9f, true), 4095u | (4095u << 12) | (127u << 25));
    EXPECT_EQ(Packets::home(-1, -1e9f, -1, true), (4095u | 0x1000u) << 12);
    EXPECT_EQ(Packets::home(500, 0, 90, false), 0u);
    EXPECT_EQ(Packets::home(nan, nan, nan, true), 0u);

    // wind: direction in bits 0..6, speed from bit 7
    EXPECT_EQ(Packets::wind(1e9f, 1e9f), 127u | (255u << 7));
    EXPECT_EQ(Packets::wind(-1, -1), 0u);
    EXPECT_EQ(Packets::wind(nan, nan), 0u);
}

TEST(FrskyPassthrough, StatusFieldsSaturateInTheirBits)
{
    struct Case {
        uint8_t mode;
        float throttle_pct, imu_temp_c;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, 0, 19, 1u},
        {30, 100, 82, 31u | (63u << 19) | (63u << 26)},
        // a mode number past 30 stops at the field's top, not in the flags
        {255, 0, 19, 31u},
        // throttle stays below the temperature; a negative one sets no sign
        {0, 1e9f, 19, 1u | (127u << 19)},
        {0, -50, 19, 1u},
        {0, NAN, NAN, 1u},
        {0, 0, 1000, 1u | (63u << 26)},
        {0, 0, -40, 1u},
    };
    for (const Case &c : cases) {
        ZV_Frsky_State s{};
        s.mode = c.mode;
        s.throttle_pct = c.throttle_pct;
        s.imu_temp_c = c.imu_temp_c;
        EXPECT_EQ(Packets::ap_status(s), c.expected) << int(c.mode) << " " << c.throttle_pct << " " << c.imu_temp_c;
    }
}
