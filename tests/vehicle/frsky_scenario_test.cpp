// A FrSky receiver on the unit's SERIAL2 (USART3): the D hub values, the SPort sensor answers
// and the passthrough packets it decodes carry the unit's own attitude, position, battery and
// state; status texts arrive whole with their severity; the passthrough packets keep to their
// schedule; an FPort receiver fetches the same packets between its control frames.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/hal/Util.h"
#include "core/hal/ZV_HAL.h"
#include "estimation/ahrs/ZV_AHRS.h"
#include "core/param/ZV_Param.h"
#include "link/gcs/GCS.h"
#include "link/telemetry/ZV_Frsky_MAVlite.h"
#include "link/telemetry/ZV_Frsky_MAVliteMsgHandler.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/gps/ZV_GPS.h"
#include "sim/rc/RCReceiver.h"
#include "sim/telemetry/FrskyWire.h"
#include "sim/telemetry/HubListener.h"
#include "sim/telemetry/SPortReceiver.h"
#include "sim/world/Battery.h"
#include "tests/vehicle/support/vehicle_world.h"

namespace {

using zavik::SPortReceiver;
using zavik::frsky::decode_number;
using zavik::frsky::SPortPacket;

// This is a macro and not a constant because the defaults below join it to their own text as
// adjacent string literals, which works only on literals.
#define BATTERY_DEFAULTS "BATT_MONITOR 4\nBATT_VOLT_MULT 11\nBATT_AMP_PERVLT 17\n"
const char D_DEFAULTS[] = "SERIAL2_PROTOCOL 3\n" BATTERY_DEFAULTS;
const char SPORT_DEFAULTS[] = "SERIAL2_PROTOCOL 4\nSERIAL2_OPTIONS 4\n" BATTERY_DEFAULTS;
const char PASSTHROUGH_DEFAULTS[] = "SERIAL2_PROTOCOL 10\nSERIAL2_OPTIONS 4\n" BATTERY_DEFAULTS;
const char FPORT_DEFAULTS[] = "SERIAL2_PROTOCOL 23\n" BATTERY_DEFAULTS;

// The D hub test relies on the signs of this site: it negates the decoded latitude and expects the
// letters S and E. A site in another hemisphere needs that test changed too.
constexpr double LAT_DEG = -35.3632;
constexpr double LON_DEG = 149.1652;
// The GPS altitude check in check_passthrough has a tolerance made for this height. From 1000 m
// up, two digits of decimetres would mean steps of 100 m, and 7.01 m would be too tight.
constexpr double ALT_M = 584.0;
// The D hub and SPort tests work out their expected message counts from this, so it can be changed
// in one place; the passthrough and FPort tests give their own lengths.
constexpr uint32_t LISTEN_MS = 6000;

// What the unit itself holds at one moment.
struct UnitView {
    // On the world's clock, the one the arrival times are compared with in History::seen().
    uint64_t time_us = 0;
    float roll_deg = 0, pitch_deg = 0, yaw_deg = 0;
    // While this is false, the position, altitude and home fields below keep their zeros.
    bool have_location = false;
    double lat_deg = 0, lon_deg = 0;
    float alt_m = 0, above_home_m = 0;
    float climb_mps = 0, ground_speed_mps = 0;
    float home_distance_m = 0;
    uint8_t sats = 0, fix = 0;
    float hdop = 0, gps_alt_m = 0;
    float volts = 0, amps = 0, mah = 0;
    uint8_t pct = 0;
    uint8_t mode = 0;
    bool armed = false;
};

// Reads the firmware's own singletons, not the simulated world, so a decoded figure is compared
// with what the unit believes, estimation errors included. The integer scales are turned into
// degrees, metres and volts here, once for all the checks.
UnitView look_at_unit(VehicleWorld &w)
{
    UnitView v;
    v.time_us = w.now_us();
    const ZV_AHRS &ahrs = *ZV_AHRS::get_singleton();
    // The sensor figures are hundredths of a degree: 9450 becomes 94.5.
    v.roll_deg = float(ahrs.roll_sensor()) * 0.01f;
    v.pitch_deg = float(ahrs.pitch_sensor()) * 0.01f;
    v.yaw_deg = float(ahrs.yaw_sensor()) * 0.01f;
    Location loc;
    v.have_location = ahrs.get_location(loc);
    if (v.have_location) {
        // Kept in double: near 149 degrees a float moves in steps of about 1.5e-5 degrees, coarser
        // than the 2e-6 the D hub test allows.
        v.lat_deg = loc.lat * 1e-7;
        v.lon_deg = loc.lng * 1e-7;
        v.alt_m = float(loc.alt) * 0.01f;
        int32_t above_cm = 0;
        // Fails when the height cannot be given relative to home; the figure then stays 0.
        if (loc.get_alt_cm(Location::AltFrame::ABOVE_HOME, above_cm)) {
            v.above_home_m = float(above_cm) * 0.01f;
        }
        if (ahrs.home_is_set()) {
            v.home_distance_m = loc.get_distance(ahrs.get_home());
        }
    }
    Vector3f vel;
    if (ahrs.get_velocity_NED(vel)) {
        // In north-east-down axes z grows downwards, so sinking at 0.5 m/s is z = 0.5 and a climb
        // of -0.5.
        v.climb_mps = -vel.z;
    }
    v.ground_speed_mps = ahrs.groundspeed();
    const ZV_GPS &gps = *ZV_GPS::get_singleton();
    v.sats = gps.num_sats();
    v.fix = uint8_t(gps.status());
    v.hdop = float(gps.get_hdop(0)) * 0.01f;
    v.gps_alt_m = float(gps.location().alt) * 0.01f;
    const ZV_BattMonitor &battery = *ZV_BattMonitor::get_singleton();
    v.volts = battery.voltage(0);
    battery.current_amps(v.amps, 0);
    battery.consumed_mah(v.mah, 0);
    battery.capacity_remaining_pct(v.pct, 0);
    v.mode = w.vehicle().get_mode();
    v.armed = hal.util->get_soft_armed();
    return v;
}

// The unit's views, taken every 10 ms while a receiver listens. Answers carry figures taken a
// little before they are sent, so a decoded figure is matched against the views of the time
// before it arrived.
class History {
public:
    // Views are appended in time order and none is dropped; a listen of 10 s leaves 1000 of them.
    void record(VehicleWorld &w) { _views.push_back(look_at_unit(w)); }

