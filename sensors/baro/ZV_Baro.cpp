/*
 * Keeps the barometer readings and derives altitude, climb rate and air density from them. init()
 * probes for drivers, which fill the shared sensors array; calibrate() then fixes the ground
 * pressure that altitudes are measured from. After that update() must run regularly: it lets the
 * drivers publish, computes altitudes, feeds the climb filter, picks the primary sensor and
 * follows the field elevation. Calls to the rest of the vehicle, such as airspeed, logging and
 * errors, go through the hooks object.
 */
#include "sensors/baro/ZV_Baro.h"

#include <string.h>

#include <type_traits>

#include "core/common/LogPacketHeader.h"
#include "sensors/baro/ZV_Baro_BMP280.h"
#include "sensors/baro/ZV_Baro_DroneCAN.h"
#include "sensors/baro/ZV_Baro_LPS2XH.h"
#include "sensors/baro/ZV_Baro_MS56XX.h"

ZV_Baro *ZV_Baro::_singleton;
ZV_Baro_Hooks ZV_Baro::_no_hooks;

namespace {
constexpr float C_TO_KELVIN = 273.15f;
constexpr uint8_t MAV_SEVERITY_ALERT = 1;
constexpr uint8_t MAV_SEVERITY_INFO = 6;
constexpr uint8_t ERR_SUBSYS_BARO = 18;
constexpr uint8_t ERR_CODE_UNHEALTHY = 4;
constexpr uint8_t ERR_CODE_OK = 0;
constexpr uint32_t CALIBRATE_TIMEOUT_MS = 500;
constexpr uint32_t NOTIFY_INTERVAL_MS = 10000;
constexpr uint32_t EXTERNAL_TEMPERATURE_TIMEOUT_MS = 10000;
constexpr float MAX_SENSOR_TEMPERATURE = 35.0f;

// Log records (the logger's header bytes, then the fields).
constexpr uint8_t LOG_BARO_MSG = 64;
constexpr uint8_t LOG_BARD_MSG = 65;

// Packed because the bytes go to the log exactly as laid out here; changing a field's order or
// size changes the record format.
struct __attribute__((packed)) log_BARO {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float altitude;
    float pressure;
    // Hundredths of a degree, so 25.34 is stored as 2534.
    int16_t temperature;
    float climbrate;
    uint32_t sample_time_ms;
    float drift_offset;
    float ground_temp;
    // Result of healthy(), which also needs a usable altitude and a calibration, not just the
    // driver's flag.
    uint8_t healthy;
};

// Written for sensors with wind correction enabled. The pressures carry the sign of the airspeed
// on their axis.
struct __attribute__((packed)) log_BARD {
    LOG_PACKET_HEADER
    uint64_t time_us;
    uint8_t instance;
    float dynamic_pressure_x;
    float dynamic_pressure_y;
    float dynamic_pressure_z;
};
} // namespace

// Members of the per-sensor records, which sit in an array.
#define BARO_PARAM(name, idx, element, def)                                                         \
    {                                                                                               \
        name, uint32_t(offsetof(ZV_Baro, element)), ZV_Param::ParamDefault(float(def)), 0, idx,    \
            std::remove_reference<decltype(static_cast<ZV_Baro *>(nullptr)->element)>::type::vtype \
    }
