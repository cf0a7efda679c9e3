/*
 * Finds the compasses and creates their drivers. At start-up DroneCAN modules are probed first,
 * then the I2C buses, and each driver found goes through _add_backend(). The probe limit and the
 * check for occupied addresses make the order count: whatever registers first keeps its place and
 * its address. Later, _detect_runtime() repeats only the DroneCAN part while disarmed, and each
 * DroneCAN pass ends by looking for modules that can replace a missing one.
 */
#include "sensors/compass/Compass.h"

#include "sensors/compass/ZV_Compass_AK09916.h"
#include "sensors/compass/ZV_Compass_BMM150.h"
#include "sensors/compass/ZV_Compass_DroneCAN.h"
#include "sensors/compass/ZV_Compass_HMC5843.h"
#include "sensors/compass/ZV_Compass_IST8308.h"
#include "sensors/compass/ZV_Compass_IST8310.h"
#include "sensors/compass/ZV_Compass_LIS3MDL.h"
#include "sensors/compass/ZV_Compass_MMC3416.h"
#include "sensors/compass/ZV_Compass_QMC5883L.h"
#include "sensors/compass/ZV_Compass_RM3100.h"

namespace {
constexpr uint32_t I2C_CLOCK = 400000;
constexpr uint32_t I2C_TIMEOUT_MS = 4;
constexpr uint32_t RUNTIME_PROBE_INTERVAL_MS = 1000;

// Gives every driver's probe the one signature that I2CProbeFn needs. The cast to an rvalue
// reference moves the device on, since an OwnPtr has a single owner.
template <class Driver>
ZV_Compass_Backend *probe_as(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external, enum Rotation rotation)
{
    return Driver::probe(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external, rotation);
}
} // namespace

// The mask lists drivers to leave out, so its default of 0 enables them all. A driver whose enum
// value is 3 is disabled by adding 8.
bool Compass::_driver_enabled(enum DriverType driver) const
{
    return (uint32_t(_driver_type_mask.get()) & (1UL << driver)) == 0;
}

// Looks up the bus and address encoded in the ids of registered compasses. A detected device that
// did not register does not block its address.
bool Compass::_have_i2c_driver(uint8_t bus, uint8_t address) const
{
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        const uint32_t id = uint32_t(_state[i].detected_dev_id);
        if (_state[i].registered &&
            ZV_HAL::Device::devid_get_bus_type(id) == ZV_HAL::Device::BUS_TYPE_I2C &&
            ZV_HAL::Device::devid_get_bus(id) == bus && ZV_HAL::Device::devid_get_address(id) == address) {
            return true;
        }
    }
    return false;
}

// Common gate for the single-device I2C probes. An address that already has a registered compass
// is skipped, so a second driver neither disturbs the chip nor registers it twice.
void Compass::_probe_i2c(enum DriverType driver, I2CProbeFn probe, uint8_t bus, uint8_t address, bool external,
                         enum Rotation rotation)
{
    if (_probe_limit_reached() || !_driver_enabled(driver) || _have_i2c_driver(bus, address) ||
        hal.i2c_mgr == nullptr) {
        return;
    }
    ZV_HAL::OwnPtr<ZV_HAL::Device> dev(hal.i2c_mgr->get_device(bus, address, I2C_CLOCK, false, I2C_TIMEOUT_MS));
    if (!dev) {
        return;
    }
    _add_backend(probe(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), external, rotation));
}

// Tries one address on every bus whose bit is set: a mask of 6 means buses 1 and 2. The limits are
// checked again for each bus in _probe_i2c().
void Compass::_probe_i2c_buses(enum DriverType driver, I2CProbeFn probe, uint32_t bus_mask, uint8_t address,
                               bool external, enum Rotation rotation)
{
    for (uint8_t bus = 0; bus < 32; bus++) {
        if (bus_mask & (1UL << bus)) {
            _probe_i2c(driver, probe, bus, address, external, rotation);
        }
    }
}

