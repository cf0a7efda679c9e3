/*
 * Gives battery tests a monitor whose surroundings they control. The fixture installs a fake
 * analog input in the HAL, then builds the monitor and hands it hooks that record the failsafe
 * flag, while failsafe actions are collected in a list. It does not call init(), so a test can set
 * parameters such as the monitor type first. Teardown runs in the opposite order to setup.
 */
#pragma once

// A battery monitor on the test board: analog inputs the test sets, the clock the test moves.

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "core/hal/ZV_HAL.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"
#include "tests/compass/support/cb_hal.h"
#include "tests/compass/support/param_poke.h"

namespace batt_test {

class FakeAnalogIn : public ZV_HAL::AnalogIn {
public:
    class Source : public ZV_HAL::AnalogSource {
    public:
        explicit Source(FakeAnalogIn &in) : _in(in) {}
        float read_average() override { return voltage_average(); }
        float read_latest() override { return voltage_average(); }
        // The pin is kept even when false is returned, so a voltage added for it later is still
        // picked up.
        bool set_pin(uint8_t p) override
        {
            _pin = p;
            return _in.volts.count(p) != 0;
        }
        // Checks with count() first because operator[] would insert a 0 V entry, and set_pin()
        // would then report that pin as present.
        float voltage_average() override { return _in.volts.count(_pin) ? _in.volts[_pin] : 0.0f; }
        float voltage_latest() override { return voltage_average(); }
        float voltage_average_ratiometric() override { return voltage_average(); }

    private:
        FakeAnalogIn &_in;
        uint8_t _pin = 0;
    };

    std::map<uint8_t, float> volts;
    // Owns the sources behind the raw pointers channel() returns; those stay valid when the vector
    // grows, since only the unique_ptrs move.
    std::vector<std::unique_ptr<Source>> sources;

    void init() override {}
    // The channel number is ignored: each source starts on pin 0 until set_pin() is called.
    ZV_HAL::AnalogSource *channel(int16_t) override
    {
        sources.emplace_back(new Source(*this));
        return sources.back().get();
    }
    float board_voltage() override { return 5.0f; }
    float servorail_voltage() override { return 0.0f; }
    uint16_t power_status_flags() override { return 0; }
    uint16_t accumulated_power_status_flags() const override { return 0; }
};

class RecordingHooks : public ZV_BattMonitor_Hooks {
public:
    bool battery_failsafe = false;
    float throttle = 0.0f;
    bool should_log(uint32_t) const override { return false; }
    void set_notify_battery_failsafe(bool on) override { battery_failsafe = on; }
    float throttle_pct() const override { return throttle; }
};

// One monitor per test, with the analog inputs wired in.
class BatteryFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        cb_test::reset();
        const_cast<ZV_HAL::HAL &>(hal).analogin = &analog;
        mon.reset(new ZV_BattMonitor(0x40, FUNCTOR_BIND_MEMBER(&BatteryFixture::on_failsafe, void, const char *,
                                                                 const int8_t),
                                     nullptr));
        mon->set_hooks(&hooks);
    }
    void TearDown() override
    {
        // The monitor goes first, so it never exists without an analog input.
        mon.reset();
        const_cast<ZV_HAL::HAL &>(hal).analogin = nullptr;
    }

    void on_failsafe(const char *name, const int8_t action)
    {
        // The name is copied into a string, so the caller's pointer need not outlive the call.
        failsafe_calls.emplace_back(name, action);
    }

    // Sets a parameter of a slot's backend by its name in the backend's table.
    void set_backend_param(uint8_t slot, const char *name, float value)
    {
        // Needs the slot's backend to exist already. A failed ASSERT leaves only this helper, and
        // the calling test carries on.
        ASSERT_TRUE(cb_test::set_param(mon->backend(slot), mon->state(slot).var_info, name, value)) << name;
    }

    FakeAnalogIn analog;
    RecordingHooks hooks;
    // Declared after analog and hooks, so it would be destroyed before them even without
    // TearDown().
    std::unique_ptr<ZV_BattMonitor> mon;
    std::vector<std::pair<std::string, int8_t>> failsafe_calls;
};

} // namespace batt_test
