/*
 * Drivers fill per-sensor slots and the front end reads them. A driver takes its slot number from
 * register_sensor(), then its update() writes pressure and temperature into that slot through the
 * backend base class, which stamps the times that health is judged by. Getters without an argument
 * read the slot that _primary points to. Drivers and sensors are counted separately, because a
 * driver claims its slot itself while it is being probed.
 */
#pragma once

#include <stdint.h>

#include "core/filters/DerivativeFilter.h"
#include "core/hal/ZV_HAL.h"
#include "core/math/zv_math.h"
#include "core/param/ZV_Param.h"
#include "sensors/baro/ZV_Baro_Backend.h"
#include "sensors/baro/ZV_Baro_Hooks.h"

/*
 * The barometer front end: up to three pressure sensors, each calibrated to a sea-level
 * equivalent ground pressure, turned into an altitude above the calibration point, with a
 * climb rate, a primary sensor and health.
 */
class ZV_Baro {
    // Gives the backend base class access to sensors and _num_sensors. Friendship is not
    // inherited, so concrete drivers must use the base's protected helpers or public calls such as
    // set_type().
    friend class ZV_Baro_Backend;

public:
    // Sizes sensors[], so valid slot numbers run from 0 to 2.
    static constexpr uint8_t MAX_INSTANCES = 3;
    static constexpr uint8_t MAX_DRIVERS = 3;

    enum baro_type_t : uint8_t {
        BARO_TYPE_AIR = 0,
        BARO_TYPE_WATER = 1,
    };

    // Pressure-error coefficients of one sensor per body direction.
    class WindCoeff {
    public:
        static const ZV_Param::GroupInfo var_info[];
        ZV_Int8 enable;
        ZV_Float xp;
        ZV_Float xn;
        ZV_Float yp;
        ZV_Float yn;
        ZV_Float zp;
        ZV_Float zn;
    };

    ZV_Baro();
    ~ZV_Baro();
    // Backends hold a reference to this object and would go on writing to the original if it were
    // copied.
    ZV_Baro(const ZV_Baro &) = delete;
    ZV_Baro &operator=(const ZV_Baro &) = delete;

    static ZV_Baro *get_singleton() { return _singleton; }
    static const ZV_Param::GroupInfo var_info[];

    void set_hooks(ZV_Baro_Hooks *hooks);
    // Needs no null test before set_hooks() is called, since _hooks starts out pointing at the
    // do-nothing _no_hooks.
    ZV_Baro_Hooks &hooks() const { return *_hooks; }

    void init();
    void calibrate(bool save = true);
    void update();
    void accumulate();
    void update_calibration();

    // Height (m) of pressure above base_pressure (both Pa), less the field elevation.
    float get_altitude_difference(float base_pressure, float pressure) const;
    // Sea-level-equivalent of a pressure measured at the field elevation (Pa).
    float get_sealevel_pressure(float pressure) const;
    float get_ground_temperature() const;
    float get_EAS2TAS();
    float get_air_density_ratio();
    float get_climb_rate();
    // Degrees Celsius. The DroneCAN driver calls this for each pressure average it hands over,
    // after converting from kelvin.
    void set_external_temperature(float temperature);
    float get_external_temperature(uint8_t instance) const;
    float get_external_temperature() const { return get_external_temperature(_primary); }

    bool healthy(uint8_t instance) const;
    bool healthy() const { return healthy(_primary); }
    bool all_healthy() const;
    bool arming_checks(size_t buflen, char *buffer) const;

    uint8_t register_sensor();
    bool _have_i2c_driver(uint8_t bus_num, uint8_t address) const;

