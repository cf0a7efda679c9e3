// The u-blox driver's decoding, fed byte streams through a memory port.
#include <string.h>

#include <string>
#include <vector>

#include "tests/gps/gps_unit_fixture.h"

using gps_test::nav_dop;
using gps_test::nav_pvt;
using gps_test::Payload;
using gps_test::PvtFields;
using gps_test::ubx_frame;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// UBX frames found in what the driver wrote.
struct Sent {
    uint8_t cls, id;
    Bytes payload;
};
// Scans for the sync pair and steps one byte at a time past anything else. A frame takes 8 bytes
// plus its payload, hence i + 8 as the least that can hold one; a frame running past the end of tx
// stops the scan. Checksums are not compared.
std::vector<Sent> sent_frames(const Bytes &tx)
{
    std::vector<Sent> out;
    for (size_t i = 0; i + 8 <= tx.size();) {
        if (tx[i] != 0xB5 || tx[i + 1] != 0x62) {
            i++;
            continue;
        }
        const size_t len = size_t(tx[i + 4] | (tx[i + 5] << 8));
        if (i + 8 + len > tx.size()) {
            break;
        }
        out.push_back({tx[i + 2], tx[i + 3], Bytes(tx.begin() + long(i) + 6, tx.begin() + long(i + 6 + len))});
        i += 8 + len;
    }
    return out;
}

} // namespace

// Tests built on this start with the driver for instance 0 already detected and the status texts
// of detection cleared, so they count only their own. start() has to come before detect(), whose
// updates need the ports given to init().
class UbloxParse : public GpsUnit {
protected:
    void SetUp() override
    {
        GpsUnit::SetUp();
        start();
        driver = detect(0);
        // A fatal failure in SetUp() keeps the test body from running, so the tests use driver
        // without a null check.
        ASSERT_NE(driver, nullptr);
        texts().clear();
    }

    ZV_GPS_UBLOX *driver = nullptr;
};

TEST_F(UbloxParse, PvtFillsTheSolutionRecord)
{
    PvtFields f;
    feed(0, nav_pvt(f));
    const ZV_GPS::GPS_State &s = gps->get_state(0);
    EXPECT_EQ(s.status, ZV_GPS::GPS_OK_FIX_3D);
    EXPECT_EQ(s.location.lat, f.lat);
    EXPECT_EQ(s.location.lng, f.lon);
    EXPECT_EQ(s.location.alt, f.hmsl_mm / 10);
    ASSERT_TRUE(s.have_undulation);
    // 584000 mm above sea level less 544000 mm above the ellipsoid gives 40000 mm, so the sign is
    // sea level minus ellipsoid.
    EXPECT_NEAR(s.undulation, 40.0f, 1e-3f);
    EXPECT_EQ(s.num_sats, f.num_sats);
    EXPECT_NEAR(s.velocity.x, 1.0f, 1e-6f);
    EXPECT_NEAR(s.velocity.y, -2.0f, 1e-6f);
    EXPECT_NEAR(s.velocity.z, 0.3f, 1e-6f);
    EXPECT_NEAR(s.horizontal_accuracy, 0.8f, 1e-6f);
    EXPECT_NEAR(s.vertical_accuracy, 1.5f, 1e-6f);
    EXPECT_NEAR(s.speed_accuracy, 0.1f, 1e-6f);
    EXPECT_NEAR(s.ground_course, 296.56505f, 1e-3f);
    EXPECT_EQ(s.hdop, 150) << "position DOP stands in until NAV-DOP arrives";
    EXPECT_EQ(gps->last_fix_time_ms(0), uint32_t(test_hal::state().now_us / 1000));

    feed(0, nav_dop(f.itow_ms, 90, 120));
    EXPECT_EQ(gps->get_state(0).hdop, 90);
    EXPECT_EQ(gps->get_state(0).vdop, 120);
    f.itow_ms += 200;
    feed(0, nav_pvt(f));
    EXPECT_EQ(gps->get_state(0).hdop, 90);
}

