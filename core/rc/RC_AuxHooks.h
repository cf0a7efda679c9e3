#pragma once

#include <stdint.h>

/*
 * What the RC auxiliary functions act on elsewhere in the vehicle: arming, the mission store,
 * relays, notifications, the estimators, the GPS, the compass, logging and the batteries. The
 * vehicle installs one implementation (RC_Channels::set_aux_hooks); until it does, every
 * action goes nowhere. The camera, fence and avoidance objects are never created in this
 * system, so their functions are accepted without effect.
 */
class RC_AuxHooks {
public:
    virtual ~RC_AuxHooks() {}

    // AUXF record (source and result as logged).
    virtual void write_auxf(uint64_t time_us, uint16_t function, uint8_t pos, uint8_t source, uint8_t result) {}

    // Arming with method 2 (auxiliary switch), checks on.
    virtual bool arm() { return false; }
    virtual bool disarm() { return false; }

    virtual void mission_reset() {}
    virtual void mission_clear() {}

    // Relays 0..5.
    virtual void relay_set(uint8_t instance, bool on) {}

    virtual void lost_vehicle_sound(bool on) {}
    virtual void compass_learn_type3() {}
    virtual void gps_force_disable(bool disable) {}
    virtual void gps_disable_yaw(bool disable) {}
    virtual void airspeed_use(bool use) {}
    virtual void visual_odometry_align_yaw() {}

    // Estimator source set 0..2, lane switch, yaw reset.
    virtual void estimator_source_set(uint8_t set) {}
    virtual void estimator_lane_switch() {}
    virtual void estimator_yaw_reset() {}

    virtual void logging_pause(bool pause) {}

    // Calibration of all compasses: retry, auto-save, delay in seconds.
    virtual void compass_cal_start(bool retry, bool autosave, float delay_s) {}
    virtual void compass_cal_cancel() {}

    virtual void battery_mppt_power(bool on) {}
};