// Nests the WindCoeff table in the main one: the default field carries a pointer to that table
// instead of a number.
#define BARO_WCF(element, name, idx)                                                               \
    {                                                                                              \
        name, uint32_t(offsetof(ZV_Baro, element)), ZV_Param::ParamDefault(WindCoeff::var_info),   \
            ZV_PARAM_FLAG_NESTED_OFFSET, idx, ZV_PARAM_GROUP                                       \
    }

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_Baro::var_info[] = {
    BARO_PARAM("1_GND_PRESS", 2, sensors[0].ground_pressure, 0),
    ZV_GROUPINFO("_GND_TEMP", 3, ZV_Baro, _user_ground_temperature, 0),
    ZV_GROUPINFO("_ALT_OFFSET", 5, ZV_Baro, _alt_offset, 0),
    ZV_GROUPINFO("_PRIMARY", 6, ZV_Baro, _primary_baro, 0),
    ZV_GROUPINFO("_EXT_BUS", 7, ZV_Baro, _ext_bus, -1),
    ZV_GROUPINFO("_SPEC_GRAV", 8, ZV_Baro, _specific_gravity, 1.0f),
    BARO_PARAM("2_GND_PRESS", 9, sensors[1].ground_pressure, 0),
    BARO_PARAM("3_GND_PRESS", 11, sensors[2].ground_pressure, 0),
    ZV_GROUPINFO("_FLTR_RNG", 13, ZV_Baro, _filter_range, 0),
    BARO_PARAM("1_DEVID", 15, sensors[0].bus_id, 0),
    BARO_PARAM("2_DEVID", 16, sensors[1].bus_id, 0),
    BARO_PARAM("3_DEVID", 17, sensors[2].bus_id, 0),
    BARO_WCF(sensors[0].wind_coeff, "1_WCF_", 18),
    BARO_WCF(sensors[1].wind_coeff, "2_WCF_", 19),
    BARO_WCF(sensors[2].wind_coeff, "3_WCF_", 20),
    ZV_GROUPINFO("_FIELD_ELV", 22, ZV_Baro, _field_elevation, 0),
    ZV_GROUPEND,
};

// One coefficient for each direction of flow, as the pressure error need not be the same from both
// ends of an axis. wind_pressure_correction picks one per axis by the sign of the airspeed.
const ZV_Param::GroupInfo ZV_Baro::WindCoeff::var_info[] = {
    ZV_GROUPINFO_FLAGS("ENABLE", 1, ZV_Baro::WindCoeff, enable, 0, ZV_PARAM_FLAG_ENABLE),
    ZV_GROUPINFO("FWD", 2, ZV_Baro::WindCoeff, xp, 0),
    ZV_GROUPINFO("BCK", 3, ZV_Baro::WindCoeff, xn, 0),
    ZV_GROUPINFO("RGT", 4, ZV_Baro::WindCoeff, yp, 0),
    ZV_GROUPINFO("LFT", 5, ZV_Baro::WindCoeff, yn, 0),
    ZV_GROUPINFO("UP", 6, ZV_Baro::WindCoeff, zp, 0),
    ZV_GROUPINFO("DN", 7, ZV_Baro::WindCoeff, zn, 0),
    ZV_GROUPEND,
};

ZV_Baro::ZV_Baro()
{
    // Must come before the defaults are set up, because it would wipe them. The zeros also make
    // unregistered slots read as unhealthy.
    memset(static_cast<void *>(sensors), 0, sizeof(sensors));
    if (_singleton == nullptr) {
        _singleton = this;
    }
    ZV_Param::setup_object_defaults(this, var_info);
    // The wind coefficients sit in a nested table, so their defaults are set for each sensor
    // separately.
    for (sensor &s : sensors) {
        ZV_Param::setup_object_defaults(&s.wind_coeff, WindCoeff::var_info);
    }
    _field_elevation_active = _field_elevation.get();
}

ZV_Baro::~ZV_Baro()
{
    // The backends are owned here from the moment _add_backend accepts them.
    for (uint8_t i = 0; i < _num_drivers; i++) {
        delete drivers[i];
        drivers[i] = nullptr;
    }
    if (_singleton == this) {
        _singleton = nullptr;
    }
}

namespace ZV {
// Dereferences the singleton without a check, so a ZV_Baro must exist before the first call.
ZV_Baro &baro()
{
    return *ZV_Baro::get_singleton();
}
} // namespace ZV

void ZV_Baro::set_hooks(ZV_Baro_Hooks *hooks)
{
    // Null selects the do-nothing hooks object, which lets the other methods call _hooks without
    // testing it.
    _hooks = hooks != nullptr ? hooks : &_no_hooks;
}