    // The indexed getters do no range check; the caller must pass an instance below MAX_INSTANCES.
    float get_pressure(uint8_t instance) const { return sensors[instance].pressure; }
    float get_pressure() const { return get_pressure(_primary); }
    float get_temperature(uint8_t instance) const { return sensors[instance].temperature; }
    float get_temperature() const { return get_temperature(_primary); }
    float get_altitude(uint8_t instance) const { return sensors[instance].altitude; }
    float get_altitude() const { return get_altitude(_primary); }
    float get_ground_pressure(uint8_t instance) const { return sensors[instance].ground_pressure.get(); }
    float get_ground_pressure() const { return get_ground_pressure(_primary); }
    uint32_t get_last_update(uint8_t instance) const { return sensors[instance].last_update_ms; }
    uint32_t get_last_update() const { return get_last_update(_primary); }
    uint8_t num_instances() const { return _num_sensors; }
    uint8_t num_drivers() const { return _num_drivers; }
    uint8_t get_primary() const { return _primary; }
    int32_t get_bus_id(uint8_t instance) const { return sensors[instance].bus_id.get(); }
    bool all_calibrated_and_valid(uint8_t instance) const { return healthy(instance); }
    // Indexes by slot, so a driver calls it after register_sensor() has returned its number.
    void set_type(uint8_t instance, baro_type_t type) { sensors[instance].type = type; }
    // Width of the drivers' range filter, roughly in percent. 0 turns the range test off, while
    // infinite and NaN samples are still refused.
    int8_t get_filter_range() const { return _filter_range.get(); }
    float get_field_elevation_active() const { return _field_elevation_active; }
    float get_altitude_offset_active() const { return _alt_offset_active; }
    float get_dynamic_pressure(uint8_t instance, uint8_t axis) const { return sensors[instance].dynamic_pressure[axis]; }

    void set_log_baro_bit(uint32_t bit) { _log_baro_bit = bit; }

private:
    struct sensor {
        // Stamped whenever a driver hands over a sample, even one equal to the last. A gap of 500
        // ms makes the sensor unhealthy.
        uint32_t last_update_ms;
        // Stamped when the pressure or temperature differs from the previous sample. A sensor that
        // keeps repeating one reading therefore turns unhealthy after 2000 ms, although
        // last_update_ms stays fresh.
        uint32_t last_change_ms;
        float pressure;
        float temperature;
        float altitude;
        ZV_Float ground_pressure;
        baro_type_t type;
        bool healthy;
        bool alt_ok;
        bool calibrated;
        ZV_Int32 bus_id;
        WindCoeff wind_coeff;
        float dynamic_pressure[3];
    };

    bool _add_backend(ZV_Baro_Backend *backend);
    // Either limit is enough to stop: a further driver would have no place in drivers[], or its
    // sensor none in sensors[].
    bool _probe_limit_reached() const { return _num_drivers >= MAX_DRIVERS || _num_sensors >= MAX_INSTANCES; }
    void _update_altitudes();
    void _update_primary();
    void update_field_elevation();
    float wind_pressure_correction(uint8_t instance);
    void Write_Baro();
    // Runs update() until the primary is healthy; the set-up error loop after 500 ms.
    void _wait_for_healthy_primary();

    static ZV_Baro *_singleton;
    static ZV_Baro_Hooks _no_hooks;
    ZV_Baro_Hooks *_hooks = &_no_hooks;

    uint8_t _num_drivers = 0;
    ZV_Baro_Backend *drivers[MAX_DRIVERS] = {};
    uint8_t _num_sensors = 0;
    uint8_t _primary = 0;
    // Converting -1 to unsigned sets all 32 bits, which is the mask in force until
    // set_log_baro_bit() replaces it.
    uint32_t _log_baro_bit = uint32_t(-1);
    bool init_done = false;
    sensor sensors[MAX_INSTANCES];

    ZV_Float _alt_offset;
    float _alt_offset_active = 0.0f;
    ZV_Float _field_elevation;
    float _field_elevation_active = 0.0f;
    uint32_t _field_elevation_last_change_ms = 0;
    uint32_t _field_elevation_last_check_ms = 0;
    ZV_Int8 _primary_baro;
    ZV_Int8 _ext_bus;

    float _EAS2TAS = 0.0f;
    float _last_altitude_EAS2TAS = 0.0f;
    float _external_temperature = 0.0f;
    uint32_t _last_external_temperature_ms = 0;
    DerivativeFilterFloat_Size7 _climb_rate_filter;

    ZV_Float _specific_gravity;
    ZV_Float _user_ground_temperature;
    float _guessed_ground_temperature = 0.0f;
    uint32_t _last_notify_ms = 0;
    ZV_Int8 _filter_range;
    bool _primary_was_healthy = false;

    HAL_Semaphore _rsem;
};

namespace ZV {
ZV_Baro &baro();
}
