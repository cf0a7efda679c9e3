/*
 * Runs the firmware on a simulated board with simulated sensors, SD card and serial peers, while a
 * test script runs beside it in a thread of the same kernel. run_vehicle_world loads the parameter
 * defaults, wires the chips, attaches the peers and starts the kernel, which runs until the script
 * returns or the time limit ends it. Through VehicleWorld the script moves the body, and
 * feed_chips turns each attitude into sensor inputs. The chips, sensor errors and attitude are
 * globals of the process, so run_vehicle_world_in_child gives a scenario its own copy by forking.
 */
#include "tests/vehicle/support/vehicle_world.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/frame/ZV_BoardConfig.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/Location.h"
#include "core/math/scalar.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/RCOutput.h"
#include "platform/board/Scheduler.h"
#include "platform/board/board_options.h"
#include "platform/board/hwdef.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "sim/chips/baro/BMP280.h"
#include "sim/chips/baro/LPS22H.h"
#include "sim/chips/board_wiring.h"
#include "sim/chips/compass/LIS3MDL.h"
#include "sim/chips/imu/BMI270.h"
#include "sim/chips/imu/ICM42688.h"
#include "sim/chips/sdcard/SDCard.h"

namespace {

// Servo outputs 1 and 2 are timer 1 channels 3 and 2 (0-based 2 and 1).
constexpr uint8_t OUTPUT_TIMER = 1;
constexpr uint8_t PAN_CHANNEL = 2;
constexpr uint8_t TILT_CHANNEL = 1;
constexpr uint32_t SCRIPT_STACK_BYTES = 32 * 1024;
constexpr zk::prio_t SCRIPT_PRIORITY = 190;
// The marker a tool finds the embedded defaults block by.
constexpr uint8_t DEFAULTS_MARKER[8] = {0x55, 0x37, 0xF4, 0xA0, 0x38, 0x5D, 0x48, 0x5B};

struct Chips {
    zavik::chips::BMI270 bmi270;
    zavik::chips::ICM42688 icm42688;
    zavik::chips::BMP280 bmp280;
    zavik::chips::LPS22H lps22h;
    zavik::chips::LIS3MDL compass;
    zavik::chips::ToshibaLED led;
    zavik::chips::SDCard card;
};

// A card small enough to format in a moment.
constexpr uint64_t CARD_BYTES = 64ull * 1024 * 1024;

// Listens to the tone pad from its first use on.
zavik::chips::ToneRecorder &tone_recorder()
{
    static zavik::chips::ToneRecorder recorder;
    return recorder;
}

// The Earth's field where the unit stands, north-east-down, mGauss.
const Vector3f FIELD_NED(200.0f, 0.0f, 400.0f);
constexpr float GRAVITY_MSS = 9.80665f;
constexpr uint32_t TUMBLE_STEP_MS = 5;

// Null until run_vehicle_world sets it. led, card and the motion methods use it unchecked, so they
// need a run in progress.
Chips *chips_in_use = nullptr;
std::string card_folder;
VehicleWorld::SensorErrors sensor_errors;
// The true attitude last fed to the chips, body to level frame. turn_to and tumble start from it;
// the identity is level with the nose north.
Matrix3f world_attitude{Vector3f(1, 0, 0), Vector3f(0, 1, 0), Vector3f(0, 0, 1)};

// The chips' inputs for the body at attitude dcm (body to level frame) turning at rates.
void feed_chips(const Matrix3f &dcm, const Vector3f &rates)
{
    const VehicleWorld::SensorErrors &e = sensor_errors;
    world_attitude = dcm;
    // An accelerometer at rest reads the push against gravity, which is up, or -9.80665 on the
    // down axis. The transpose brings it into the body frame: level gives z = -9.80665, a 90
    // degree right roll gives y = -9.80665.
    const Vector3f accel = dcm.mul_transpose(Vector3f(0.0f, 0.0f, -GRAVITY_MSS));
    // Scale comes before offset: a z scale of 1.02 with an offset of 0.1 turns -9.80665 into about
    // -9.90.
    const Vector3f measured(accel.x * e.accel_scale.x + e.accel_offset.x, accel.y * e.accel_scale.y + e.accel_offset.y,
                            accel.z * e.accel_scale.z + e.accel_offset.z);
    chips_in_use->bmi270.set_motion(rates, measured);
    chips_in_use->icm42688.set_motion(rates, measured);
    // The soft iron matrix and the offset belong to the body, so they apply after the field has
    // been rotated into its frame.
    chips_in_use->compass.set_field(e.soft_iron * dcm.mul_transpose(FIELD_NED) + e.mag_offset);
}

Matrix3f euler_dcm(float roll_deg, float pitch_deg, float yaw_deg)
{
    Matrix3f m;
    m.from_euler(radians(roll_deg), radians(pitch_deg), radians(yaw_deg));
    return m;
}

// What the script thread needs, passed through the kernel as a plain pointer. It borrows the
// caller's script and owns the world, so it must outlive the kernel run.
struct Session {
    const std::function<void(VehicleWorld &)> *script = nullptr;
    VehicleWorld world;
};

void script_main(void *arg)
{
    Session &s = *static_cast<Session *>(arg);
    (*s.script)(s.world);
    // Ends the whole kernel run once the script returns; the firmware's loop would otherwise go on
    // to the time limit.
    zk::host::stop(0);
}

void firmware_main(void *arg)
{
    // Created before hal.run takes over this thread, so the script can watch the boot from its
    // start.
    zk::thread_create("script", SCRIPT_STACK_BYTES, SCRIPT_PRIORITY, script_main, arg);
    hal.run(0, nullptr, &vanemast);
}

uint16_t output_width_us(uint8_t channel)
{
    const mcu::sim::PulseOutput o = mcu::sim::timer_output(OUTPUT_TIMER, channel);
    // Whole microseconds, rounded down: 1500900 ns reads as 1500. A disabled output reads as 0, so
    // tests can tell it from a pulse.
    return o.enabled ? uint16_t(o.width_ns / 1000u) : 0;
}

} // namespace