    // Listens for ms, taking a view every 10 ms and calling each after it.
    void listen(VehicleWorld &w, uint32_t ms, const std::function<void()> &each = nullptr)
    {
        // The sleep comes first, so each callback runs right after a view of the same moment. A
        // length that is no multiple of 10 is rounded up: 25 ms takes three steps, 30 ms.
        for (uint32_t t = 0; t < ms; t += 10) {
            w.sleep_ms(10);
            record(w);
            if (each) {
                each();
            }
        }
    }

    // Some view from window_ms before t to 20 ms after it has figure within tol of value.
    bool seen(uint64_t t_us, double value, double tol, const std::function<double(const UnitView &)> &figure,
              uint32_t window_ms = 600) const
    {
        // One matching view is enough, and an empty history matches nothing. A tolerance of 0 asks
        // for an exact match, which suits whole numbers such as the mode.
        for (const UnitView &v : _views) {
            // For t = 5000000 us and the default window this takes views from 4400000 to 5020000
            // us. The window is added on the left, not subtracted from t, because the times are
            // unsigned and an early t would wrap round. The 20 ms after t let in the view taken
            // just after the arrival.
            if (v.time_us + uint64_t(window_ms) * 1000 >= t_us && v.time_us <= t_us + 20000 &&
                fabs(figure(v) - value) <= tol) {
                return true;
            }
        }
        return false;
    }