/*
 * Start-up.
 */

bool ZV_Baro::_add_backend(ZV_Baro_Backend *backend)
{
    // A probe that finds no device returns null; that takes no driver slot.
    if (backend == nullptr) {
        return false;
    }
    if (_num_drivers >= MAX_DRIVERS) {
        ZV_HAL::panic("Too many barometer drivers");
    }
    drivers[_num_drivers++] = backend;
    return true;
}

// Gives a driver its index into sensors. Indexes are handed out in order and not taken back, so 0
// to _num_sensors - 1 are in use.
uint8_t ZV_Baro::register_sensor()
{
    if (_num_sensors >= MAX_INSTANCES) {
        ZV_HAL::panic("Too many barometers");
    }
    return _num_sensors++;
}

bool ZV_Baro::_have_i2c_driver(uint8_t bus_num, uint8_t address) const
{
    // The last id field is set to 0 on both sides, so a match depends on bus and address and not
    // on the device type.
    const uint32_t id = ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_I2C, bus_num, address, 0);
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (ZV_HAL::Device::change_bus_id(uint32_t(sensors[i].bus_id.get()), 0) == id) {
            return true;
        }
    }
    return false;
}

void ZV_Baro::init()
{
    init_done = true;
    // The field elevation is for one session only.
    if (!is_zero(_field_elevation.get())) {
        _field_elevation.set_and_save(0.0f);
    }
    // Clears ids loaded from storage, so that a slot with no sensor this time does not show an old
    // one. The zeros are not saved.
    for (sensor &s : sensors) {
        s.bus_id.set(0);
    }

    // One probe call yields at most one backend, hence the repetition. Probe order matters:
    // sensors registered earlier get lower indexes, and _update_primary falls back to the lowest
    // healthy one.
    for (uint8_t i = 0; i < MAX_DRIVERS && !_probe_limit_reached(); i++) {
        _add_backend(ZV_Baro_DroneCAN::probe(*this));
    }
    if (hal.spi != nullptr && !_probe_limit_reached()) {
        _add_backend(ZV_Baro_BMP280::probe(*this, hal.spi->get_device("bmp280")));
    }
    if (hal.spi != nullptr && !_probe_limit_reached()) {
        _add_backend(ZV_Baro_LPS2XH::probe(*this, hal.spi->get_device("lps22h")));
    }
    // A negative setting, the default, skips the external bus. The address check keeps a second
    // driver off a device that is already registered.
    const int8_t ext_bus = _ext_bus.get();
    if (ext_bus >= 0 && hal.i2c_mgr != nullptr && !_probe_limit_reached() &&
        !_have_i2c_driver(uint8_t(ext_bus), ZV_Baro_MS56XX::I2C_ADDRESS)) {
        _add_backend(ZV_Baro_MS56XX::probe(*this, hal.i2c_mgr->get_device(uint8_t(ext_bus), ZV_Baro_MS56XX::I2C_ADDRESS,
                                                                           400000, false, 4)));
    }

    if (_num_drivers == 0 || _num_sensors == 0 || drivers[0] == nullptr) {
        _hooks->config_error("Baro: unable to initialise driver");
    }
}

// Calls update() at least once even if the sensor is already healthy, so that each calibration
// pass works on a new round of driver data. Once 500 ms have passed, config_error is called.
void ZV_Baro::_wait_for_healthy_primary()
{
    const uint32_t start = ZV_HAL::millis();
    do {
        update();
        if (ZV_HAL::millis() - start > CALIBRATE_TIMEOUT_MS) {
            _hooks->config_error("Baro: unable to calibrate");
        }
        if (!healthy()) {
            hal.scheduler->delay(10);
        }
    } while (!healthy());
}

