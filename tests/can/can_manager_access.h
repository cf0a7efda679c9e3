// Reaches the manager's parameters and log buffer, which the vehicle's parameter table would
// otherwise set.
#pragma once

#include <stdlib.h>

#include <string>

#include "core/can/ZV_CANManager.h"

// Plants driver, protocol and log level straight into the manager, so set has to run before init
// for the start-up to use them, and copies out the log text up to the current write position.
struct CANManagerTestAccess {
    static void set(ZV_CANManager &m, int8_t driver, int8_t protocol, int8_t loglevel)
    {
        m._interfaces[0]._driver_number.set(driver);
        m._drv_param[0]._driver_type.set(protocol);
        m._loglevel.set(loglevel);
    }
    static std::string log(const ZV_CANManager &m) { return std::string(m._log_buf, m._log_pos); }
    static void start_log(ZV_CANManager &m, int8_t level)
    {
        m._loglevel.set(level);
        // An existing buffer is kept and only the position is rewound, so repeated calls allocate
        // once.
        if (m._log_buf == nullptr) {
            m._log_buf = static_cast<char *>(calloc(ZV_CANManager::LOG_BUFFER_SIZE, 1));
        }
        m._log_pos = 0;
    }
    static uint32_t log_pos(const ZV_CANManager &m) { return m._log_pos; }
};