    // Needs at least one recorded view. EXPECT_SEEN calls it only while building the message of a
    // failed check.
    const UnitView &last() const { return _views.back(); }

private:
    std::vector<UnitView> _views;
};

// Checks that the unit held a figure (an expression of its view v) within tol of a decoded value.
#define EXPECT_SEEN(history, t, value, tol, figure)                                                   \
    do {                                                                                              \
        const auto figure_of = [](const UnitView &v) { return double(figure); };                     \
        EXPECT_TRUE((history).seen((t), double(value), (tol), figure_of))                             \
            << #figure " " << (value) << " at " << (t) << " us; the unit's last " << figure_of((history).last()); \
    } while (0)

// Starts the GPS and the battery, holds the unit level at a yaw and waits until it has its
// position and home.
void bring_up(VehicleWorld &w, zavik::world::Battery &battery, float yaw_deg)
{
    // The ASSERT macros return from this function only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    battery.feed_adc();
    w.hold(0, 0, yaw_deg);
    ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
    w.start_gps(LAT_DEG, LON_DEG, ALT_M);
    ASSERT_TRUE(w.wait_for(
        [] {
            // Both are needed before a test may listen: without a home, look_at_unit leaves the
            // home distance at 0 and the home-related packets would have nothing real to match.
            Location loc;
            return ZV_AHRS::get_singleton()->get_location(loc) && ZV_AHRS::get_singleton()->home_is_set();
        },
        60000))
        << "no position";
    // the yaw estimate settles on the compass
    w.sleep_ms(5000);
}

// A steady 3.2 A gives the current checks a figure other than zero and uses about 0.9 mAh a
// second, so the consumed charge moves while a test listens.
zavik::world::BatterySettings pack()
{
    zavik::world::BatterySettings s;
    s.load_a = 3.2;
    return s;
}

// A passthrough packet that arrived at t against what the unit held; texts go to texts.
void check_passthrough(const History &history, uint64_t t, const SPortPacket &p, zavik::frsky::TextAssembler &texts)
{
    // The fields are packed from the lowest bit up, so each shift below is the sum of the widths
    // before it.
    const uint32_t d = p.data;
    switch (p.appid) {
    case 0x5000:
        // The assembler builds a text from successive chunks, so the caller has to pass packets in
        // arrival order and keep the same assembler for the whole run.
        texts.feed(d, t);
        break;
    case 0x5006:
        // 0.2 degree steps from -180 and -90
        EXPECT_SEEN(history, t, (d & 0x7FF) * 0.2 - 180.0, 0.101, v.roll_deg);
        EXPECT_SEEN(history, t, ((d >> 11) & 0x3FF) * 0.2 - 90.0, 0.101, v.pitch_deg);
        EXPECT_EQ(d >> 21, 0u) << "no range finder";
        break;
    case 0x0800: {
        bool longitude = false;
        // Latitude and longitude share this id; the decoder tells them apart from the word itself
        // and reports which one it was through the second argument.
        const double deg = zavik::frsky::sport_coordinate_deg(d, longitude);
        if (longitude) {
            // A whole step of 1e-5 degrees is allowed, not half, so a coordinate cut down to the
            // step below passes as well as a rounded one.
            EXPECT_SEEN(history, t, deg, 1.01e-5, v.lon_deg);
        } else {
            EXPECT_SEEN(history, t, deg, 1.01e-5, v.lat_deg);
        }
        break;
    }
    case 0x5005:
        // Climb has nine bits, one more than the ground speed after it, because it can be
        // negative. Both are in tenths, and half a tenth is the right tolerance only while the
        // speed fits two digits, below 10 m/s.
        EXPECT_SEEN(history, t, decode_number(d & 0x1FF, 2, 1) / 10.0, 0.051, v.climb_mps);
        EXPECT_SEEN(history, t, decode_number((d >> 9) & 0xFF, 2, 1) / 10.0, 0.051, v.ground_speed_mps);
        EXPECT_SEEN(history, t, ((d >> 17) & 0x7FF) * 0.2, 0.101, v.yaw_deg);
        EXPECT_EQ((d >> 28) & 1, 0u) << "ground speed, not airspeed";
        break;
    case 0x5001:
        // The mode is sent plus one: mode 10 arrives as 11.
        EXPECT_SEEN(history, t, int(d & 0x1F) - 1, 0, v.mode);
        EXPECT_SEEN(history, t, (d >> 8) & 1, 0, v.armed);
        break;
    case 0x5002:
        // The view is clipped the way the field is: four bits end at 15 satellites and two bits at
        // fix 3, so 17 satellites and status 4 have to read 15 and 3.
        EXPECT_SEEN(history, t, d & 0xF, 0, std::min<int>(v.sats, 15));
        EXPECT_SEEN(history, t, (d >> 4) & 0x3, 0, std::min<int>(v.fix, 3));
        EXPECT_SEEN(history, t, decode_number((d >> 6) & 0xFF, 2, 1) / 10.0, 0.051, v.hdop);
        // decimetres in steps of 100 at this height: half a step, and the receiver's altitude
        // noise (1 m) between the fix the packet was built from and the unit's samples
        EXPECT_SEEN(history, t, decode_number(d >> 22, 2, 2) / 10.0, 7.01, v.gps_alt_m);
        break;
    case 0x5004:
        // The distance is in whole metres and the height in tenths. The height has a 13th bit for
        // its sign, since the unit can read below home. The tolerances suit three digits without a
        // multiplier: under 1000 m away and under 100 m up.
        EXPECT_SEEN(history, t, decode_number(d & 0xFFF, 3, 2), 0.51, v.home_distance_m);
        EXPECT_SEEN(history, t, decode_number((d >> 12) & 0x1FFF, 3, 2) / 10.0, 0.051, v.above_home_m);
        break;
    case 0x5003:
        // Nine bits of tenths of a volt, so the field reaches 51.1 V.
        EXPECT_SEEN(history, t, (d & 0x1FF) / 10.0, 0.051, v.volts);
        // eight bits: the ninth, the sign, is the consumed mAh's lowest
        EXPECT_SEEN(history, t, decode_number((d >> 9) & 0xFF, 2, 1) / 10.0, 0.051, v.amps);
        EXPECT_SEEN(history, t, d >> 17, 0.51, v.mah);
        break;
    case 0x5007: {
        // The top byte numbers the parameter and the lower 24 bits hold its value.
        const uint32_t id = d >> 24, value = d & 0xFFFFFF;
        if (id <= 1) {
            EXPECT_EQ(value, uint32_t(GCS::get_singleton()->frame_type()));
        } else if (id == 4) {
            EXPECT_EQ(value, uint32_t(ZV_BattMonitor::get_singleton()->pack_capacity_mah(0)));
        } else {
            // The remaining ids end up here, so one that is neither 0, 1, 4 nor 6 fails on this
            // line.
            EXPECT_EQ(id, 6u) << "one battery: no second capacity";
            EXPECT_EQ(value, 1u);
        }
        break;
    }
    default:
        // A kind of packet not listed above is a failure, so a new one needs a case here before
        // the tests can pass.
        ADD_FAILURE() << "packet " << std::hex << p.appid;
    }
}

// Arrival times of each kind of packet: latitude and longitude apart, and each text chunk once.
class Timeline {
public:
    void add(uint64_t t, const SPortPacket &p)
    {
        // 0x0801 is not an id from the wire: it is made here from the top bit of the data, so that
        // each coordinate has its own list to time.
        uint32_t kind = p.appid;
        if (p.appid == 0x0800) {
            kind = (p.data >> 31) != 0 ? 0x0801 : 0x0800;
        }
        _times[kind].push_back(t);
    }
    // Asking for a kind that never arrived adds an empty list for it, which is why this is not
    // const. Map entries stay where they are on insertion, so a reference from an earlier call
    // remains valid.
    const std::vector<uint64_t> &of(uint32_t kind) { return _times[kind]; }
    // Shortest and mean gap between two of a kind, ms.
    void gaps(uint32_t kind, double &shortest, double &mean)
    {
        const std::vector<uint64_t> &t = _times[kind];
        // With fewer than two arrivals these values stand: shortest 1e9 and mean 0.
        shortest = 1e9;
        mean = 0;
        for (size_t i = 1; i < t.size(); i++) {
            // The times are unsigned, so packets must be added in time order or a gap would wrap
            // to a huge number.
            shortest = std::min(shortest, (t[i] - t[i - 1]) / 1000.0);
        }
        if (t.size() > 1) {
            // The span divided by the number of gaps: arrivals at 0, 500 and 1100 ms give a mean
            // of 550 and a shortest gap of 500.
            mean = (t.back() - t.front()) / 1000.0 / double(t.size() - 1);
        }
    }

private:
    std::map<uint32_t, std::vector<uint64_t>> _times;
};

// Ties the device's place on the port to a scope. Declare it after the device: locals are
// destroyed in reverse order, so the port lets go before the device is gone, also when an ASSERT
// leaves the test early.
struct Attach {
    explicit Attach(mcu::sim::SerialDevice *device) { mcu::sim::attach_serial_device(mcu::SerialId::USART3, device); }
    ~Attach() { mcu::sim::attach_serial_device(mcu::SerialId::USART3, nullptr); }
};

// The values are grouped by id, first counted against their rates and then compared with the
// recorded views. Figures sent as two ids, such as whole and hundredth parts, are put together
// again by their index in each list.
TEST(FrskyScenario, DHubValuesCarryTheUnitsFiguresFiveTimesASecondAndItsPositionOnce)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::world::Battery battery(pack());
            zavik::HubListener d;
            Attach attach(&d);
            ASSERT_NO_FATAL_FAILURE(bring_up(w, battery, 94.5f));
            // a heading of 94 degrees is 0x5E, the hub's start byte: turned until the unit's own
            // yaw (declination and all) reads it
            float held = 94.5f;
            // The hub sends whole degrees, so within 0.3 of 94.5 the heading reads 94 with room on
            // both sides.
            for (int i = 0; i < 10 && fabsf(look_at_unit(w).yaw_deg - 94.5f) > 0.3f; i++) {
                const float now_held = held;
                // Moves the held yaw by the error just read: if the unit reads 106.5 while held at
                // 94.5, the next hold is 82.5, reached in 200 + 20 * 12 = 440 ms. The wait after
                // it lets the estimate settle before it is read again.
                held -= look_at_unit(w).yaw_deg - 94.5f;
                w.turn_to(0, 0, held, uint32_t(200 + 20 * fabsf(held - now_held)));
                w.sleep_ms(3000);
            }
            EXPECT_EQ(d.port_baud(), 9600u);
            History history;
            // Values heard during the bring-up are skipped, as the history has no views from that
            // time.
            const size_t from = d.heard().size();
            history.listen(w, LISTEN_MS);