void ZV_Baro::calibrate(bool save)
{
    // healthy() needs both flags, so they are raised first; otherwise the waits below could not
    // end. Sensors that give no samples lose calibrated again further down.
    for (sensor &s : sensors) {
        s.calibrated = true;
        s.alt_ok = true;
    }
    // The vehicle may be in the air after such a reset, where a new ground pressure would be
    // wrong. The stored one stays in use.
    if (hal.util->was_watchdog_reset()) {
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Baro: skipping calibration after WDG reset");
        return;
    }
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Calibrating barometer");
    _alt_offset.set_and_save(0.0f);

    EXPECT_DELAY_MS(30000);
    // Ten passes of at least 100 ms let the sensors settle for a second or more; their readings
    // are not used.
    for (uint8_t pass = 0; pass < 10; pass++) {
        _wait_for_healthy_primary();
        hal.scheduler->delay(100);
    }
    float sum_pressure[MAX_INSTANCES] = {};
    uint8_t count[MAX_INSTANCES] = {};
    for (uint8_t pass = 0; pass < 5; pass++) {
        _wait_for_healthy_primary();
        for (uint8_t i = 0; i < _num_sensors; i++) {
            // Counting per sensor keeps the average right if one drops out: with four healthy
            // passes of five, the sum is divided by 4.
            if (healthy(i)) {
                sum_pressure[i] += sensors[i].pressure;
                count[i]++;
            }
        }
        hal.scheduler->delay(100);
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (count[i] == 0) {
            // Without a sample there is no ground reference, so healthy() stays false for this
            // sensor until calibrate() runs again.
            sensors[i].calibrated = false;
        } else if (save) {
            sensors[i].ground_pressure.set_and_save(get_sealevel_pressure(sum_pressure[i] / count[i]));
        }
    }
    // Taken after the ground pressures, which were worked out with the previous guess. It serves
    // as ground temperature while the user setting is zero.
    _guessed_ground_temperature = get_external_temperature();

    bool any_calibrated = false;
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (sensors[i].calibrated) {
            ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Barometer %u calibration complete", unsigned(i + 1));
            any_calibrated = true;
        }
    }
    if (!any_calibrated) {
        _hooks->config_error("Baro: all sensors uncalibrated");
    }
}

// Moves the ground reference to the present pressure from a single reading and does not save it.
// update() already holds _rsem when it gets here through update_field_elevation, so the semaphore
// must be recursive.
void ZV_Baro::update_calibration()
{
    WITH_SEMAPHORE(_rsem);
    const uint32_t now = ZV_HAL::millis();
    const bool do_notify = now - _last_notify_ms > NOTIFY_INTERVAL_MS;
    if (do_notify) {
        _last_notify_ms = now;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (!healthy(i)) {
            continue;
        }
        sensors[i].ground_pressure.set(get_sealevel_pressure(sensors[i].pressure));
        if (do_notify) {
            sensors[i].ground_pressure.notify();
        }
    }
    _guessed_ground_temperature = get_external_temperature();
    // Zero marks the cached ratio as absent, forcing get_EAS2TAS to work it out with the new
    // ground temperature.
    _EAS2TAS = 0.0f;
}

/*
 * Formulas.
 */

float ZV_Baro::get_altitude_difference(float base_pressure, float pressure) const
{
    // Standard atmosphere formula: at 15 degrees, a base of 101325 and a pressure of 100000 give
    // about 111 m. The field elevation is taken off because the ground pressure was reduced to sea
    // level by get_sealevel_pressure.
    const float temp = get_ground_temperature() + C_TO_KELVIN;
    const float scaling = pressure / base_pressure;
    return 153.8462f * temp * (1.0f - expf(0.190259f * logf(scaling))) - _field_elevation_active;
}

float ZV_Baro::get_sealevel_pressure(float pressure) const
{
    // Inverse of the altitude formula for the active field elevation. At elevation 0 the factor is
    // about 1 and the pressure comes back nearly unchanged; at 500 m and 15 degrees it is about
    // 1.061.
    const float temp = get_ground_temperature() + C_TO_KELVIN;
    return pressure * 8.651155e30f * powf(769231.0f - (5000.0f * _field_elevation_active) / temp, -5.2559934f);
}