zavik::chips::ToshibaLED &VehicleWorld::led()
{
    return chips_in_use->led;
}

zavik::chips::ToneRecorder &VehicleWorld::tones()
{
    return tone_recorder();
}

uint16_t VehicleWorld::pan_us() const
{
    return output_width_us(PAN_CHANNEL);
}

uint16_t VehicleWorld::tilt_us() const
{
    return output_width_us(TILT_CHANNEL);
}

zavik::chips::SDCard &VehicleWorld::card()
{
    return chips_in_use->card;
}

uint64_t VehicleWorld::now_us() const
{
    return zk::now_us64();
}

void VehicleWorld::sleep_ms(uint32_t ms)
{
    zk::sleep_us(ms * 1000u);
}

bool VehicleWorld::wait_for(const std::function<bool()> &cond, uint32_t timeout_ms)
{
    const uint64_t end = zk::now_us64() + uint64_t(timeout_ms) * 1000u;
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // timeout of 0. With a timeout of 50 ms and a quick condition, the tests fall near 0, 20, 40
    // and 60 ms, and the last one still counts.
    while (!cond()) {
        if (zk::now_us64() >= end) {
            return false;
        }
        zk::sleep_us(20000);
    }
    return true;
}

void VehicleWorld::report_position(ScriptedPeer &peer, float north_m, float east_m, float up_m)
{
    mavlink_global_position_int_t p{};
    p.time_boot_ms = uint32_t(zk::now_us64() / 1000u);
    // The metres are offsets from latitude 0, longitude 0. There a degree of longitude is about as
    // long as one of latitude, so one factor serves both without a cosine correction.
    p.lat = int32_t(north_m * LOCATION_SCALING_FACTOR_INV);
    p.lon = int32_t(east_m * LOCATION_SCALING_FACTOR_INV);
    p.alt = int32_t(up_m * 1000.0f);
    p.relative_alt = p.alt;
    peer.send(mavlink_msg_global_position_int_encode_status, p);
}

void VehicleWorld::send_heartbeat(ScriptedPeer &peer, uint8_t mav_type)
{
    mavlink_heartbeat_t hb{};
    hb.type = mav_type;
    hb.autopilot = MAV_AUTOPILOT_INVALID;
    hb.mavlink_version = MAVLINK_VERSION;
    peer.send(mavlink_msg_heartbeat_encode_status, hb);
}

