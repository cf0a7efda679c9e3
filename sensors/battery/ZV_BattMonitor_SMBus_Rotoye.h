#pragma once

#include "sensors/battery/ZV_BattMonitor_SMBus_Generic.h"

// Two temperature sensors: the hotter one counts.
class ZV_BattMonitor_SMBus_Rotoye : public ZV_BattMonitor_SMBus_Generic {
public:
    static constexpr uint8_t TEMP_EXT = 0x48;

    using ZV_BattMonitor_SMBus_Generic::ZV_BattMonitor_SMBus_Generic;

protected:
    void read_temp() override;
};