float ZV_Baro::get_ground_temperature() const
{
    if (fabsf(_user_ground_temperature.get()) >= FLT_EPSILON) {
        return _user_ground_temperature.get();
    }
    return _guessed_ground_temperature;
}

float ZV_Baro::get_EAS2TAS()
{
    const float altitude = get_altitude();
    // The ratio changes slowly with height, so the last one is reused within 25 m of where it was
    // computed.
    if (!is_zero(_EAS2TAS) && fabsf(altitude - _last_altitude_EAS2TAS) < 25.0f) {
        return _EAS2TAS;
    }
    const float pressure = get_pressure();
    if (is_zero(pressure)) {
        return 1.0f;
    }
    // Air cools by 6.5 degrees per kilometre. With 15 degrees on the ground, 2000 m and 80000 Pa,
    // the density is about 1.012, the ratio 1.21 and the result 1.10.
    const float temp = get_ground_temperature() + C_TO_KELVIN - 0.0065f * altitude;
    const float ratio = 1.225f / (pressure / (287.26f * temp));
    // Written as a negated comparison so that NaN is caught too. The fallback of 1 is not cached,
    // so the next call tries again.
    if (!(ratio >= FLT_EPSILON)) {
        return 1.0f;
    }
    _EAS2TAS = sqrtf(ratio);
    _last_altitude_EAS2TAS = altitude;
    return _EAS2TAS;
}

float ZV_Baro::get_air_density_ratio()
{
    const float eas2tas = get_EAS2TAS();
    return eas2tas > 0.0f ? 1.0f / (eas2tas * eas2tas) : 1.0f;
}

// Slope of the primary altitudes that update() feeds to the filter: 0.002 m per millisecond reads
// as 2 m/s.
float ZV_Baro::get_climb_rate()
{
    // Per millisecond, hence the 1000.
    return _climb_rate_filter.slope() * 1000.0f;
}

void ZV_Baro::set_external_temperature(float temperature)
{
    _external_temperature = temperature;
    _last_external_temperature_ms = ZV_HAL::millis();
}

float ZV_Baro::get_external_temperature(uint8_t instance) const
{
    // A temperature set from outside wins for ten seconds, then the airspeed sensor's, then the
    // barometer's own. A timestamp of 0 means none was ever set.
    if (_last_external_temperature_ms != 0 &&
        ZV_HAL::millis() - _last_external_temperature_ms < EXTERNAL_TEMPERATURE_TIMEOUT_MS) {
        return _external_temperature;
    }
    float temperature;
    if (_hooks->airspeed_temperature(temperature)) {
        return temperature;
    }
    // A sensor on a warm board reads high; cap it near a plausible air temperature.
    return fminf(get_temperature(instance), MAX_SENSOR_TEMPERATURE);
}

bool ZV_Baro::healthy(uint8_t instance) const
{
    // The driver's flag, a finite altitude and a calibration must all hold. The index is checked
    // first, so an out-of-range one is simply unhealthy.
    return instance < MAX_INSTANCES && sensors[instance].healthy && sensors[instance].alt_ok &&
           sensors[instance].calibrated;
}

bool ZV_Baro::all_healthy() const
{
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (!healthy(i)) {
            return false;
        }
    }
    // No sensors at all counts as not healthy, which also makes arming_checks fail.
    return _num_sensors > 0;
}

bool ZV_Baro::arming_checks(size_t buflen, char *buffer) const
{
    if (!all_healthy()) {
        ZV_HAL::Util::snprintf(buffer, buflen, "not healthy");
        return false;
    }
    return true;
}

/*
 * Periodic update.
 */

void ZV_Baro::accumulate()
{
    for (uint8_t i = 0; i < _num_drivers; i++) {
        drivers[i]->accumulate();
    }
}