void VehicleWorld::start_gps(double lat_deg, double lon_deg, double alt_m)
{
    zavik::UbloxReceiver::Truth t;
    t.lat_deg = lat_deg;
    t.lon_deg = lon_deg;
    t.alt_msl_m = alt_m;
    // The position is set before power_on, so the receiver has it from the start.
    gps.set_truth(t);
    gps.power_on();
}

void VehicleWorld::set_sensor_errors(const SensorErrors &errors)
{
    // Reaches the chips at the next hold or move; until then they keep their present inputs.
    sensor_errors = errors;
}

void VehicleWorld::hold(float roll_deg, float pitch_deg, float yaw_deg)
{
    // Jumps to the attitude with zero rates and lets no time pass, so the gyros see no turn.
    feed_chips(euler_dcm(roll_deg, pitch_deg, yaw_deg), Vector3f());
}

void VehicleWorld::move(const std::function<Matrix3f(float)> &attitude, uint32_t ms)
{
    const float dt = TUMBLE_STEP_MS * 1e-3f;
    // Runs in whole steps: 12 ms takes steps at 0, 5 and 10, lasts 15 ms and samples the attitude
    // up to 15 ms. The function must therefore accept times a little past the end.
    for (uint32_t t_ms = 0; t_ms < ms; t_ms += TUMBLE_STEP_MS) {
        const float t = t_ms * 1e-3f;
        const Matrix3f now = attitude(t);
        // Body rates from the change over one step: R^T dR is the rate's skew matrix.
        const Matrix3f d = now.transposed() * attitude(t + dt);
        // Halving the difference of each mirrored pair cancels the symmetric part of d. For a yaw
        // of 90 degrees per second, one step turns 0.00785 rad, b.x and a.y are about 0.00785 and
        // -0.00785, and the z rate comes out as 1.571 rad/s.
        const Vector3f rates(0.5f * (d.c.y - d.b.z) / dt, 0.5f * (d.a.z - d.c.x) / dt, 0.5f * (d.b.x - d.a.y) / dt);
        feed_chips(now, rates);
        sleep_ms(TUMBLE_STEP_MS);
    }
    // Finishes at the exact end attitude with zero rates; without this the gyros would go on
    // reporting the last step's turn.
    feed_chips(attitude(ms * 1e-3f), Vector3f());
}

void VehicleWorld::tumble(uint32_t ms, float yaw_dps, float roll_dps)
{
    // A yaw about the level frame's down axis after a roll about the body's x axis.
    const Matrix3f start = world_attitude;
    // Each sample is built from the saved start, because feed_chips overwrites world_attitude at
    // every step. With 90 yaw and 45 roll per second, 2 s gives a yaw of 180 and a roll of 90
    // degrees on top of it.
    move(
        [&](float t_s) {
            Matrix3f yaw, roll;
            yaw.from_euler(0.0f, 0.0f, radians(yaw_dps * t_s));
            roll.from_euler(radians(roll_dps * t_s), 0.0f, 0.0f);
            return yaw * start * roll;
        },
        ms);
}

void VehicleWorld::turn_to(float roll_deg, float pitch_deg, float yaw_deg, uint32_t ms)
{
    const Vector3f from = attitude_deg();
    // The short way round in yaw.
    const float yaw_step = wrap_180(yaw_deg - from.z);
    // From yaw 170 to -170, yaw_step is 20, so the yaw runs from 170 to 190 instead of going back
    // through 340 degrees.
    move(
        [&](float t_s) {
            // A smooth start and stop.
            const float u = constrain_float(t_s * 1000.0f / float(ms), 0.0f, 1.0f);
            // The slope is zero at both ends, so the rates grow from rest and die away again: u =
            // 0.25 gives s = 0.156, u = 0.5 gives 0.5.
            const float s = u * u * (3.0f - 2.0f * u);
            return euler_dcm(from.x + s * (roll_deg - from.x), from.y + s * (pitch_deg - from.y),
                             from.z + s * yaw_step);
        },
        ms);
}

Vector3f VehicleWorld::attitude_deg() const
{
    float roll, pitch, yaw;
    world_attitude.to_euler(&roll, &pitch, &yaw);
    return Vector3f(degrees(roll), degrees(pitch), degrees(yaw));
}

void use_card_folder(const std::string &dir)
{
    // Read when run_vehicle_world opens the card, so it must be set before the run.
    card_folder = dir;
}