// Looks for an AK09916 behind an ICM20948, which takes two device handles and so cannot use
// _probe_i2c(). It repeats that function's checks except the one for a null I2C manager, which the
// caller must have made.
void Compass::_probe_icm20948(uint32_t bus_mask, bool external)
{
    static const uint8_t icm_addresses[] = {0x69, 0x68};
    for (uint8_t bus = 0; bus < 32; bus++) {
        if (!(bus_mask & (1UL << bus))) {
            continue;
        }
        // The ICM20948 can answer at either address, while its magnetometer has a single one. The
        // occupied check therefore uses the AK09916 address for both attempts.
        for (uint8_t addr : icm_addresses) {
            if (_probe_limit_reached() || !_driver_enabled(DRIVER_ICM20948) ||
                _have_i2c_driver(bus, ZV_Compass_AK09916::I2C_ADDRESS)) {
                return;
            }
            ZV_HAL::OwnPtr<ZV_HAL::Device> mag(
                hal.i2c_mgr->get_device(bus, ZV_Compass_AK09916::I2C_ADDRESS, I2C_CLOCK, false, I2C_TIMEOUT_MS));
            ZV_HAL::OwnPtr<ZV_HAL::Device> icm(hal.i2c_mgr->get_device(bus, addr, I2C_CLOCK, false, I2C_TIMEOUT_MS));
            _add_backend(ZV_Compass_AK09916::probe_ICM20948(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(mag),
                                                            static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(icm),
                                                            external, ROTATION_PITCH_180_YAW_90));
        }
    }
}

// Despite the name, this covers both the external and the internal buses. The flag and the
// rotation passed with each probe differ between the two, so the same chip can get another
// mounting rotation depending on where it is found.
void Compass::_probe_external_i2c()
{
    if (hal.i2c_mgr == nullptr) {
        return;
    }
    const uint32_t ext = hal.i2c_mgr->get_bus_mask_external();
    const uint32_t internal = hal.i2c_mgr->get_bus_mask_internal();

    _probe_i2c_buses(DRIVER_HMC5843, probe_as<ZV_Compass_HMC5843>, ext, ZV_Compass_HMC5843::I2C_ADDRESS, true,
                     ROTATION_ROLL_180);
    _probe_i2c_buses(DRIVER_HMC5843, probe_as<ZV_Compass_HMC5843>, internal, ZV_Compass_HMC5843::I2C_ADDRESS, false,
                     ROTATION_YAW_270);

    _probe_i2c_buses(DRIVER_QMC5883L, probe_as<ZV_Compass_QMC5883L>, ext, ZV_Compass_QMC5883L::I2C_ADDRESS, true,
                     ROTATION_ROLL_180);

    // Done before the plain AK09916 probes below. A magnetometer registered here occupies its
    // address, so those skip it and it keeps the rotation that applies inside an ICM20948.
    _probe_icm20948(ext, true);
    _probe_icm20948(internal, false);

    static const uint8_t lis3mdl_addresses[] = {ZV_Compass_LIS3MDL::I2C_ADDR_A, ZV_Compass_LIS3MDL::I2C_ADDR_B};
    for (uint8_t addr : lis3mdl_addresses) {
        _probe_i2c_buses(DRIVER_LIS3MDL, probe_as<ZV_Compass_LIS3MDL>, internal, addr, false, ROTATION_NONE);
        _probe_i2c_buses(DRIVER_LIS3MDL, probe_as<ZV_Compass_LIS3MDL>, ext, addr, true, ROTATION_YAW_90);
    }

    _probe_i2c_buses(DRIVER_AK09916, probe_as<ZV_Compass_AK09916>, ext, ZV_Compass_AK09916::I2C_ADDRESS, true,
                     ROTATION_YAW_270);
    _probe_i2c_buses(DRIVER_AK09916, probe_as<ZV_Compass_AK09916>, internal, ZV_Compass_AK09916::I2C_ADDRESS, false,
                     ROTATION_NONE);

    // The chip can sit at several addresses. Each is tried on all external and then all internal
    // buses before the next one.
    for (uint8_t addr = ZV_Compass_IST8310::I2C_ADDR_FIRST; addr <= ZV_Compass_IST8310::I2C_ADDR_LAST; addr++) {
        _probe_i2c_buses(DRIVER_IST8310, probe_as<ZV_Compass_IST8310>, ext, addr, true, ROTATION_PITCH_180);
        _probe_i2c_buses(DRIVER_IST8310, probe_as<ZV_Compass_IST8310>, internal, addr, false, ROTATION_PITCH_180);
    }

    _probe_i2c_buses(DRIVER_IST8308, probe_as<ZV_Compass_IST8308>, ext, ZV_Compass_IST8308::I2C_ADDRESS, true,
                     ROTATION_NONE);
    _probe_i2c_buses(DRIVER_IST8308, probe_as<ZV_Compass_IST8308>, internal, ZV_Compass_IST8308::I2C_ADDRESS, false,
                     ROTATION_NONE);

    _probe_i2c_buses(DRIVER_MMC3416, probe_as<ZV_Compass_MMC3416>, ext, ZV_Compass_MMC3416::I2C_ADDRESS, true,
                     ROTATION_NONE);
    _probe_i2c_buses(DRIVER_MMC3416, probe_as<ZV_Compass_MMC3416>, internal, ZV_Compass_MMC3416::I2C_ADDRESS, false,
                     ROTATION_NONE);

    for (uint8_t addr = ZV_Compass_RM3100::I2C_ADDR_FIRST; addr <= ZV_Compass_RM3100::I2C_ADDR_LAST; addr++) {
        _probe_i2c_buses(DRIVER_RM3100, probe_as<ZV_Compass_RM3100>, ext, addr, true, ROTATION_NONE);
        _probe_i2c_buses(DRIVER_RM3100, probe_as<ZV_Compass_RM3100>, internal, addr, false, ROTATION_NONE);
    }

    // Searched on external buses only. The one internal attempt for this chip is in
    // _probe_board_list().
    for (uint8_t addr = ZV_Compass_BMM150::I2C_ADDR_FIRST; addr <= ZV_Compass_BMM150::I2C_ADDR_LAST; addr++) {
        _probe_i2c_buses(DRIVER_BMM150, probe_as<ZV_Compass_BMM150>, ext, addr, true, ROTATION_NONE);
    }
}