float ZV_Baro::wind_pressure_correction(uint8_t instance)
{
    sensor &s = sensors[instance];
    const WindCoeff &wcoef = s.wind_coeff;
    if (wcoef.enable.get() == 0) {
        return 0.0f;
    }
    Vector3f airspeed;
    if (!_hooks->ahrs_airspeed_vector_true(airspeed)) {
        return 0.0f;
    }
    // Half of the sea-level density 1.225, scaled to the present density. At ratio 1, 20 m/s gives
    // q = 0.6125 * 400 = 245 Pa, and a coefficient of 0.1 adds 24.5 Pa to the correction.
    const float k = 0.6125f * get_air_density_ratio();
    const float pos[3] = {wcoef.xp.get(), wcoef.yp.get(), wcoef.zp.get()};
    const float neg[3] = {wcoef.xn.get(), wcoef.yn.get(), wcoef.zn.get()};
    float correction = 0.0f;
    for (uint8_t axis = 0; axis < 3; axis++) {
        const float q = k * sq(airspeed[axis]);
        const bool positive = is_positive(airspeed[axis]);
        s.dynamic_pressure[axis] = positive ? q : -q;
        correction += (positive ? pos[axis] : neg[axis]) * q;
    }
    return correction;
}

void ZV_Baro::_update_altitudes()
{
    for (uint8_t i = 0; i < _num_sensors; i++) {
        sensor &s = sensors[i];
        // An unhealthy sensor keeps its last altitude instead of getting one from old data.
        if (!s.healthy) {
            continue;
        }
        const float ground = s.ground_pressure.get();
        // An unusable ground pressure is replaced by the current reading, so the logarithm or
        // division below has a sensible base and the altitude starts near zero.
        if (ground < FLT_EPSILON || isnan(ground) || ground > FLT_MAX) {
            s.ground_pressure.set(s.pressure);
        }
        float altitude = s.altitude;
        switch (s.type) {
        case BARO_TYPE_AIR:
            altitude = get_altitude_difference(s.ground_pressure.get(), s.pressure - wind_pressure_correction(i));
            break;
        case BARO_TYPE_WATER:
            // Depth comes out negative: a ground pressure of 101325 and a reading of 111125 give
            // -1.0 m at specific gravity 1.
            altitude = (s.ground_pressure.get() - s.pressure) / 9800.0f / _specific_gravity.get();
            break;
        }
        if (isnan(altitude) || isinf(altitude)) {
            // The last good altitude stays in place, and healthy() rejects the sensor until a
            // finite one is computed.
            s.alt_ok = false;
        } else {
            s.alt_ok = true;
            s.altitude = altitude + _alt_offset_active;
        }
    }
}

void ZV_Baro::_update_primary()
{
    const int8_t preferred = _primary_baro.get();
    if (preferred >= 0 && preferred < _num_sensors && healthy(uint8_t(preferred))) {
        _primary = uint8_t(preferred);
        return;
    }
    for (uint8_t i = 0; i < _num_sensors; i++) {
        if (healthy(i)) {
            _primary = i;
            return;
        }
    }
    // With nothing healthy the index must still be valid, since update() reads sensors[_primary]
    // directly.
    _primary = 0;
}