int run_vehicle_world(const std::function<void(VehicleWorld &)> &script, const char *defaults, uint64_t limit_us)
{
    static ZV_Param::DefaultsBlock block;
    const size_t len = strlen(defaults);
    if (len > sizeof(block.data)) {
        fprintf(stderr, "defaults too long\n");
        return -1;
    }
    // Eight bytes: the seven letters and their terminator.
    memcpy(block.magic_str, "PARMDEF", 8);
    memcpy(block.param_magic, DEFAULTS_MARKER, sizeof(DEFAULTS_MARKER));
    block.max_length = uint16_t(sizeof(block.data));
    for (size_t i = 0; i < len; i++) {
        block.data[i] = defaults[i];
    }
    block.length = uint16_t(len);
    ZV_Param::set_defaults_block(&block);

    std::string error;
    if (!mcu::sim::init("", error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    // Static, so a second run in the same process meets these chips with whatever state the first
    // one left.
    static Chips chips;
    chips_in_use = &chips;
    // Creates the recorder before the firmware starts, so the boot tones are heard too.
    tone_recorder();
    // Errors left by an earlier run are cleared before the first feed, which puts the unit level
    // and at rest before the firmware reads a sensor.
    sensor_errors = VehicleWorld::SensorErrors();
    feed_chips(euler_dcm(0, 0, 0), Vector3f());
    // A real sensor never reads the same twice; a frozen reading counts as a fault.
    chips.bmp280.set_noise(1.0f, 4);
    chips.lps22h.set_noise(1.0f, 5);
    zavik::chips::pull_up_board_i2c_pads();
    // The chip selects idle high, as pull-ups on a board hold them: a floating select would put
    // every chip of a bus on the line at once.
    for (const ChibiOS::hwdef::SPIDeviceDef &d : ChibiOS::hwdef::spi_devices) {
        mcu::sim::pull_pad(d.cs, true);
    }
    if (!zavik::chips::attach_board_spi(chips.bmi270, "bmi270") ||
        !zavik::chips::attach_board_spi(chips.icm42688, "icm42688") ||
        !zavik::chips::attach_board_spi(chips.bmp280, "bmp280") ||
        !zavik::chips::attach_board_spi(chips.lps22h, "lps22h") ||
        !chips.card.open(card_folder, CARD_BYTES, error) || !zavik::chips::attach_board_spi(chips.card, "sdcard") ||
        !zavik::chips::attach_board_i2c(chips.compass, 0, zavik::chips::LIS3MDL::I2C_ADDRESS) ||
        !zavik::chips::attach_board_i2c(chips.led, 0, zavik::chips::ToshibaLED::I2C_ADDRESS)) {
        fprintf(stderr, "the chips do not fit the board's wiring\n");
        return -1;
    }
    ChibiOS::set_board_options_source(ZV_BoardConfig::board_options_source);
    // The safety switch follows BRD_SAFETY_MASK, as on the host program's board.
    static_cast<ChibiOS::RCOutput *>(hal.rcout)->set_safety_handlers(ZV_BoardConfig::safety_mask_source,
                                                                      ZV_BoardConfig::safety_press_source);

    std::unique_ptr<Session> s(new Session);
    s->script = &script;
    mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, &s->world.gcs);
    mcu::sim::attach_serial_device(mcu::SerialId::USART6, &s->world.target);
    mcu::sim::attach_serial_device(mcu::SerialId::USART1, &s->world.gps);

    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = limit_us;
    const int code = zk::host::run(config, firmware_main, s.get(), 7168, ChibiOS::PRIO_MAIN);
    // The simulator was given pointers into the session, so the devices are detached before s
    // frees them on return.
    mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, nullptr);
    mcu::sim::attach_serial_device(mcu::SerialId::USART6, nullptr);
    mcu::sim::attach_serial_device(mcu::SerialId::USART1, nullptr);
    return code;
}

void run_vehicle_world_in_child(const std::function<void(VehicleWorld &)> &script, const char *defaults,
                                uint64_t limit_us)
{
    // Output still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        EXPECT_EQ(run_vehicle_world(script, defaults, limit_us), 0) << "the scenario did not run to its end";
        fflush(stdout);
        // _exit leaves without running the parent's exit handlers or flushing stdio, hence the
        // flush before it. The exit status carries failed checks back, as the child's test results
        // are not shared with the parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has not exited normally, so a crash fails the test as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "scenario failed (messages above)";
}
