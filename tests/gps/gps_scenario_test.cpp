// The GPS on the simulated board: the u-blox receiver model on the chip's USART1 (SERIAL3),
// the board's serial driver in front of it, and the front end updated at 10 Hz, all in
// lock-step kernel time.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/math/Location.h"
#include "core/param/ZV_Param.h"
#include "platform/board/UARTDriver.h"
#include "platform/board/serial_table.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/gps/ZV_GPS_UBLOX.h"
#include "sim/gps/UbloxReceiver.h"
#include "tests/gps/support/board_hal.h"

using zavik::UbloxReceiver;

namespace {

// Bound by reference to the shared list that SetUp() clears, so the helpers below see just the
// texts of the running test.
const std::vector<std::string> &g_texts = gps_test::status_texts();

bool has_text(const std::string &text)
{
    for (const std::string &t : g_texts) {
        if (t == text) {
            return true;
        }
    }
    return false;
}

size_t count_text(const std::string &text)
{
    size_t n = 0;
    for (const std::string &t : g_texts) {
        n += t == text ? 1 : 0;
    }
    return n;
}

// The host kernel takes a plain function and a void pointer, so the std::function travels as arg.
// It must outlive the thread, which holds because run() keeps it on its own stack until the kernel
// has stopped.
void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

constexpr uint8_t GPS_SERIAL = 3;
// The main loop's priority on the board.
constexpr zk::prio_t MAIN_PRIORITY = 180;
// The driver and the receiver model both take their port from this entry; with different entries
// they would not be connected.
const ChibiOS::SerialDef &gps_port_def()
{
    return ChibiOS::serial_table[GPS_SERIAL];
}

UbloxReceiver::Truth canberra()
{
    UbloxReceiver::Truth t;
    t.lat_deg = -35.363261;
    t.lon_deg = 149.165230;
    t.alt_msl_m = 584.0;
    t.vel_ned[0] = 1.0f;
    t.vel_ned[1] = -2.0f;
    t.vel_ned[2] = 0.3f;
    t.num_sats = 14;
    t.fix_type = 3;
    return t;
}

// Distance of a fix from the truth: horizontal and vertical, metres.
void fix_error(const ZV_GPS::GPS_State &s, const UbloxReceiver::Truth &t, float &horizontal, float &vertical)
{
    // Location holds 1e-7 degrees and centimetres: -35.363261 becomes -353632610 and 584.0 m
    // becomes 58400. lround keeps a product that falls just short of a whole number from losing a
    // unit.
    const Location truth(int32_t(lround(t.lat_deg * 1e7)), int32_t(lround(t.lon_deg * 1e7)),
                         int32_t(lround(t.alt_msl_m * 100)), Location::AltFrame::ABSOLUTE);
    horizontal = truth.get_distance(s.location);
    vertical = fabsf(float(s.location.alt - truth.alt) * 0.01f);
}

} // namespace

