// The world's devices on the simulated chip, in lock-step kernel time, without the firmware:
// the tracked vehicle answering on its serial port, and the world moving the mount from the
// servo timers' pulses and feeding the sensors and the truth from it.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/board/pwm_table.h"
#include "platform/board/serial_table.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/SerialPort.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/timer.h"
#include "sim/chips/imu/ImuChipModel.h"
#include "sim/gps/UbloxReceiver.h"
#include "sim/world/MagneticField.h"
#include "sim/world/World.h"

using namespace zavik::world;

namespace {

void call(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
    zk::host::stop(0);
}

// Runs body as the one kernel thread, in lock-step.
void run_kernel(std::function<void()> body)
{
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = 600000000;
    ASSERT_EQ(zk::host::run(config, call, &body, 65536, 100), 0);
}

struct Heard {
    mavlink_message_t msg;
    uint64_t at_us;
};

// The far side of the vehicle's port, as the unit's serial driver would see it.
class PortListener {
public:
    PortListener(mcu::SerialId id) : _port(mcu::serial_port(id)) {}
    void open(uint32_t baud)
    {
        mcu::SerialConfig c;
        c.baud = baud;
        _port.start(c);
    }
    // Reads for the given time, keeping what arrives.
    void listen(double seconds)
    {
        const uint64_t end = zk::now_us64() + uint64_t(seconds * 1e6);
        while (zk::now_us64() < end) {
            zk::sleep_us(5000);
            uint8_t buf[256];
            size_t n;
            while ((n = _port.read(buf, sizeof(buf))) > 0) {
                std::vector<mavlink_message_t> frames;
                _wire.feed(buf, n, frames);
                for (const mavlink_message_t &m : frames) {
                    heard.push_back(Heard{m, zk::now_us64()});
                }
            }
        }
    }
    template <typename Packet>
    void say(uint16_t (*encode)(uint8_t, uint8_t, mavlink_status_t *, mavlink_message_t *, const Packet *),
             const Packet &p)
    {
        const std::vector<uint8_t> bytes = _wire.frame(encode, p);
        ASSERT_EQ(_port.write(bytes.data(), bytes.size()), bytes.size());
    }
    std::vector<Heard> since(uint64_t t_us, uint32_t msgid) const
    {
        std::vector<Heard> out;
        for (const Heard &h : heard) {
            if (h.at_us >= t_us && h.msg.msgid == msgid) {
                out.push_back(h);
            }
        }
        return out;
    }

    std::vector<Heard> heard;

private:
    mcu::SerialPort &_port;
    MavlinkWire _wire{2, 1};
};

mavlink_request_data_stream_t stream_request(uint8_t stream, uint16_t rate, uint8_t start, uint8_t target = 1)
{
    mavlink_request_data_stream_t r{};
    r.req_message_rate = rate;
    r.target_system = target;
    r.target_component = 1;
    r.req_stream_id = stream;
    r.start_stop = start;
    return r;
}

// Where output (0-based) is driven: its timer and channel.
void output_channel(uint8_t output, uint8_t &tim, uint8_t &ch)
{
    for (const ChibiOS::pwm_table::GroupDef &g : ChibiOS::pwm_table::groups) {
        for (uint8_t c = 0; c < mcu::timer::CHANNELS; c++) {
            if (g.channels[c].output == output) {
                tim = g.timer;
                ch = c;
                return;
            }
        }
    }
    FAIL() << "output " << int(output) << " is not wired";
}

void expect_near(const Vector3f &got, const Vec3 &want, double tol)
{
    EXPECT_NEAR(got.x, want.x, tol);
    EXPECT_NEAR(got.y, want.y, tol);
    EXPECT_NEAR(got.z, want.z, tol);
}

} // namespace

class WorldOnChip : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
    }
};