// Fixed positions on bus 0, marked as internal. They run after the general scan, so a chip that it
// registered at the same bus and address is left as it is.
void Compass::_probe_board_list()
{
    _probe_i2c(DRIVER_BMM150, probe_as<ZV_Compass_BMM150>, 0, ZV_Compass_BMM150::I2C_ADDR_FIRST, false,
               ROTATION_NONE);
    _probe_i2c(DRIVER_LIS3MDL, probe_as<ZV_Compass_LIS3MDL>, 0, ZV_Compass_LIS3MDL::I2C_ADDR_A, false,
               ROTATION_NONE);
}

// At start-up the pass ends when the probe limit is reached. The runtime pass goes through all
// modules regardless, and both finish with the replacement check.
void Compass::_probe_dronecan(bool stop_at_limit)
{
    for (uint8_t i = 0; i < ZV_Compass_DroneCAN::MAX_MODULES; i++) {
        if (stop_at_limit && _probe_limit_reached()) {
            break;
        }
        _add_backend(ZV_Compass_DroneCAN::probe(i));
    }
    _dronecan_replacement();
}

void Compass::_detect_backends()
{
    // DroneCAN comes first, so its modules get their places before I2C devices can use up the
    // probe limit.
    if (_driver_enabled(DRIVER_DRONECAN)) {
        _probe_dronecan(true);
    }
    if (hal.i2c_mgr != nullptr) {
        _probe_external_i2c();
        _probe_board_list();
    }
    bool any_registered = false;
    for (uint8_t i = 0; i < MAX_INSTANCES; i++) {
        any_registered = any_registered || _state[i].registered;
    }
    // A backend may exist without any compass having registered, so both are checked.
    if (_backend_count == 0 || !any_registered) {
        hal.console->printf("No Compass backends available\n");
    }
}