// The kernel thread owns the serial port and front end, while the receiver model lives outside it
// on the stack of run(). A test's body runs between power-on and teardown, and gps and receiver
// may be used only there.
class GpsOnBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        gps_test::status_texts().clear();
    }

    // Runs body in the main thread with the receiver on SERIAL3 and the front end started as
    // the vehicle starts it.
    void run(const UbloxReceiver::Settings &settings, const std::function<void()> &body)
    {
        // Outlives the kernel run: it is attached before the run and detached after it, so the
        // simulated port is not left with a pointer to a dead model.
        UbloxReceiver model(settings);
        receiver = &model;
        mcu::sim::attach_serial_device(gps_port_def().id, &model);
        std::function<void()> main = [&] {
            gps_test::set_main_thread();
            {
                // Gone before the run ends: stop() never returns to this frame.
                ChibiOS::UARTDriver port(gps_port_def());
                gps.reset(new ZV_GPS());
                // The table refers to *gps, so the front end must be created before it.
                const ZV_Param::Info root[] = {ZV_ROOT_GROUP("GPS", 125, *gps, ZV_GPS), ZV_ROOT_END};
                ZV_Param loader(root);
                // The serial manager opens a GPS port so.
                port.begin(230400, 256, 16);
                gps->init(&port, nullptr);
                model.set_truth(canberra());
                model.power_on();
                // An ASSERT that fails inside body returns from that lambda only, so the port is
                // still closed and the kernel still stopped.
                body();
                port.end();
                // The front end was given the address of port, so it is destroyed while port still
                // exists.
                gps.reset();
            }
            zk::host::stop(0);
        };
        zk::host::Config config;
        config.mode = zk::host::Mode::LOCKSTEP;
        zk::host::run(config, call_function, &main, 64 * 1024, MAIN_PRIORITY);
        mcu::sim::attach_serial_device(gps_port_def().id, nullptr);
        receiver = nullptr;
    }

    static void set(const char *name, float value)
    {
        zv_var_type type;
        ZV_Param *p = ZV_Param::find(name, &type);
        ASSERT_NE(p, nullptr) << name;
        p->set_float(value, type);
    }

    // The vehicle's 10 Hz GPS task, until done() or the time runs out; true when done.
    bool run_until(uint32_t max_ms, const std::function<bool()> &done)
    {
        // Updating comes before the check and sleeping after it, so done() is asked once per
        // update; 30000 ms allows 300. Success returns without sleeping, and a max_ms of 0 returns
        // false without an update.
        for (uint32_t t = 0; t < max_ms; t += 100) {
            gps->update();
            if (done()) {
                return true;
            }
            zk::sleep_us(100000);
        }
        return false;
    }

    void run_for(uint32_t ms)
    {
        run_until(ms, [] { return false; });
    }

    // Relies on the order of the status values: anything ranked above a 3-D fix counts too.
    bool fixed() const { return gps->status(0) >= ZV_GPS::GPS_OK_FIX_3D; }

    // The cast is unchecked, so the backend must be a u-blox one. With no backend the result is
    // null.
    ZV_GPS_UBLOX *driver() const { return static_cast<ZV_GPS_UBLOX *>(gps->get_backend(0)); }

    uint32_t now_ms() const { return uint32_t(zk::now_us64() / 1000); }

    std::unique_ptr<ZV_GPS> gps;
    UbloxReceiver *receiver = nullptr;
};