            std::map<uint8_t, std::vector<zavik::HubListener::Heard>> by_id;
            for (size_t i = from; i < d.heard().size(); i++) {
                by_id[d.heard()[i].value.id].push_back(d.heard()[i]);
            }
            // the fast group every 200 ms, the heading and position every second
            for (uint8_t id : {0x05, 0x02, 0x04, 0x39, 0x28, 0x10, 0x21}) {
                // 30 values in 6 s; the one either way allows for where in a period the listening
                // starts and ends.
                EXPECT_NEAR(double(by_id[id].size()), LISTEN_MS / 200.0, 1.0) << std::hex << int(id);
            }
            for (uint8_t id : {0x14, 0x13, 0x1B, 0x23, 0x12, 0x1A, 0x22, 0x11, 0x19, 0x01, 0x09}) {
                EXPECT_NEAR(double(by_id[id].size()), LISTEN_MS / 1000.0, 1.0) << std::hex << int(id);
            }
            EXPECT_EQ(d.stray_bytes(), 0u);
            // The heading byte 0x5E has to be escaped on the wire, so zero here would mean that
            // case was not exercised.
            EXPECT_GT(d.stuffed_bytes(), 0u);

            for (const auto &h : by_id[0x05]) {
                // Two figures in one number: 12 satellites with fix 3 read 123.
                EXPECT_SEEN(history, h.time_us, h.value.value, 0, v.sats * 10 + v.fix);
            }
            for (const auto &h : by_id[0x02]) {
                EXPECT_SEEN(history, h.time_us, h.value.value, 0, v.mode);
            }
            for (const auto &h : by_id[0x04]) {
                EXPECT_SEEN(history, h.time_us, h.value.value, 0, v.pct);
            }
            for (const auto &h : by_id[0x39]) {
                EXPECT_SEEN(history, h.time_us, h.value.value / 10.0, 0.051, v.volts);
            }
            for (const auto &h : by_id[0x28]) {
                EXPECT_SEEN(history, h.time_us, h.value.value / 10.0, 0.051, v.amps);
            }
            for (size_t i = 0; i < by_id[0x10].size() && i < by_id[0x21].size(); i++) {
                // Whole metres and hundredths come under separate ids: 12 and 34 make 12.34 m. A
                // height below home is expected as 0.
                EXPECT_SEEN(history, by_id[0x10][i].time_us,
                            by_id[0x10][i].value.value + by_id[0x21][i].value.value / 100.0, 0.011,
                            std::max(0.0f, v.above_home_m));
            }
            ASSERT_FALSE(by_id[0x14].empty());
            // Confirms that the turning loop reached its heading, since the loop itself gives up
            // silently after ten tries.
            EXPECT_EQ(by_id[0x14].back().value.value, 0x5E);
            for (const auto &h : by_id[0x14]) {
                EXPECT_SEEN(history, h.time_us, h.value.value, 0.0, int(v.yaw_deg) % 360);
            }
            // latitude: ddmm and ten-thousandths of a minute, with its hemisphere
            const auto degrees = [](uint16_t ddmm, uint16_t frac) {
                // 3521 and 7920 give 35 + (21 + 0.7920) / 60 = 35.3632. The first division has to
                // stay an integer one to drop the minutes.
                return ddmm / 100 + (ddmm % 100 + frac / 10000.0) / 60.0;
            };
            ASSERT_FALSE(by_id[0x13].empty());
            // The shortest list sets the limit, so one index is valid in all eight when the
            // listening stopped in the middle of a group.
            size_t groups = by_id[0x13].size();
            for (uint8_t id : {0x1B, 0x12, 0x1A, 0x01, 0x09, 0x11, 0x19}) {
                groups = std::min(groups, by_id[id].size());
            }
            for (size_t i = 0; i < groups; i++) {
                // The number on the wire has no sign; the hemisphere letter is a value of its own,
                // checked at the end.
                const double lat = -degrees(by_id[0x13][i].value.value, by_id[0x1B][i].value.value);
                const double lon = degrees(by_id[0x12][i].value.value, by_id[0x1A][i].value.value);
                // One ten-thousandth of a minute is about 1.7e-6 degrees, so this allows one whole
                // step.
                EXPECT_SEEN(history, by_id[0x13][i].time_us, lat, 2e-6, v.lat_deg);
                EXPECT_SEEN(history, by_id[0x12][i].time_us, lon, 2e-6, v.lon_deg);
                EXPECT_SEEN(history, by_id[0x01][i].time_us,
                            by_id[0x01][i].value.value + by_id[0x09][i].value.value / 100.0, 0.011, v.alt_m);
                EXPECT_SEEN(history, by_id[0x11][i].time_us,
                            by_id[0x11][i].value.value + by_id[0x19][i].value.value / 100.0, 0.011, v.ground_speed_mps);
            }
            EXPECT_EQ(by_id[0x23].back().value.value, 'S');
            EXPECT_EQ(by_id[0x22].back().value.value, 'E');
        },
        D_DEFAULTS);
}