TEST_F(UbloxParse, FixTypeAndFlagsGiveTheStatus)
{
    struct Case {
        uint8_t fix_type, flags;
        ZV_GPS::GPS_FixStatus status;
    };
    // In the type 3 rows bit 0 alone gives plain 3D, adding 0x02 gives DGPS, and 0x40 or 0x80 on
    // top gives RTK float or fixed. Type 5 stays without a fix although bit 0 is set.
    const Case cases[] = {
        {0, 0x00, ZV_GPS::NO_FIX},
        {2, 0x01, ZV_GPS::GPS_OK_FIX_2D},
        {3, 0x01, ZV_GPS::GPS_OK_FIX_3D},
        {3, 0x03, ZV_GPS::GPS_OK_FIX_3D_DGPS},
        {3, 0x43, ZV_GPS::GPS_OK_FIX_3D_RTK_FLOAT},
        {3, 0x83, ZV_GPS::GPS_OK_FIX_3D_RTK_FIXED},
        {4, 0x01, ZV_GPS::GPS_OK_FIX_3D},
        {5, 0x01, ZV_GPS::NO_FIX},
    };
    PvtFields f;
    for (const Case &c : cases) {
        f.itow_ms += 200;
        f.fix_type = c.fix_type;
        f.flags = c.flags;
        feed(0, nav_pvt(f));
        EXPECT_EQ(gps->get_state(0).status, c.status) << int(c.fix_type) << "/" << int(c.flags);
    }
}

TEST_F(UbloxParse, UnexpectedStateIsReportedOncePerSpell)
{
    PvtFields f;
    // The first run of 4s gives one text, the 3 ends that spell, and the second run gives one
    // more: two texts from five odd states.
    const uint8_t fix_types[] = {4, 4, 4, 3, 4, 4};
    for (uint8_t fix : fix_types) {
        f.itow_ms += 200;
        f.fix_type = fix;
        feed(0, nav_pvt(f));
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"Unexpected state 1", "Unexpected state 1"}));
}

// Bad frames between good ones: none is taken in, and the parser finds the next good frame.
TEST_F(UbloxParse, BadFramesBetweenGoodOnesAreNeverAccepted)
{
    PvtFields good;
    PvtFields wild;
    wild.lat = 0x11111111;
    wild.lon = 0x22222222;
    const Bytes wild_pvt = nav_pvt(wild);

    Bytes checksum_flipped = wild_pvt;
    checksum_flipped.back() ^= 0x01;
    Bytes payload_flipped = wild_pvt;
    // Payload byte 30 lies inside the latitude at 28 to 31, after the 6 header bytes. The checksum
    // is left as it was, so it no longer fits.
    payload_flipped[6 + 30] ^= 0x40;
    const Bytes truncated(wild_pvt.begin(), wild_pvt.begin() + 50);
    // Forty bytes hold both coordinates but end before the accuracies at 40. ubx_frame() gives the
    // frame a valid checksum, so only its length can tell it apart.
    Payload short_pvt(40);
    short_pvt.i32(24, wild.lon).i32(28, wild.lat).u8(20, 3).u8(21, 1);
    Payload short_posllh(20);
    short_posllh.i32(4, wild.lon).i32(8, wild.lat);
    const Bytes oversized = cat({{0xB5, 0x62, 0x01, 0x07, 0xFF, 0x7F}, Bytes(64, 0x00)});
    // The length is sent low byte first: 0x0411 is 1041, against 0x7FFF or 32767 in the frame
    // above.
    const Bytes just_over = cat({{0xB5, 0x62, 0x01, 0x07, 0x11, 0x04}, Bytes(64, 0x00)});
    Payload rawx(16);
    rawx.u8(11, 255);
    Payload raw(8);
    raw.u8(6, 255);
    // The key takes bytes 4 to 7, which leaves two bytes for its value.
    Payload valget_cut(10);
    valget_cut.u32(4, 0x40530001);
    Bytes noise;
    for (int i = 0; i < 300; i++) {
        // A sync pair comes every 37 bytes, nine in all, and the bytes after each can be read as
        // class, id and length.
        noise.push_back(i % 37 == 0 ? 0xB5 : i % 37 == 1 ? 0x62 : uint8_t(i * 73));
    }

    struct Case {
        const char *name;
        Bytes bytes;
    };
    const Case cases[] = {
        {"checksum flipped", checksum_flipped},
        {"payload byte flipped", payload_flipped},
        {"frame cut short", truncated},
        {"PVT shorter than its fields", ubx_frame(0x01, 0x07, short_pvt.bytes)},
        {"POSLLH shorter than its fields", ubx_frame(0x01, 0x02, short_posllh.bytes)},
        {"length far beyond the buffer", oversized},
        {"length one beyond the buffer", just_over},
        {"unknown navigation message", ubx_frame(0x01, 0x99, wild_pvt)},
        {"raw measurements with an oversized count", ubx_frame(0x02, 0x15, rawx.bytes)},
        {"raw satellites with an oversized count", ubx_frame(0x02, 0x10, raw.bytes)},
        {"key-value answer cut short", ubx_frame(0x06, 0x8B, valget_cut.bytes)},
        {"noise with sync bytes", noise},
    };
    set("GPS_RAW_DATA", 1);
    // Each good epoch gets a latitude of its own, so a position left from an earlier frame cannot
    // pass for a new one.
    int32_t lat = 100;
    for (const Case &c : cases) {
        good.lat = lat++;
        good.itow_ms += 200;
        feed(0, nav_pvt(good));
        ASSERT_EQ(gps->get_state(0).location.lat, good.lat) << "before " << c.name;

        feed(0, c.bytes);
        EXPECT_EQ(gps->get_state(0).location.lat, good.lat) << c.name;
        EXPECT_EQ(gps->get_state(0).location.lng, good.lon) << c.name;

        // A frame swallowed by a bad length may cost one good frame, never two.
        good.lat = lat++;
        good.itow_ms += 200;
        // The frame cut at 50 of its 100 bytes shows the cost: the missing 50 can be taken from
        // the first copy, and the second, identical copy still brings the position.
        feed(0, cat({nav_pvt(good), nav_pvt(good)}));
        EXPECT_EQ(gps->get_state(0).location.lat, good.lat) << "after " << c.name;
    }
}