TEST_F(WorldOnChip, VehicleAnswersHeartbeatsAndSendsStreamsAtTheRatesAsked)
{
    TrackedVehicle::Settings s;
    s.centre = Geo{-35.363261, 149.165230, 584.0};
    TrackedVehicle vehicle(s);
    const mcu::SerialId port_id = ChibiOS::serial_table[2].id;
    mcu::sim::attach_serial_device(port_id, &vehicle);
    PortListener unit(port_id);

    run_kernel([&] {
        unit.open(57600);
        vehicle.start();
        unit.listen(2.5);
        // Its own heartbeat once a second, and nothing else until asked.
        EXPECT_EQ(unit.since(0, MAVLINK_MSG_ID_HEARTBEAT).size(), 3u);
        EXPECT_TRUE(unit.since(0, MAVLINK_MSG_ID_GLOBAL_POSITION_INT).empty());
        const Heard &hb = unit.since(0, MAVLINK_MSG_ID_HEARTBEAT)[0];
        EXPECT_EQ(hb.msg.sysid, 1);
        EXPECT_EQ(mavlink_msg_heartbeat_get_type(&hb.msg), MAV_TYPE_FIXED_WING);

        // A new system's heartbeat is answered at once.
        mavlink_heartbeat_t mine{};
        mine.type = 5;
        mine.custom_mode = 10;
        unit.say(mavlink_msg_heartbeat_encode_status, mine);
        const uint64_t t_hb = zk::now_us64();
        unit.listen(0.05);
        EXPECT_EQ(unit.since(t_hb, MAVLINK_MSG_ID_HEARTBEAT).size(), 1u);
        EXPECT_EQ(vehicle.last_heartbeat().sysid, 2);
        EXPECT_EQ(vehicle.last_heartbeat().msg.custom_mode, 10u);

        // Position at 4 Hz and pressure at 2 Hz, each from its own request.
        unit.say(mavlink_msg_request_data_stream_encode_status, stream_request(6, 4, 1));
        unit.say(mavlink_msg_request_data_stream_encode_status, stream_request(1, 2, 1));
        // A request for someone else changes nothing.
        unit.say(mavlink_msg_request_data_stream_encode_status, stream_request(6, 20, 1, 7));
        unit.listen(0.1);
        const uint64_t t_streams = zk::now_us64();
        unit.listen(5.0);
        const std::vector<Heard> pos = unit.since(t_streams, MAVLINK_MSG_ID_GLOBAL_POSITION_INT);
        const std::vector<Heard> press = unit.since(t_streams, MAVLINK_MSG_ID_SCALED_PRESSURE);
        EXPECT_NEAR(double(pos.size()), 20, 1);
        EXPECT_NEAR(double(press.size()), 10, 1);
        EXPECT_EQ(vehicle.position_rate_hz(), 4);
        for (const Heard &h : pos) {
            mavlink_global_position_int_t p;
            mavlink_msg_global_position_int_decode(&h.msg, &p);
            const uint64_t t_us = uint64_t(p.time_boot_ms) * 1000;
            const Geo truth = vehicle.position(t_us);
            // Its clock in whole milliseconds: up to 2 cm along the track.
            EXPECT_NEAR(p.lat, truth.lat_deg * 1e7, 3.0);
            EXPECT_NEAR(p.lon, truth.lon_deg * 1e7, 3.0);
            EXPECT_NEAR(p.alt, 684000, 1);
            EXPECT_NEAR(p.relative_alt, 100000, 1);
            EXPECT_NEAR(hypot(p.vx, p.vy), 2000, 1.5);
            EXPECT_EQ(p.vz, 0);
            // Sent as it was measured: it arrives one frame time later at 57600 baud.
            EXPECT_LT(h.at_us - t_us, 20000u);
        }
        for (const Heard &h : press) {
            mavlink_scaled_pressure_t p;
            mavlink_msg_scaled_pressure_decode(&h.msg, &p);
            EXPECT_NEAR(p.press_abs, air_pressure_pa(684.0) / 100.0, 1e-3);
            EXPECT_EQ(p.temperature, int16_t(lround(air_temperature_c(684.0) * 100)));
        }

        // Stop everything, then all streams at 1 Hz.
        unit.say(mavlink_msg_request_data_stream_encode_status, stream_request(0, 4, 0));
        unit.listen(0.1);
        const uint64_t t_stop = zk::now_us64();
        unit.listen(2.0);
        EXPECT_TRUE(unit.since(t_stop, MAVLINK_MSG_ID_GLOBAL_POSITION_INT).empty());
        EXPECT_TRUE(unit.since(t_stop, MAVLINK_MSG_ID_SCALED_PRESSURE).empty());
        unit.say(mavlink_msg_request_data_stream_encode_status, stream_request(0, 1, 1));
        const uint64_t t_all = zk::now_us64();
        unit.listen(3.05);
        EXPECT_EQ(unit.since(t_all, MAVLINK_MSG_ID_GLOBAL_POSITION_INT).size(), 4u);
        EXPECT_EQ(unit.since(t_all, MAVLINK_MSG_ID_SCALED_PRESSURE).size(), 4u);
        EXPECT_EQ(vehicle.heard(MAVLINK_MSG_ID_REQUEST_DATA_STREAM), 5u);
        EXPECT_EQ(vehicle.stream_requests().size(), 4u);
    });
    mcu::sim::attach_serial_device(port_id, nullptr);
}