// The receiver polls while the world runs, and its stored answers are checked afterwards against
// the history: first who answered, then each figure, then how often each figure came.
TEST(FrskyScenario, SPortAnswersMatchTheUnitsOwnFigures)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::world::Battery battery(pack());
            // the unit's sensors, an RPM id it has no sensor for and two ids of nothing on it
            SPortReceiver rx({0x00, 0x22, 0x83, 0xC6, 0xE4, 0x1B, 0x0D});
            Attach attach(&rx);
            rx.power_on();
            ASSERT_NO_FATAL_FAILURE(bring_up(w, battery, 123.6f));
            EXPECT_EQ(rx.port_baud(), 57600u);
            History history;
            const size_t from = rx.answers().size();
            history.listen(w, LISTEN_MS);

            std::map<uint16_t, size_t> count;
            // -1 until the first coordinate, which may be either one; then 1 when a longitude is
            // due and 0 when a latitude is.
            int longitude_next = -1;
            for (size_t i = from; i < rx.answers().size(); i++) {
                const SPortReceiver::Answer &a = rx.answers()[i];
                const SPortPacket &p = a.packet;
                const uint64_t t = a.time_us;
                // The other three polled ids must stay silent; the test stops at the first answer
                // from one of them.
                ASSERT_TRUE(a.sensor == 0x00 || a.sensor == 0x22 || a.sensor == 0x83 || a.sensor == 0xC6)
                    << std::hex << int(a.sensor) << " answered";
                EXPECT_EQ(p.frame, 0x10);
                count[p.appid]++;
                // Read as signed because climb and altitude can be negative: 0xFFFFFFCE is -50, a
                // climb of -0.50 m/s.
                const int32_t value = int32_t(p.data);
                switch (p.appid) {
                case 0x010F:
                    // below home reads 0
                    EXPECT_SEEN(history, t, value / 100.0, 0.011, std::max(0.0f, v.above_home_m));
                    break;
                case 0x011F:
                    EXPECT_SEEN(history, t, value / 100.0, 0.011, v.climb_mps);
                    break;
                case 0x060F:
                    EXPECT_SEEN(history, t, value, 0, v.pct);
                    break;
                case 0x021F:
                    EXPECT_SEEN(history, t, value / 100.0, 0.0051, v.volts);
                    break;
                case 0x020F:
                    EXPECT_SEEN(history, t, value / 10.0, 0.051, v.amps);
                    break;
                case 0x0800: {
                    bool is_longitude = false;
                    const double deg = zavik::frsky::sport_coordinate_deg(p.data, is_longitude);
                    if (longitude_next >= 0) {
                        EXPECT_EQ(is_longitude, longitude_next == 1) << "latitude and longitude take turns";
                    }
                    longitude_next = is_longitude ? 0 : 1;
                    // whole 1e-5 degrees: the field's resolution
                    if (is_longitude) {
                        EXPECT_SEEN(history, t, deg, 1.01e-5, v.lon_deg);
                    } else {
                        EXPECT_SEEN(history, t, deg, 1.01e-5, v.lat_deg);
                    }
                    break;
                }
                case 0x083F:
                    EXPECT_SEEN(history, t, value / 1000.0, 0.011, v.ground_speed_mps);
                    break;
                case 0x082F:
                    EXPECT_SEEN(history, t, value / 100.0, 0.011, v.alt_m);
                    break;
                case 0x084F:
                    // In hundredths but cut to whole degrees: a yaw of 123.6 is sent as 12300.
                    EXPECT_SEEN(history, t, value / 100.0, 0, int(v.yaw_deg) % 360);
                    break;
                case 0x041F:
                    EXPECT_SEEN(history, t, value, 0, v.sats * 10 + v.fix);
                    break;
                case 0x040F:
                    EXPECT_SEEN(history, t, value, 0, v.mode);
                    break;
                default:
                    ADD_FAILURE() << "answer " << std::hex << p.appid;
                }
            }
            // each id goes through its figures in turn, one per poll
            const double cycles = LISTEN_MS / (7 * 12.0);
            EXPECT_NEAR(double(count[0x010F]), cycles / 2, 2);
            EXPECT_NEAR(double(count[0x021F]), cycles / 3, 2);
            EXPECT_NEAR(double(count[0x0800]), cycles * 2 / 5, 2);
            EXPECT_NEAR(double(count[0x084F]), cycles / 5, 2);
            EXPECT_NEAR(double(count[0x040F]), cycles / 2, 2);
            EXPECT_EQ(rx.bad_frames(), 0u);
            EXPECT_EQ(rx.crowded_polls(), 0u);
        },
        SPORT_DEFAULTS);
}