TEST_F(GpsOnBoard, FactoryReceiverIsFoundConfiguredAndFixed)
{
    UbloxReceiver::Settings settings;
    settings.seed = 7;
    run(settings, [&] {
        ASSERT_TRUE(run_until(30000, [&] { return fixed(); })) << "no 3-D fix";
        EXPECT_TRUE(has_text("GPS 1: detected as u-blox at 230400 baud"));
        EXPECT_EQ(receiver->baud(), 230400u);

        ASSERT_TRUE(run_until(40000, [&] { return gps->get_backend(0)->is_configured(); }))
            << "still unconfigured: 0x" << std::hex << driver()->unconfigured_messages();
        // is_configured() does not wait for the save, as SavesAreFewAndNeverWhileArmed shows, so
        // the one save expected below is given this further time.
        run_for(8000);

        // PVT in place of the four older messages, and the rates and settings asked for.
        const uint8_t NAV = UbloxReceiver::CLASS_NAV, MON = UbloxReceiver::CLASS_MON;
        // A UBX message rate counts solutions per message: 1 sends with each solution, 0 turns the
        // message off, and 5, at 200 ms a solution, sends once a second.
        EXPECT_EQ(receiver->message_rate(NAV, 0x07), 1);
        for (uint8_t id : {0x02, 0x03, 0x06, 0x12}) {
            EXPECT_EQ(receiver->message_rate(NAV, id), 0) << "NAV id " << int(id);
        }
        EXPECT_EQ(receiver->message_rate(NAV, 0x04), 1);
        EXPECT_EQ(receiver->message_rate(NAV, 0x20), 5);
        EXPECT_EQ(receiver->message_rate(MON, 0x09), 5);
        EXPECT_EQ(receiver->message_rate(MON, 0x0B), 5);
        EXPECT_EQ(receiver->measurement_rate_ms(), 200);
        EXPECT_EQ(receiver->time_ref(), 0);
        EXPECT_EQ(receiver->dynamic_model(), 8);
        EXPECT_EQ(receiver->min_elevation(), 5) << "GPS_MIN_ELEV -100 leaves it alone";
        EXPECT_EQ(driver()->unconfigured_messages(), 0u);
        EXPECT_EQ(receiver->saves(), 1u);
        EXPECT_TRUE(has_text("GPS 1: u-blox saving config"));
        EXPECT_TRUE(has_text("u-blox 1 HW: 00080000 SW: ROM CORE 3.01 (107888)"));

        // Fixes at the configured rate, within the receiver's noise of the truth.
        float worst_h = 0, worst_v = 0;
        uint32_t fixes = 0;
        uint32_t last_fix = gps->last_fix_time_ms(0);
        for (int i = 0; i < 50; i++) {
            gps->update();
            // Updates run twice as often as solutions come, so a changed fix time is what marks a
            // new fix. Fifty updates are 5 s, or 25 solutions; the limit of 24 leaves room for one
            // at the edge.
            if (gps->last_fix_time_ms(0) != last_fix) {
                last_fix = gps->last_fix_time_ms(0);
                fixes++;
                float h, v;
                fix_error(gps->get_state(0), receiver->truth(), h, v);
                worst_h = fmaxf(worst_h, h);
                worst_v = fmaxf(worst_v, v);
                EXPECT_NEAR(gps->velocity(0).x, 1.0f, 0.25f);
                EXPECT_NEAR(gps->velocity(0).y, -2.0f, 0.25f);
            }
            zk::sleep_us(100000);
        }
        EXPECT_GE(fixes, 24u) << "5 Hz";
        EXPECT_LT(worst_h, 2.5f);
        EXPECT_LT(worst_v, 5.0f);
        EXPECT_EQ(gps->num_sats(0), 14);
        EXPECT_EQ(gps->get_hdop(0), 90) << "from NAV-DOP";
        // Health follows the average interval, which forgets the 1 Hz start-up slowly.
        EXPECT_TRUE(run_until(60000, [&] { return gps->is_healthy(0); }));
        float lag;
        EXPECT_TRUE(gps->get_lag(0, lag));
        EXPECT_FLOAT_EQ(lag, 0.12f);

        // Unix time of the fix against the receiver's own clock.
        const uint64_t gps_ms = uint64_t(settings.week) * 604800000ULL + settings.start_tow_ms + now_ms();
        // The GPS epoch is 315964800 s after the Unix epoch, and GPS time runs 18 leap seconds
        // ahead of UTC, which leaves 315964782 s.
        const double expected_us = double(gps_ms + 315964782000ULL) * 1000.0;
        EXPECT_NEAR(double(gps->time_epoch_usec(0)), expected_us, 50e3);
    });
}

TEST_F(GpsOnBoard, FixIsLostAndRegained)
{
    run(UbloxReceiver::Settings(), [&] {
        ASSERT_TRUE(run_until(30000, [&] { return fixed(); }));

        UbloxReceiver::Truth t = canberra();
        t.fix_type = 0;
        t.num_sats = 2;
        receiver->set_truth(t);
        ASSERT_TRUE(run_until(2000, [&] { return gps->status(0) == ZV_GPS::NO_FIX; }));
        // Taken once the loss has been seen: through the next 2 s this time must stand still while
        // the message time moves past it.
        const uint32_t fix_time = gps->last_fix_time_ms(0);
        run_for(2000);
        EXPECT_EQ(gps->last_fix_time_ms(0), fix_time) << "no fix, no fix time";
        EXPECT_GT(gps->last_message_time_ms(0), fix_time) << "messages go on";
        EXPECT_NE(gps->get_backend(0), nullptr);

        receiver->set_truth(canberra());
        EXPECT_TRUE(run_until(2000, [&] { return fixed(); }));
    });
}

