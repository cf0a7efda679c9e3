/*
 * Builds the board's simulated surroundings from a WorldConfig, wires them to the simulated chip
 * and keeps them moving with kernel events. start() creates the configured devices, attaches them
 * and schedules the step, truth and status events, whose handlers each book their own next run. A
 * step reads the servo pulses, moves the mount and feeds the new attitude to the sensor chips,
 * which closes the loop through the firmware. The truth event measures how well the mount follows
 * the vehicle. The optionals double as a record of what exists, which the status line and the
 * destructor test before using a device.
 */
#include "sim/world/World.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include "platform/board/hwdef.h"
#include "platform/board/pwm_table.h"
#include "platform/board/serial_table.h"
#include "platform/mcu/sim/bus_sim.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "platform/mcu/sim/timer_sim.h"
#include "sim/chips/baro/BMP280.h"
#include "sim/chips/baro/LPS22H.h"
#include "sim/chips/board_wiring.h"
#include "sim/chips/compass/LIS3MDL.h"
#include "sim/chips/imu/BMI270.h"
#include "sim/chips/imu/ICM42688.h"
#include "sim/gps/UbloxReceiver.h"
#include "sim/world/MagneticField.h"

namespace zavik {
namespace world {

namespace {

namespace pwm = ChibiOS::pwm_table;

// Sensor noise: small, as from good parts on a still mast.
constexpr float GYRO_NOISE_RAD_S = 0.0005f;
constexpr float ACCEL_NOISE_MSS = 0.02f;
constexpr float MAG_NOISE_MGAUSS = 0.5f;
constexpr float BARO_NOISE_PA = 1.0f;

Vector3f to_float(const Vec3 &v)
{
    return Vector3f(float(v.x), float(v.y), float(v.z));
}

// Events scheduled between kernel runs count from the next run's start.
uint64_t start_time()
{
    return zk::host::running() ? zk::now_us64() : 0;
}

mcu::SerialId serial_id(uint8_t serial)
{
    return ChibiOS::serial_table[serial].id;
}

// Names the custom_mode number of a heard heartbeat for the status line. A number without a case
// here prints as "?".
const char *mode_name(uint32_t mode)
{
    switch (mode) {
    case 0:
        return "MANUAL";
    case 1:
        return "STOP";
    case 2:
        return "SCAN";
    case 3:
        return "SERVO_TEST";
    case 4:
        return "GUIDED";
    case 10:
        return "AUTO";
    case 16:
        return "INITIALISING";
    default:
        return "?";
    }
}

} // namespace

World::World(const WorldConfig &config) : _config(config), _mount(config.mount)
{
    // The unit never leaves home, so the magnetic field and the Earth's rotation are worked out
    // once in north-east-down axes; feed_sensors() only turns them into the head's axes.
    _field_ned = field_ned(magnetic_elements(config.home.lat_deg, config.home.lon_deg));
    const double lat = config.home.lat_deg * DEG;
    // The Earth's spin axis seen from this latitude: all north at the equator, all up at the north
    // pole, and 0.707 of the rate in each of north and up at 45 degrees north.
    _earth_rate_ned = Vec3(EARTH_RATE_RAD_S * cos(lat), 0, -EARTH_RATE_RAD_S * sin(lat));
}

// Events hold raw pointers to this world and ports hold pointers into its optionals. Both must be
// let go here, before the members are destroyed, or the kernel and the ports would be left with
// dangling pointers.
World::~World()
{
    zk::host::cancel(_step);
    zk::host::cancel(_truth_tick);
    zk::host::cancel(_status_tick);
    zk::host::cancel(_power_on);
    // Each script event carries the address of its own list node, so it has to be cancelled while
    // the list still exists.
    for (Script &s : _scripts) {
        zk::host::cancel(s.event);
    }
    if (_gps) {
        mcu::sim::attach_serial_device(serial_id(_config.gps_serial), nullptr);
    }
    if (_vehicle) {
        mcu::sim::attach_serial_device(serial_id(_config.vehicle_serial), nullptr);
    }
    // A receiver without a serial port was wired to the capture input instead, so there is no port
    // to clear.
    if (_rc && _config.rc_serial > 0) {
        mcu::sim::attach_serial_device(serial_id(uint8_t(_config.rc_serial)), nullptr);
    }
    if (_sport) {
        mcu::sim::attach_serial_device(serial_id(uint8_t(_config.sport_serial)), nullptr);
    }
    if (_hub) {
        mcu::sim::attach_serial_device(serial_id(uint8_t(_config.hub_serial)), nullptr);
    }
    if (_smart_battery) {
        mcu::sim::detach_i2c(ChibiOS::hwdef::i2c_buses[_config.smart_battery_bus].peripheral,
                             chips::SmartBattery::I2C_ADDRESS);
    }
    if (_truth_file != nullptr) {
        fclose(_truth_file);
    }
}

// The time of the last world step serves as the end of the recording, so this belongs after the
// run. With no file name configured there is nothing to write and it succeeds.
bool World::finish(std::string &error)
{
    if (!_config.tone_wav_file.empty() && !_tones.write_wav(_config.tone_wav_file, _last_step_us)) {
        error = "--tone-wav " + _config.tone_wav_file + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Steps that can fail come before the world's periodic events are scheduled, so a false return
// leaves no step, truth or status event pending. The first failure ends the set-up with its reason
// in error.
bool World::start(std::string &error)
{
    if (!_config.truth_file.empty()) {
        _truth_file = fopen(_config.truth_file.c_str(), "w");
        if (_truth_file == nullptr) {
            error = "--truth " + _config.truth_file + ": " + strerror(errno);
            return false;
        }
        // Line buffering passes each JSON line on as it is completed, so the file can be followed
        // during a run. The mode has to be set before the first write to the stream.
        setvbuf(_truth_file, nullptr, _IOLBF, 0);
    }
    if (_config.sensors) {
        // Each noisy device gets its own random sequence from the one configured seed. The offsets
        // run from 1 to 7 (6 is the GPS, 7 the RC receiver), so a step of 11 keeps neighbouring
        // seeds apart: seed 1 uses 12 to 18, seed 2 uses 23 to 29. A new device needs an unused
        // offset below 11.
        const uint32_t seed = _config.seed;
        _bmi270.emplace();
        _icm42688.emplace();
        _bmi270->set_noise(GYRO_NOISE_RAD_S, ACCEL_NOISE_MSS, seed * 11 + 1);
        _icm42688->set_noise(GYRO_NOISE_RAD_S, ACCEL_NOISE_MSS, seed * 11 + 2);
        _lis3mdl.emplace();
        _lis3mdl->set_noise(MAG_NOISE_MGAUSS, seed * 11 + 3);
        _led.emplace();
        if (_config.baro_chips) {
            _bmp280.emplace();
            _lps22h.emplace();
            _bmp280->set_noise(BARO_NOISE_PA, seed * 11 + 4);
            _lps22h->set_noise(BARO_NOISE_PA, seed * 11 + 5);
            // Pressure and temperature are set once, as the unit's altitude does not change during
            // a run; feed_sensors() leaves the barometers alone.
            const float pressure = float(air_pressure_pa(_config.home.alt_m, _config.temperature_offset_c));
            const float temperature = float(air_temperature_c(_config.home.alt_m, _config.temperature_offset_c));
            _bmp280->set_conditions(pressure, temperature);
            _lps22h->set_conditions(pressure, temperature);
        }
        chips::pull_up_board_i2c_pads();
        // Chip selects are pulled up on the board: a chip whose driver has not started yet
        // stays off the bus.
        for (const ChibiOS::hwdef::SPIDeviceDef &d : ChibiOS::hwdef::spi_devices) {
            mcu::sim::pull_pad(d.cs, true);
        }
        // Without barometer chips this reports success, so the chain of attachments below carries
        // on to the compass and the LED.
        const auto place_baros = [this] {
            return !_config.baro_chips ||
                   (chips::attach_board_spi(*_bmp280, "bmp280") && chips::attach_board_spi(*_lps22h, "lps22h"));
        };
        if (!chips::attach_board_spi(*_bmi270, "bmi270") || !chips::attach_board_spi(*_icm42688, "icm42688") ||
            !place_baros() || !chips::attach_board_i2c(*_lis3mdl, 0, chips::LIS3MDL::I2C_ADDRESS) ||
            !chips::attach_board_i2c(*_led, 0, chips::ToshibaLED::I2C_ADDRESS)) {
            error = "the board's sensor places are taken";
            return false;
        }
        // The first step comes only after STEP_US, so the chips are given the starting attitude
        // now and have valid inputs if the firmware reads them earlier.
        feed_sensors();
    }
    if (_config.battery) {
        _battery.emplace(_config.battery_pack);
        // Sets the analog inputs before the first step, as for the sensors above.
        _battery->feed_adc();
    }
    if (_config.smart_battery) {
        _smart_battery.emplace(_config.smart_battery_pack);
        chips::pull_up_board_i2c_pads();
        if (!chips::attach_board_i2c(*_smart_battery, _config.smart_battery_bus, chips::SmartBattery::I2C_ADDRESS)) {
            error = "the smart battery's place on the I2C bus is taken";
            return false;
        }
    }
    if (_config.card) {
        _card.emplace();
        if (!_card->open(_config.card_dir, _config.card_bytes, error)) {
            return false;
        }
        // Repeated from the sensor branch because a card can be configured without sensors, and
        // the other chip selects still have to idle high.
        for (const ChibiOS::hwdef::SPIDeviceDef &d : ChibiOS::hwdef::spi_devices) {
            mcu::sim::pull_pad(d.cs, true);
        }
        if (!chips::attach_board_spi(*_card, "sdcard")) {
            error = "the board's card slot is taken";
            return false;
        }
    }
    if (_config.gps) {
        UbloxReceiver::Settings gs;
        gs.seed = _config.seed * 11 + 6;
        _gps.emplace(gs);
        UbloxReceiver::Truth t;
        t.lat_deg = _config.home.lat_deg;
        t.lon_deg = _config.home.lon_deg;
        t.alt_msl_m = _config.home.alt_m;
        _gps->set_truth(t);
        mcu::sim::attach_serial_device(serial_id(_config.gps_serial), &*_gps);
        // The receiver's epochs only run inside the kernel run.
        zk::host::schedule(_power_on, start_time(), power_on_event, this);
    }
    if (_config.vehicle) {
        TrackedVehicle::Settings vs;
        // The pattern is centred on the same home that truth_now() uses as the unit's place, so
        // the two agree on where the vehicle is seen.
        vs.pattern = _config.pattern;
        vs.centre = _config.home;
        vs.temperature_offset_c = _config.temperature_offset_c;
        _vehicle.emplace(vs);
        mcu::sim::attach_serial_device(serial_id(_config.vehicle_serial), &*_vehicle);
        _vehicle->start();
    }
    if (_config.rc) {
        start_rc_receiver();
    }
    if (_config.sport_serial > 0) {
        start_sport_receiver();
    }
    if (_config.hub_serial > 0) {
        // It only listens: nothing to power on.
        _hub.emplace();
        _hub->keep_history(false);
        mcu::sim::attach_serial_device(serial_id(uint8_t(_config.hub_serial)), &*_hub);
    }
    const uint64_t now = start_time();
    // Starts the step clock here, so that the first step's dt is the 1 ms since now and not the
    // whole kernel time so far.
    _last_step_us = now;
    zk::host::schedule(_step, now + STEP_US, step_event, this);
    zk::host::schedule(_truth_tick, now, truth_event, this);
    // An interval of 0 or less turns the status line off; otherwise the first line comes one full
    // interval after the start.
    if (_config.status_interval_s > 0) {
        zk::host::schedule(_status_tick, now + uint64_t(_config.status_interval_s * 1e6), status_event, this);
    }
    return true;
}

// Index 0 is the BMI270 and 1 the ICM42688; any other index, or a world without sensors, gives
// null.
chips::ImuChipModel *World::imu(uint8_t index)
{
    if (index == 0 && _bmi270) {
        return &*_bmi270;
    }
    if (index == 1 && _icm42688) {
        return &*_icm42688;
    }
    return nullptr;
}

Vector3f World::compass_field() const
{
    return _lis3mdl ? _lis3mdl->field() : Vector3f();
}

void World::attach(uint8_t serial, mcu::sim::SerialDevice &device)
{
    mcu::sim::attach_serial_device(serial_id(serial), &device);
}

// The event keeps a pointer to its Script, which works because list nodes do not move as more are
// added. Scripts stay in the list after they have run, until the world is destroyed. llround keeps
// a time such as 0.3 s from landing a microsecond early through binary rounding.
void World::at(double t_s, std::function<void()> fn)
{
    _scripts.push_back(Script{this, std::move(fn), zk::host::Event()});
    Script &s = _scripts.back();
    zk::host::schedule(s.event, uint64_t(llround(t_s * 1e6)), script_event, &s);
}

void World::press_safety_button(double t_s, double hold_s)
{
    at(t_s, [] { mcu::sim::drive_pad(pwm::SAFETY_BUTTON, true); });
    at(t_s + hold_s, [] { mcu::sim::release_pad(pwm::SAFETY_BUTTON); });
}

// Searches the board's PWM groups for the timer channel behind an output. The table counts from 0,
// so output 3 is looked up as 2. A width of 1500000 ns comes back as 1500; an output that is
// disabled, has no period or is not in the table gives 0.
double World::pulse_us(uint8_t output)
{
    for (const pwm::GroupDef &g : pwm::groups) {
        for (uint8_t ch = 0; ch < mcu::timer::CHANNELS; ch++) {
            if (g.channels[ch].output != uint8_t(output - 1)) {
                continue;
            }
            const mcu::sim::PulseOutput p = mcu::sim::timer_output(g.timer, ch);
            return (p.enabled && p.period_ns != 0) ? p.width_ns * 1e-3 : 0.0;
        }
    }
    return 0.0;
}

void World::step_event(void *arg)
{
    World *w = static_cast<World *>(arg);
    w->step();
    // The next step is counted from the time this one was due, not from the present, so the steps
    // do not drift. The truth and status events do the same.
    zk::host::schedule(w->_step, w->_step.at_us + STEP_US, step_event, w);
}

// The order matters: the mount moves first, so that the sensors are then fed the attitude at the
// end of this interval and not the one before it.
void World::step()
{
    const uint64_t now = zk::now_us64();
    const double dt = double(now - _last_step_us) * 1e-6;
    _last_step_us = now;
    const uint8_t pan = _config.mount.pan_output;
    const uint8_t tilt = _config.mount.tilt_output;
    // A servo source replaces the timer outputs for both axes at once, so it must answer for the
    // pan and the tilt output.
    if (_servo_source) {
        _mount.step(dt, _servo_source(pan), _servo_source(tilt));
    } else {
        _mount.step(dt, pulse_us(pan), pulse_us(tilt));
    }
    _steps++;
    feed_sensors();
    if (_battery) {
        _battery->step(dt);
        _battery->feed_adc();
    }
}

void World::feed_sensors()
{
    // The chips are used below without a test of their own: this setting stands for their
    // presence, since start() creates them before its first call here.
    if (!_config.sensors) {
        return;
    }
    const Attitude head = _mount.attitude(_config.heading_deg);
    // A gyro on a still head senses the Earth turning, so that rate, seen in the head's axes, is
    // added to the mount's own.
    const Vec3 gyro = _mount.body_rates_rad_s() + head.to_body(_earth_rate_ned);
    // At rest on the Earth the accelerometers read the reaction to gravity.
    const Vec3 accel = head.to_body(Vec3(0, 0, -GRAVITY_MSS));
    _bmi270->set_motion(to_float(gyro), to_float(accel));
    _icm42688->set_motion(to_float(gyro), to_float(accel));
    _lis3mdl->set_field(to_float(head.to_body(_field_ned)));
}

// Without a vehicle the target is the unit's own place, so the range and the whole-angle error are
// 0; the antenna angles still hold.
TruthSample World::truth_now() const
{
    const uint64_t now = zk::now_us64();
    const Geo vehicle = _vehicle ? _vehicle->position(now) : _config.home;
    return compute_truth(double(now) * 1e-6, _config.home, _config.heading_deg, _mount.pan_deg(),
                         _mount.tilt_deg(), vehicle);
}

void World::truth_event(void *arg)
{
    World *w = static_cast<World *>(arg);
    // Samples are taken only with a vehicle to point at, but the event keeps rescheduling itself
    // either way.
    if (w->_vehicle) {
        w->_truth = w->truth_now();
        if (w->_keep_history) {
            w->_history.push_back(w->_truth);
        }
        if (w->_truth_file != nullptr) {
            fprintf(w->_truth_file, "%s\n", to_json(w->_truth).c_str());
        }
    }
    zk::host::schedule(w->_truth_tick, w->_truth_tick.at_us + TRUTH_US, truth_event, w);
}

// The mode shows "-" until the vehicle has heard a heartbeat from another system, then the mode in
// the latest one. Without a vehicle only the antenna's angles are printed.
std::string World::status_line() const
{
    char line[256];
    const double t = double(zk::now_us64()) * 1e-6;
    const char *mode = "-";
    if (_vehicle && _vehicle->last_heartbeat().sysid != 0) {
        mode = mode_name(_vehicle->last_heartbeat().msg.custom_mode);
    }
    if (!_vehicle) {
        snprintf(line, sizeof(line), "world %8.1f s  antenna pan %7.2f tilt %6.2f deg", t, _mount.pan_deg(),
                 _mount.tilt_deg());
        return line + telemetry_status();
    }
    const TruthSample s = truth_now();
    // The figure labelled pan is the cross error, not the raw azimuth error, which would swell as
    // the vehicle passes near the zenith.
    snprintf(line, sizeof(line),
             "world %8.1f s  mode %-12s target %6.0f m at %6.1f/%5.1f deg  antenna %6.1f/%5.1f  "
             "error %6.2f deg (pan %6.2f tilt %6.2f)",
             t, mode, s.range_m, s.bearing_deg, s.elevation_deg, s.antenna_az_deg, s.antenna_el_deg, s.error_deg,
             s.cross_err_deg, s.tilt_err_deg);
    return line + telemetry_status();
}

void World::status_event(void *arg)
{
    World *w = static_cast<World *>(arg);
    printf("%s\n", w->status_line().c_str());
    // Flushed at once, so that the line also shows promptly when the output goes to a pipe or a
    // file.
    fflush(stdout);
    zk::host::schedule(w->_status_tick, w->_status_tick.at_us + uint64_t(w->_config.status_interval_s * 1e6),
                       status_event, w);
}

void World::script_event(void *arg)
{
    Script *s = static_cast<Script *>(arg);
    s->fn();
}

// One event serves the GPS, RC and S.Port receivers together. It looks at what exists when it
// fires, so a receiver created after it was scheduled is powered on too.
void World::power_on_event(void *arg)
{
    World *w = static_cast<World *>(arg);
    if (w->_gps) {
        w->_gps->power_on();
    }
    if (w->_rc) {
        w->_rc->power_on();
    }
    if (w->_sport) {
        w->_sport->power_on();
    }
}

// Creates the one receiver model the protocol needs and points _rc at it, so the rest of the world
// need not know which it is. The GHST model is kept in its own optional because its decoded
// telemetry is wanted as well.
void World::start_rc_receiver()
{
    const RCReceiver::Protocol protocol = RCReceiver::Protocol(_config.rc_protocol);
    const uint32_t seed = _config.seed * 11 + 7;
    if (protocol == RCReceiver::Protocol::GHST) {
        _rc = &_ghst.emplace(seed);
    } else {
        _rc = &_plain_rc.emplace(protocol, seed);
    }
    for (uint8_t i = 0; i < 16; i++) {
        // A configured value of 0 means the channel is not set, and the receiver keeps its own
        // starting value.
        if (_config.rc_channels[i] != 0) {
            _rc->set_channel(i, _config.rc_channels[i]);
        }
    }
    // With a serial port configured the receiver talks through it; otherwise its signal goes to
    // the board's RC input timer channel.
    if (_config.rc_serial > 0) {
        mcu::sim::attach_serial_device(serial_id(uint8_t(_config.rc_serial)), _rc);
    } else {
        _rc->wire_to_capture(ChibiOS::hwdef::RCIN_TIMER, ChibiOS::hwdef::RCIN_CHANNEL);
    }
    // The GPS may already have booked the shared power-on event, in which case that one covers
    // this receiver too.
    if (!_power_on.pending) {
        zk::host::schedule(_power_on, start_time(), power_on_event, this);
    }
}

void World::start_sport_receiver()
{
    // The unit's sensors on the wire: altitude, battery, GPS and status, then the three
    // passthrough ids; whichever FrSky protocol the port runs answers its own.
    _sport.emplace(std::vector<uint8_t>{0x00, 0x22, 0x83, 0xC6, 0x1B, 0x34, 0x67});
    _sport->keep_answers(false);
    mcu::sim::attach_serial_device(serial_id(uint8_t(_config.sport_serial)), &*_sport);
    if (!_power_on.pending) {
        zk::host::schedule(_power_on, start_time(), power_on_event, this);
    }
}

// Builds the tail of the status line, each part led by two spaces so that it can be appended as it
// is. GHST counts its decoded telemetry frames and shows even 0, while another RC receiver appears
// only once it has had a reply.
std::string World::telemetry_status() const
{
    std::string out;
    char part[96];
    if (_ghst) {
        const GhstReceiver::Telemetry t = _ghst->telemetry();
        snprintf(part, sizeof(part), "  ghst telemetry %u frames",
                 unsigned(t.battery_frames + t.gps_primary_frames + t.gps_secondary_frames + t.magbaro_frames));
        out += part;
    } else if (_rc && _rc->replies() > 0) {
        snprintf(part, sizeof(part), "  rc replies %u", unsigned(_rc->replies()));
        out += part;
    }
    if (_sport) {
        snprintf(part, sizeof(part), "  sport answers %u", unsigned(_sport->answer_count()));
        out += part;
    }
    if (_hub) {
        snprintf(part, sizeof(part), "  hub values %u", unsigned(_hub->heard_count()));
        out += part;
    }
    return out;
}

} // namespace world
} // namespace zavik