// The packets are checked only after the listening is over, because seen() also looks at views
// taken shortly after an arrival.
TEST(FrskyScenario, PassthroughPacketsCarryTheUnitsStateOnTheirSchedule)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::world::Battery battery(pack());
            // the three downlink ids, the uplink id and an id of no sensor of this unit
            SPortReceiver rx({0x1B, 0x34, 0x67, 0x0D, 0x22});
            Attach attach(&rx);
            rx.power_on();
            ASSERT_NO_FATAL_FAILURE(bring_up(w, battery, 200.4f));
            History history;
            const size_t from = rx.answers().size();
            uint32_t step = 0;
            history.listen(w, 10000, [&] {
                // a text whose length is a whole number of chunks, then one that is not
                if (++step == 100) {
                    GCS::get_singleton()->send_text(MAV_SEVERITY_CRITICAL, "Pan at stop");
                    GCS::get_singleton()->send_text(MAV_SEVERITY_WARNING, "FrSky link check %d", 42);
                }
            });

            zavik::frsky::TextAssembler texts;
            Timeline timeline;
            std::map<uint16_t, size_t> count;
            for (size_t i = from; i < rx.answers().size(); i++) {
                const SPortReceiver::Answer &a = rx.answers()[i];
                ASSERT_TRUE(a.sensor == 0x1B || a.sensor == 0x34 || a.sensor == 0x67)
                    << std::hex << int(a.sensor) << " answered";
                EXPECT_EQ(a.packet.frame, 0x10);
                if (a.packet.appid == 0x0800) {
                    EXPECT_EQ(a.sensor, 0x1B) << "the position goes to the main downlink id only";
                }
                count[a.packet.appid]++;
                timeline.add(a.time_us, a.packet);
                check_passthrough(history, a.time_us, a.packet, texts);
            }
            EXPECT_EQ(rx.bad_frames(), 0u);
            EXPECT_EQ(rx.crowded_polls(), 0u);

            std::vector<zavik::frsky::StatusText> ours;
            for (const auto &m : texts.messages()) {
                // The firmware may send texts of its own, so only these two are kept. The second
                // is picked by its first word alone, so that a damaged ending shows up in the
                // comparison below and not as a missing text.
                if (m.text == "Pan at stop" || m.text.rfind("FrSky", 0) == 0) {
                    ours.push_back(m);
                }
            }
            ASSERT_EQ(ours.size(), 2u);
            EXPECT_EQ(ours[0].text, "Pan at stop");
            EXPECT_EQ(ours[0].severity, MAV_SEVERITY_CRITICAL);
            EXPECT_EQ(ours[1].text, "FrSky link check 42");
            EXPECT_EQ(ours[1].severity, MAV_SEVERITY_WARNING);

            // each kind keeps at least to its minimum period and is not starved far past it
            struct Period {
                uint32_t kind;
                double min_ms, max_mean_ms;
            };
            // For each kind, the shortest gap allowed and the longest mean gap, in ms.
            const Period periods[] = {
                {0x5006, 38, 80},    {0x0800, 280, 1000}, {0x0801, 280, 1000},  {0x5005, 250, 400},
                {0x5001, 500, 700},  {0x5002, 500, 700},  {0x5004, 500, 700},  {0x5003, 500, 700},
                {0x5007, 1000, 1300},
            };
            for (const Period &p : periods) {
                double shortest = 0, mean = 0;
                timeline.gaps(p.kind, shortest, mean);
                EXPECT_GE(shortest, p.min_ms - 2) << std::hex << p.kind;
                // This is the check that catches a kind seen less than twice: its shortest gap of
                // 1e9 and mean of 0 would pass the other two.
                EXPECT_GT(mean, 0) << std::hex << p.kind;
                EXPECT_LE(mean, p.max_mean_ms) << std::hex << p.kind;
            }
            // a longitude answers the main downlink id's next poll after each latitude
            const std::vector<uint64_t> &lat = timeline.of(0x0800), &lon = timeline.of(0x0801);
            // The last latitude is left out because its longitude may fall after the end of the
            // listening. Writing i + 1 on the left keeps an empty list from wrapping.
            for (size_t i = 0; i + 1 < lat.size(); i++) {
                const auto next = std::upper_bound(lon.begin(), lon.end(), lat[i]);
                ASSERT_NE(next, lon.end());
                // Five polled ids at 12 ms each bring the same id round again after 60 ms.
                EXPECT_NEAR((*next - lat[i]) / 1000.0, 5 * 12.0, 2) << "latitude " << i;
            }
        },
        PASSTHROUGH_DEFAULTS);
}