void ZV_Baro::update()
{
    WITH_SEMAPHORE(_rsem);
    if (fabsf(_alt_offset.get() - _alt_offset_active) > 0.01f) {
        // Move slowly, so that the estimators see no step.
        _alt_offset_active = 0.98f * _alt_offset_active + 0.02f * _alt_offset.get();
    } else {
        // The 2 percent steps only approach the target, so the last centimetre is closed at once.
        // A change of 1 m takes about 230 calls.
        _alt_offset_active = _alt_offset.get();
    }

    // Must be read before the drivers run, as they may change the flag.
    const bool old_primary_healthy = sensors[_primary].healthy;
    for (uint8_t i = 0; i < _num_drivers; i++) {
        drivers[i]->backend_update(i);
    }
    _update_altitudes();
    // Uses the primary chosen in the previous round, because the selection follows below. An
    // unhealthy sensor adds no point to the slope.
    if (healthy(_primary)) {
        _climb_rate_filter.update(sensors[_primary].altitude, sensors[_primary].last_update_ms);
    }
    _update_primary();
    update_field_elevation();
    if (_log_baro_bit != uint32_t(-1) && _hooks->should_log(_log_baro_bit)) {
        Write_Baro();
    }
    // Compares the old primary with the new one, so switching from a failed sensor to a healthy
    // one reports no error.
    if (sensors[_primary].healthy != old_primary_healthy) {
        _hooks->write_error(ERR_SUBSYS_BARO, sensors[_primary].healthy ? ERR_CODE_OK : ERR_CODE_UNHEALTHY);
    }
}

void ZV_Baro::update_field_elevation()
{
    const uint32_t now = ZV_HAL::millis();
    // Runs about once a second; the zero test lets the first call through at once.
    if (now - _field_elevation_last_check_ms < 1000 && _field_elevation_last_check_ms != 0) {
        return;
    }
    _field_elevation_last_check_ms = now;
    const bool armed = hal.util->get_soft_armed();
    const float previous = _field_elevation_active;
    // With no elevation set, the origin altitude is adopted while disarmed: 12345 cm becomes
    // 123.45 m. The parameter stays zero, which keeps the branch below from acting on it.
    if (is_zero(_field_elevation_active) && is_zero(_field_elevation.get())) {
        int32_t origin_alt_cm;
        if (!armed && _hooks->ahrs_origin_alt_cm(origin_alt_cm)) {
            _field_elevation_active = float(origin_alt_cm) * 0.01f;
        }
    } else if (fabsf(_field_elevation_active - _field_elevation.get()) > 1.0f && !is_zero(_field_elevation.get())) {
        if (armed) {
            // Putting the active value back into the parameter stops the refusal from repeating at
            // every check.
            _field_elevation.set_and_notify(_field_elevation_active);
            ZV_HAL::send_status_text(MAV_SEVERITY_ALERT, "Failed to Set Field Elevation: Armed");
        } else {
            _field_elevation_active = _field_elevation.get();
        }
    }
    // Only a real change of the active value moves the datum; a refused one does not.
    if (_field_elevation_active != previous) {
        _field_elevation_last_change_ms = now;
        _hooks->ahrs_reset_height_datum();
        // Ground pressures depend on the field elevation through get_sealevel_pressure, so they
        // must be redone after the active value changes.
        update_calibration();
        ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "Field Elevation Set: %.0fm", (double)_field_elevation_active);
    }
}

void ZV_Baro::Write_Baro()
{
    // One timestamp for the whole round lets the records of all sensors be matched. The climb rate
    // is also shared, as there is one filter.
    const uint64_t now_us = ZV_HAL::micros64();
    for (uint8_t i = 0; i < _num_sensors; i++) {
        const log_BARO pkt{LOG_PACKET_HEADER_INIT(LOG_BARO_MSG),
                           now_us,
                           i,
                           sensors[i].altitude,
                           sensors[i].pressure,
                           int16_t(lroundf(sensors[i].temperature * 100.0f)),
                           get_climb_rate(),
                           sensors[i].last_update_ms,
                           _alt_offset_active,
                           get_ground_temperature(),
                           uint8_t(healthy(i) ? 1 : 0)};
        _hooks->write_log_record(&pkt, sizeof(pkt));
        if (sensors[i].wind_coeff.enable.get() != 0) {
            const log_BARD bard{LOG_PACKET_HEADER_INIT(LOG_BARD_MSG),
                                now_us,
                                i,
                                sensors[i].dynamic_pressure[0],
                                sensors[i].dynamic_pressure[1],
                                sensors[i].dynamic_pressure[2]};
            _hooks->write_log_record(&bard, sizeof(bard));
        }
    }
}