TEST_F(UbloxParse, GnssBlockCountIsBoundedByThePayload)
{
    set("GPS_GNSS_MODE", 0x41);  // GPS and GLONASS
    Payload gnss(4 + 2 * 8);
    // The count byte claims 255 blocks, while the payload has room for two of 8 bytes after its
    // 4-byte head. Bytes 1 and 2 give 32 channels.
    gnss.u8(1, 32).u8(2, 32).u8(3, 255);
    gnss.u8(4, 0).u8(5, 8).u8(6, 16).u32(8, 0x01010001);
    gnss.u8(12, 6).u8(13, 8).u8(14, 14).u32(16, 0x01010000);
    ports[0].tx.clear();
    feed(0, ubx_frame(0x06, 0x3E, gnss.bytes));

    const std::vector<Sent> sent = sent_frames(ports[0].tx);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cls, 0x06);
    EXPECT_EQ(sent[0].id, 0x3E);
    ASSERT_EQ(sent[0].payload.size(), 20u) << "only the blocks that were there";
    const Bytes &p = sent[0].payload;
    EXPECT_EQ(p[3], 2);
    // GPS: (32 - 3) / (2 x 2) reserved, all channels; GLONASS switched on the same way.
    EXPECT_EQ(p[5], 7);
    EXPECT_EQ(p[6], 32);
    EXPECT_EQ(p[13], 7);
    EXPECT_EQ(p[14], 32);
    // The second block starts at 12 and its flags at 16. The receiver reported 0x01010000, with
    // bit 0 off, and the answer turns it on.
    EXPECT_EQ(p[16] & 1, 1);
    EXPECT_TRUE(driver->unconfigured_messages() & ZV_GPS_UBLOX::CONFIG_GNSS);
}

TEST_F(UbloxParse, VersionTextsStayInsideTheirFields)
{
    // Fixed-width fields with no terminator.
    Payload unterminated(40);
    // 30 and 10 characters fill all 40 bytes, so no zero byte ends either text; the lengths
    // checked below show that the driver ends them itself.
    unterminated.text(0, std::string(30, 'S')).text(30, std::string(10, 'H'));
    feed(0, ubx_frame(0x0A, 0x04, unterminated.bytes));
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_EQ(texts()[0], "u-blox 1 HW: " + std::string(10, 'H') + " SW: " + std::string(30, 'S'));
    EXPECT_EQ(strlen(driver->hardware_version()), 10u);
    EXPECT_EQ(strlen(driver->software_version()), 30u);

    // The L5 search reads this message's extension text only, and only its first 50 bytes.
    Payload stale(100);
    // Offset 44 is where a version message would have its extension text, which starts at 40. The
    // 40-byte version message sent next is too short to cover it.
    stale.text(44, "L1L5");
    feed(0, ubx_frame(0x21, 0x01, stale.bytes));
    Payload m10(40);
    m10.text(0, "ROM SPG 5.10 (7b202e)").text(30, "000A0000");
    feed(0, ubx_frame(0x0A, 0x04, m10.bytes));
    EXPECT_EQ(driver->hardware_generation(), ZV_GPS_UBLOX::UBLOX_M10);
    EXPECT_FALSE(driver->supports_l5()) << "stale buffer bytes past the payload";

    Payload far(40 + 90);
    far.text(0, "ROM SPG 5.10 (7b202e)").text(30, "000A0000").text(40 + 60, "L1L5");
    feed(0, ubx_frame(0x0A, 0x04, far.bytes));
    EXPECT_FALSE(driver->supports_l5()) << "beyond the 50 bytes searched";

    Payload l5(40 + 30);
    l5.text(0, "EXT CORE 1.00 (61b2dd)").text(30, "00190000").text(40, "FWVER=HPG-L1L5 1.40");
    feed(0, ubx_frame(0x0A, 0x04, l5.bytes));
    EXPECT_EQ(driver->hardware_generation(), ZV_GPS_UBLOX::UBLOX_F9);
    EXPECT_TRUE(driver->supports_l5());
    EXPECT_TRUE(driver->unconfigured_messages() & ZV_GPS_UBLOX::CONFIG_L5);
}