TEST_F(GpsOnBoard, ReceiverThatDropsOutIsFoundAgainAtItsNewRate)
{
    run(UbloxReceiver::Settings(), [&] {
        ASSERT_TRUE(run_until(30000, [&] { return fixed(); }));

        // Silent for longer than the time-out: forgotten.
        receiver->set_silent(true);
        // Copied at each update while the backend exists, because the receiver's state is reset
        // when the backend is dropped and the time could not be relied on afterwards.
        uint32_t last_heard = 0;
        ASSERT_TRUE(run_until(6000, [&] {
            if (gps->get_backend(0) != nullptr) {
                last_heard = gps->last_message_time_ms(0);
                return false;
            }
            return true;
        }));
        // The limit is 4 s and updates are 100 ms apart: with the last message at 10000 ms, the
        // update at 14000 keeps the backend and the one at 14100 drops it.
        EXPECT_GT(now_ms() - last_heard, 4000u);
        EXPECT_LE(now_ms() - last_heard, 4100u);
        EXPECT_EQ(gps->status(0), ZV_GPS::NO_GPS);

        // Power-cycled back to its factory rate: the hunt finds it again.
        receiver->set_silent(false);
        receiver->power_off();
        receiver->power_on();
        // Power cycling has undone the 230400 setting, so the second detection has to raise the
        // rate again.
        EXPECT_EQ(receiver->baud(), 9600u);
        ASSERT_TRUE(run_until(30000, [&] { return fixed(); }));
        EXPECT_EQ(count_text("GPS 1: detected as u-blox at 230400 baud"), 2u);
        EXPECT_EQ(receiver->baud(), 230400u);
    });
}

TEST_F(GpsOnBoard, DamagedFramesCostFixesButNeverCorruptOne)
{
    run(UbloxReceiver::Settings(), [&] {
        receiver->set_damage(0.1f, 0.05f);
        // Damage can make the driver lose the receiver and hunt again: allow for a few rounds.
        ASSERT_TRUE(run_until(120000, [&] { return fixed() && gps->get_backend(0)->is_configured(); }));

        uint32_t fixes = 0;
        uint32_t last_fix = gps->last_fix_time_ms(0);
        for (int i = 0; i < 200; i++) {
            gps->update();
            if (gps->last_fix_time_ms(0) != last_fix) {
                last_fix = gps->last_fix_time_ms(0);
                fixes++;
                float h, v;
                fix_error(gps->get_state(0), receiver->truth(), h, v);
                // Fatal, so the first wrong fix ends the loop and reports its number. The limits
                // are a little wider than the 2.5 m and 5.0 m used without damage.
                ASSERT_LT(h, 3.0f) << "fix " << fixes;
                ASSERT_LT(v, 6.0f) << "fix " << fixes;
            }
            zk::sleep_us(100000);
        }
        // 100 solutions in 20 s; a damaged one costs its own and may cost the next.
        EXPECT_GT(fixes, 50u);
    });
}

TEST_F(GpsOnBoard, SavesAreFewAndNeverWhileArmed)
{
    UbloxReceiver::Settings settings;
    // Without an acknowledgement the driver tries again, which brings out its limit of five
    // attempts.
    settings.acknowledge_saves = false;
    run(settings, [&] {
        hal.util->set_soft_armed(true);
        ASSERT_TRUE(run_until(90000, [&] { return gps->get_backend(0) != nullptr && gps->get_backend(0)->is_configured(); }));
        run_for(10000);
        // The driver already counts as configured here, so being armed holds back the save but not
        // is_configured().
        EXPECT_EQ(receiver->saves(), 0u) << "armed";

        hal.util->set_soft_armed(false);
        run_for(40000);
        // Forty seconds pass with no acknowledgement, yet the saves stop at five. The receiver's
        // count equals the driver's, so each attempt arrived.
        EXPECT_EQ(receiver->saves(), 5u);
        EXPECT_EQ(driver()->save_attempts(), 5);
    });
}

TEST_F(GpsOnBoard, F9LeavesBaseTimeModeAndIsKnownByItsVersion)
{
    UbloxReceiver::Settings settings;
    settings.kind = UbloxReceiver::Kind::F9;
    // The receiver starts with its time mode on, so the 0 read back from its configuration below
    // shows that the driver changed it.
    settings.time_mode = 1;
    run(settings, [&] {
        // There may be no backend when this fails, so the message checks driver() for null before
        // asking it what is unconfigured.
        ASSERT_TRUE(run_until(60000, [&] { return gps->get_backend(0) != nullptr && gps->get_backend(0)->is_configured(); }))
            << "still unconfigured: 0x" << std::hex << (driver() ? driver()->unconfigured_messages() : 0);
        EXPECT_EQ(driver()->hardware_generation(), ZV_GPS_UBLOX::UBLOX_F9);
        EXPECT_EQ(receiver->config_value(ZV_GPS_UBLOX::CFG_TMODE_MODE), 0u);
        EXPECT_TRUE(fixed());
    });
}
