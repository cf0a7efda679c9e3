/*
 * Carries samples from a driver into its front-end slot and decides whether they are usable.
 * Drivers screen samples with pressure_ok() as they arrive and pass averages to
 * _copy_to_frontend(), whose two time stamps update_healthy_flag() then reads. backend_update()
 * keeps that order, so health reflects the newest copy.
 */
#include "sensors/baro/ZV_Baro_Backend.h"

#include <math.h>

#include "core/math/zv_math.h"
#include "sensors/baro/ZV_Baro.h"

namespace {
constexpr uint32_t STALE_MS = 500;
constexpr uint32_t FROZEN_MS = 2000;
constexpr float TEMPERATURE_LIMIT = 200.0f;
} // namespace

ZV_Baro_Backend::ZV_Baro_Backend(ZV_Baro &baro) : _frontend(baro) {}

void ZV_Baro_Backend::update_healthy_flag(uint8_t instance)
{
    if (instance >= _frontend._num_sensors) {
        return;
    }
    WITH_SEMAPHORE(_sem);
    ZV_Baro::sensor &s = _frontend.sensors[instance];
    const uint32_t now = ZV_HAL::millis();
    // Unsigned subtraction keeps both ages right when millis() wraps round to 0.
    s.healthy = (now - s.last_update_ms < STALE_MS) && (now - s.last_change_ms < FROZEN_MS) && !is_zero(s.pressure);
    if (s.temperature < -TEMPERATURE_LIMIT || s.temperature > TEMPERATURE_LIMIT) {
        s.healthy = false;
    }
}

void ZV_Baro_Backend::_copy_to_frontend(uint8_t instance, float pressure, float temperature)
{
    if (instance >= _frontend._num_sensors) {
        return;
    }
    ZV_Baro::sensor &s = _frontend.sensors[instance];
    const uint32_t now = ZV_HAL::millis();
    if (!is_equal(pressure, s.pressure) || !is_equal(temperature, s.temperature)) {
        s.last_change_ms = now;
    }
    s.pressure = pressure;
    s.temperature = temperature;
    s.last_update_ms = now;
}

bool ZV_Baro_Backend::pressure_ok(float press)
{
    if (isinf(press) || isnan(press)) {
        return false;
    }
    // Read as a byte: a negative setting is 256 plus the value.
    const float range = float(uint8_t(_frontend.get_filter_range()));
    if (range <= 0.0f) {
        return true;
    }
    // The first sample becomes the mean and is accepted unchecked.
    if (is_zero(_mean_pressure)) {
        _mean_pressure = press;
        return true;
    }
    bool ok = true;
    float weight = 0.1f;
    // Example with mean 100 and sample 110: d is 10 / 210 = 0.048, so d * 200 is about 9.5
    // percent. A range of 5 rejects it, the weight becomes 0.21 and the mean moves to 102.1.
    const float d = fabsf(_mean_pressure - press) / (_mean_pressure + press);
    if (d * 200.0f > range) {
        ok = false;
        _error_count++;
        // Follow a persistent change slowly; never past the sample itself.
        weight = fminf(weight / (d * 10.0f), 1.0f);
    }
    _mean_pressure = _mean_pressure * (1.0f - weight) + press * weight;
    return ok;
}

void ZV_Baro_Backend::set_bus_id(uint8_t instance, uint32_t id)
{
    _frontend.sensors[instance].bus_id.set(int32_t(id));
}