TEST_F(WorldOnChip, MountFollowsTheServoPulsesAndFeedsTheSensorsAndTheTruth)
{
    WorldConfig config;
    config.heading_deg = 30;
    // Servos that arrive exactly, so that the head's end position is known to the last digit.
    config.mount.pan.response_s = 0;
    config.mount.tilt.response_s = 0;
    config.truth_file = testing::TempDir() + "world_truth.jsonl";
    World world(config);
    world.keep_truth_history(true);
    std::string error;
    ASSERT_TRUE(world.start(error)) << error;
    world.press_safety_button(0.5, 1.0);

    uint8_t pan_tim = 0, pan_ch = 0, tilt_tim = 0, tilt_ch = 0;
    output_channel(0, pan_tim, pan_ch);
    output_channel(1, tilt_tim, tilt_ch);
    bool pressed_at_1s = false, pressed_at_2s = true;

    run_kernel([&] {
        // The board's outputs at 50 Hz: pan to 1900 us (+180), tilt to 1300 us (-45).
        mcu::timer::Config tc;
        for (uint8_t tim : {pan_tim, tilt_tim}) {
            if (!mcu::timer::running(tim)) {
                ASSERT_TRUE(mcu::timer::start(tim, tc));
            }
        }
        mcu::timer::enable_channel(pan_tim, pan_ch, 1900);
        mcu::timer::enable_channel(tilt_tim, tilt_ch, 1300);
        zk::sleep_us(1000000);
        pressed_at_1s = mcu::sim::pad_level(ChibiOS::pwm_table::SAFETY_BUTTON);
        zk::sleep_us(1000000);
        pressed_at_2s = mcu::sim::pad_level(ChibiOS::pwm_table::SAFETY_BUTTON);
        zk::sleep_us(50000);
    });
    EXPECT_TRUE(pressed_at_1s);
    EXPECT_FALSE(pressed_at_2s);
    EXPECT_DOUBLE_EQ(World::pulse_us(1), 1900);
    EXPECT_DOUBLE_EQ(World::pulse_us(2), 1300);
    EXPECT_DOUBLE_EQ(World::pulse_us(3), 0);
    EXPECT_NEAR(world.mount().pan_deg(), 180, 1e-9);
    EXPECT_NEAR(world.mount().tilt_deg(), -45, 1e-9);
    EXPECT_GE(world.steps(), 1999u);

    // The head faces 210 degrees, 45 down: what the sensors riding on it are told.
    const Attitude head = Attitude::from_yaw_pitch(210 * DEG, -45 * DEG);
    const Vec3 field = field_ned(magnetic_elements(config.home.lat_deg, config.home.lon_deg));
    ASSERT_NE(world.gps(), nullptr);
    EXPECT_TRUE(world.gps()->powered());
    EXPECT_DOUBLE_EQ(world.gps()->truth().lat_deg, config.home.lat_deg);

    // The truth: ten samples a second from the start, the last with the mount where it ended.
    const std::vector<TruthSample> &h = world.truth_history();
    ASSERT_EQ(h.size(), 21u);
    EXPECT_DOUBLE_EQ(h[20].t_s, 2.0);
    EXPECT_NEAR(h[20].pan_deg, 180, 1e-9);
    EXPECT_NEAR(h[20].tilt_deg, -45, 1e-9);
    const TruthSample by_hand = compute_truth(2.0, config.home, 30, 180, -45, world.vehicle()->position(2000000));
    EXPECT_NEAR(h[20].error_deg, by_hand.error_deg, 1e-9);

    std::ifstream file(config.truth_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    ASSERT_EQ(lines.size(), h.size());
    EXPECT_EQ(lines[20], to_json(h[20]));

    // What the inertial sensors and the compass were last told.
    zavik::chips::ImuChipModel *imus[] = {world.imu(0), world.imu(1)};
    for (zavik::chips::ImuChipModel *imu : imus) {
        ASSERT_NE(imu, nullptr);
        expect_near(imu->accel_input(), head.to_body(Vec3(0, 0, -GRAVITY_MSS)), 1e-5);
        // Still: only the Earth's rotation.
        EXPECT_LT(imu->gyro_input().length(), float(EARTH_RATE_RAD_S * 1.001));
        EXPECT_GT(imu->gyro_input().length(), float(EARTH_RATE_RAD_S * 0.999));
    }
    expect_near(world.compass_field(), head.to_body(field), 1e-3);
}