TEST_F(UbloxParse, NewFixNeedsPositionAndVelocityOfOneEpoch)
{
    // Before PVT is seen the fix comes from POSLLH and VELNED of the same time of week.
    Payload status(16);
    status.u32(0, 5000).u8(4, 3).u8(5, 0x01);
    Payload posllh(28);
    posllh.u32(0, 5000).i32(4, 1491652300).i32(8, -353632610).i32(12, 544000).i32(16, 584000);
    Payload velned(36);
    // Velocity is in cm/s: 100 at offset 4 is the 1 m/s expected at the end. The time of week,
    // 5200, differs from the 5000 of the position.
    velned.u32(0, 5200).i32(4, 100).i32(8, 0).i32(12, 0);
    const uint32_t before = gps->last_message_time_ms(0);
    feed(0, cat({ubx_frame(0x01, 0x03, status.bytes), ubx_frame(0x01, 0x02, posllh.bytes),
                 ubx_frame(0x01, 0x12, velned.bytes)}));
    EXPECT_EQ(gps->last_message_time_ms(0), before) << "times of week differ: no new fix";

    // Only the velocity is sent again. It pairs with the position of 5000 kept from the earlier
    // feed, and that completes the fix.
    velned.u32(0, 5000);
    feed(0, ubx_frame(0x01, 0x12, velned.bytes));
    EXPECT_GT(gps->last_message_time_ms(0), before);
    EXPECT_EQ(gps->get_state(0).status, ZV_GPS::GPS_OK_FIX_3D);
    EXPECT_EQ(gps->get_state(0).location.lat, -353632610);
    EXPECT_NEAR(gps->get_state(0).ground_speed, 1.0f, 1e-6f);
}

TEST_F(UbloxParse, NoFixIsShownBeforeAPositionHasCome)
{
    // A receiver whose POSLLH is not on yet: its STATUS and SOL say 3D, but the location is empty.
    Payload status(16);
    status.u32(0, 5000).u8(4, 3).u8(5, 0x01);
    Payload sol(52);
    sol.u32(0, 5000).u8(10, 3).u8(11, 0x01).u8(47, 9);
    feed(0, cat({ubx_frame(0x01, 0x03, status.bytes), ubx_frame(0x01, 0x06, sol.bytes)}));
    EXPECT_EQ(gps->get_state(0).status, ZV_GPS::NO_FIX);

    Payload posllh(28);
    posllh.u32(0, 5200).i32(4, 1491652300).i32(8, -353632610).i32(12, 544000).i32(16, 584000);
    // No STATUS comes with it: the 3D status received earlier is held back until this position
    // arrives, even though the times of week differ, 5000 against 5200.
    feed(0, ubx_frame(0x01, 0x02, posllh.bytes));
    EXPECT_EQ(gps->get_state(0).status, ZV_GPS::GPS_OK_FIX_3D);
    // From then on STATUS alone moves it, the loss of a fix as well.
    status.u8(4, 0).u8(5, 0);
    feed(0, ubx_frame(0x01, 0x03, status.bytes));
    EXPECT_EQ(gps->get_state(0).status, ZV_GPS::NO_FIX);
    status.u8(4, 3).u8(5, 0x01);
    feed(0, ubx_frame(0x01, 0x03, status.bytes));
    EXPECT_EQ(gps->get_state(0).status, ZV_GPS::GPS_OK_FIX_3D);
}