// The receiver stores the bytes it gets back without times, so the test notes the byte count at
// each view and dates the replies from that before checking them as in the passthrough test.
TEST(FrskyScenario, AnFPortReceiverFetchesThePassthroughPacketsBetweenItsControlFrames)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            zavik::world::Battery battery(pack());
            zavik::RCReceiver rx(zavik::RCReceiver::Protocol::FPORT);
            Attach attach(&rx);
            rx.power_on();
            ASSERT_NO_FATAL_FAILURE(bring_up(w, battery, 45.0f));
            ASSERT_TRUE(w.wait_for(
                [] { return hal.rcin->protocol() != nullptr && strcmp(hal.rcin->protocol(), "FPORT") == 0; }, 15000));
            History history;
            // how much the receiver had got back at each view, to date the replies
            std::vector<std::pair<uint64_t, size_t>> got;
            const size_t from = rx.received().size();
            uint32_t step = 0;
            history.listen(w, 6000, [&] {
                got.emplace_back(w.now_us(), rx.received().size());
                if (++step == 100) {
                    GCS::get_singleton()->send_text(MAV_SEVERITY_NOTICE, "Tracking target 1");
                }
            });

            const std::vector<uint8_t> bytes(rx.received().begin() + long(from), rx.received().end());
            std::vector<size_t> ends;
            const std::vector<SPortPacket> packets = zavik::frsky::fport_replies(bytes, &ends);
            zavik::frsky::TextAssembler texts;
            std::map<uint32_t, size_t> kinds;
            size_t view = 0;
            for (size_t i = 0; i < packets.size(); i++) {
                // Moves on to the first view by which the whole reply had arrived. With from =
                // 1000 and counts of 1010, 1020 and 1030, a reply ending at 25 gets the time of
                // the third. The date is at most about 10 ms late, and since view does not go
                // back, the replies must be in order.
                while (view + 1 < got.size() && got[view].second - from < ends[i]) {
                    view++;
                }
                const SPortPacket &p = packets[i];
                EXPECT_EQ(p.frame, 0x10);
                // Gives a longitude the key 0x0801, as Timeline does.
                kinds[p.appid == 0x0800 ? 0x0800u | (p.data >> 31) : p.appid]++;
                check_passthrough(history, got[view].first, p, texts);
            }
            // about one reply for each control frame
            EXPECT_GT(packets.size(), 6000u / 9 / 2);
            // Only presence is checked here, not the schedule.
            for (uint32_t kind : {0x5006u, 0x0800u, 0x0801u, 0x5005u, 0x5001u, 0x5002u, 0x5004u, 0x5003u, 0x5007u}) {
                EXPECT_GT(kinds[kind], 0u) << std::hex << kind;
            }
            bool ours = false;
            for (const auto &m : texts.messages()) {
                ours = ours || (m.text == "Tracking target 1" && m.severity == MAV_SEVERITY_NOTICE);
            }
            EXPECT_TRUE(ours) << "the text, whole and with its severity";
        },
        FPORT_DEFAULTS);
}

