#pragma once

#include "core/hal/ZV_HAL.h"
#include "sensors/battery/ZV_BattMonitor_Backend.h"

// Voltage, and with MONITOR 4 current, from two analog inputs through a divider and a sensor.
class ZV_BattMonitor_Analog : public ZV_BattMonitor_Backend {
public:
    ZV_BattMonitor_Analog(ZV_BattMonitor &mon, ZV_BattMonitor::BattMonitor_State &mon_state,
                          ZV_BattMonitor_Params &params);

    static const ZV_Param::GroupInfo var_info[];

    void read() override;
    bool has_current() const override;
    bool has_consumed_energy() const override { return has_current(); }

protected:
    // Healthy when the voltage pin is accepted; the voltage is stored.
    bool read_voltage();

    ZV_HAL::AnalogSource *_volt_pin_analog_source = nullptr;
    ZV_HAL::AnalogSource *_curr_pin_analog_source = nullptr;

    ZV_Float _volt_multiplier;
    ZV_Float _curr_amp_per_volt;
    ZV_Float _curr_amp_offset;
    ZV_Float _volt_offset;
    ZV_Int8 _volt_pin;
    ZV_Int8 _curr_pin;
    // Pin defaults differ for the second slot.
    float _volt_pin_default;
    float _curr_pin_default;
};
