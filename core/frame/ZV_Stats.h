#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "core/param/ZV_Param.h"

/*
 * Lifetime statistics of the unit: starts, time powered and time armed, kept in the STAT
 * parameters. Time is counted in whole seconds; the fraction carries over to the next count.
 * One instance, a member of the vehicle.
 */
class ZV_Stats {
public:
    // Unix time of 2016-01-01 00:00:00 UTC, the origin of STAT_RESET.
    static constexpr uint32_t RESET_EPOCH_UNIX = 1451606400U;
    static constexpr uint16_t FLUSH_INTERVAL_MS = 30000;

    ZV_Stats();
    ~ZV_Stats();
    ZV_Stats(const ZV_Stats &) = delete;
    ZV_Stats &operator=(const ZV_Stats &) = delete;

    static const ZV_Param::GroupInfo var_info[];

    // Counts this start; after the parameters are loaded.
    void init();
    // At 1 Hz: stores the counts every FLUSH_INTERVAL_MS and carries out a reset asked for
    // through STAT_RESET.
    void update();
    // Flight time accrues while set.
    void set_flying(bool b);

    static ZV_Stats *get_singleton() { return _singleton; }

    ZV_Int16 bootcount;
    ZV_Int32 flttime;
    ZV_Int32 runtime;
    ZV_Int32 reset;

private:
    static ZV_Stats *_singleton;

    void copy_variables_from_parameters();
    void update_flighttime();
    void update_runtime();
    void flush();

    uint32_t _flttime = 0;
    uint32_t _runtime = 0;
    uint32_t _reset = 0;
    uint64_t _last_flush_ms = 0;
    uint64_t _flying_ms = 0;
    uint64_t _last_runtime_ms = 0;
    HAL_Semaphore _sem;
};

namespace ZV {
ZV_Stats *stats();
}