// The radio sets a parameter over the passthrough uplink and hears the new value back.
TEST(FrskyScenario, ARadioSetsAParameterOverThePassthroughUplink)
{
    run_vehicle_world_in_child(
        [](VehicleWorld &w) {
            // Neither battery nor GPS is started, since no figure of the unit is checked here.
            SPortReceiver rx({0x1B, 0x0D});
            Attach attach(&rx);
            rx.power_on();
            ASSERT_TRUE(w.wait_for([&] { return w.vehicle().current_mode().number() == Mode::Number::AUTO; }, 30000));
            ZV_Frsky_MAVlite_Message set;
            set.msgid = ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET;
            // The float fills bytes 0 to 3 and the name starts at byte 4; the answer is read back
            // below at the same places.
            set.set_float(1.0f, 0);
            set.set_string("FRSKY_OPTIONS", 4);
            ZV_Frsky_Encoding::sport_packet_t packets[8];
            const uint8_t n = ZV_Frsky_MAVlite_MAVliteToSPort::process(set, packets, 8);
            ASSERT_GT(n, 0);
            // Taken before the first packet is queued, so an early answer is not missed.
            const size_t from = rx.answers().size();
            for (uint8_t i = 0; i < n; i++) {
                rx.send_uplink(0x0D, SPortPacket{0x30, packets[i].appid, packets[i].data});
            }
            float value = 0;
            // Reads the parameter inside the firmware, which shows that the uplink worked before
            // the reply is looked at. 1.0 is exact in a float, so comparing with == is sound.
            EXPECT_TRUE(w.wait_for([&] { return ZV_Param::get("FRSKY_OPTIONS", value) && value == 1.0f; }, 2000));

            w.sleep_ms(1000);
            ZV_Frsky_MAVlite_SPortToMAVlite decoder;
            ZV_Frsky_MAVlite_Message answer;
            bool answered = false;
            for (size_t i = from; i < rx.answers().size() && !answered; i++) {
                const SPortPacket &p = rx.answers()[i].packet;
                // The decoder collects a message over several packets and returns true at its last
                // one, so they go in by arrival order. The frame test stands first to keep
                // ordinary telemetry away from it.
                answered = p.frame == 0x32 && decoder.process(answer, {0, p.frame, p.appid, p.data});
            }
            ASSERT_TRUE(answered) << "no PARAM_VALUE";
            EXPECT_EQ(answer.msgid, ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_VALUE);
            // Room for sixteen characters and the closing zero.
            char name[17];
            ASSERT_TRUE(answer.get_string(name, 4));
            EXPECT_STREQ(name, "FRSKY_OPTIONS");
            ASSERT_TRUE(answer.get_float(value, 0));
            EXPECT_EQ(value, 1.0f);
        },
        PASSTHROUGH_DEFAULTS);
}

} // namespace