void Compass::_detect_runtime()
{
    if (!available() || hal.util->get_soft_armed()) {
        return;
    }
    const uint32_t now = ZV_HAL::millis();
    // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFF00 to 200
    // is 456 ms, so it is not yet time.
    if (now - _last_runtime_probe_ms < RUNTIME_PROBE_INTERVAL_MS) {
        return;
    }
    _last_runtime_probe_ms = now;
    if (_driver_enabled(DRIVER_DRONECAN)) {
        _probe_dronecan(false);
    }
}

// Fills a priority whose DroneCAN compass is missing with a module that is new to this vehicle. A
// module without a driver gets one, and a module already running at a lower priority is moved up.
// Does nothing unless the option is set and saving of device ids is allowed.
void Compass::_dronecan_replacement()
{
    if (!(uint16_t(_options.get()) & OPTION_ALLOW_DRONECAN_AUTO_REPLACEMENT) || _suppress_devid_save) {
        return;
    }
    for (uint8_t prio = 0; prio < MAX_INSTANCES; prio++) {
        const uint32_t prio_id = uint32_t(_priority_did_list[prio]);
        // Only a priority that holds a DroneCAN id with no matching state record is a gap to fill.
        if (ZV_HAL::Device::devid_get_bus_type(prio_id) != ZV_HAL::Device::BUS_TYPE_DRONECAN ||
            _get_state_id(prio) < MAX_INSTANCES) {
            continue;
        }
        for (uint8_t m = 0; m < ZV_Compass_DroneCAN::MAX_MODULES; m++) {
            const int32_t module_id = int32_t(ZV_Compass_DroneCAN::module_dev_id(m));
            if (module_id == 0) {
                continue;
            }
            // A module counts as known if it was among the earlier unregistered compasses or is
            // expected by a state record. Such a module is not a replacement and is passed over.
            bool known = false;
            for (uint8_t u = 0; u < MAX_UNREG_DEV; u++) {
                known = known || _previously_unreg_mag[u] == module_id;
            }
            for (uint8_t s = 0; s < MAX_INSTANCES; s++) {
                known = known || _state[s].expected_dev_id == module_id;
            }
            if (known) {
                continue;
            }
            if (!ZV_Compass_DroneCAN::module_has_driver(m)) {
                ZV_HAL::send_status_text(1, "Mag: Compass #%d with DEVID %lu replaced", int(prio + 1),
                                         (unsigned long)prio_id);
                // Both the stored and the live entry are cleared before the probe, so the priority
                // is already free when the new backend is added.
                _priority_did_stored_list[prio].set_and_save(0);
                _priority_did_list[prio] = 0;
                if (_add_backend(ZV_Compass_DroneCAN::probe(m))) {
                    // The replacement now holds a compass place, so its id is removed from the
                    // list of extra devices.
                    for (uint8_t u = 0; u < _unreg_compass_count; u++) {
                        if (_extra_dev_id[u].get() == module_id) {
                            _extra_dev_id[u].set_and_save(0);
                        }
                    }
                }
                // One module is enough for a priority. The next gap searches from the first module
                // again.
                break;
            }
            // The module already runs: move its state up from a lower priority.
            for (uint8_t lower = uint8_t(prio + 1); lower < MAX_INSTANCES; lower++) {
                if (_priority_did_list[lower] == module_id) {
                    // The lower entry is cleared before the higher one is written, so the id never
                    // stands in two priorities. With A missing and B running, the list A, B, 0
                    // becomes B, 0, 0.
                    _priority_did_stored_list[lower].set_and_save(0);
                    _priority_did_list[lower] = 0;
                    _priority_did_stored_list[prio].set_and_save(module_id);
                    _priority_did_list[prio] = module_id;
                    // The state record carries its own copy of the priority, which has to follow
                    // the list.
                    const uint8_t state = _get_state_id(prio);
                    if (state < MAX_INSTANCES) {
                        _state[state].priority = prio;
                    }
                    break;
                }
            }
            break;
        }
    }
}
