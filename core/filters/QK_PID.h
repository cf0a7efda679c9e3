#pragma once

#include <stdint.h>

#include "core/filters/SlewLimiter.h"
#include "core/param/ZV_Param.h"

// PID controller with filtered target, error and derivative, integrator and PD-sum limits,
// feed-forward terms reported for the caller to add, and a gain reducer against oscillation.
class QK_PID {
public:
    // The record of the last step, read by logging and the ground station.
    struct Info {
        float target;
        float actual;
        float error;
        float P;
        float I;
        float D;
        float FF;
        float DFF;
        float Dmod;
        float slew_rate;
        bool limit;
        bool PD_limit;
        bool reset;
        bool I_term_set;
    };

    QK_PID(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
           float initial_filt_T_hz, float initial_filt_E_hz, float initial_filt_D_hz,
           float initial_srmax = 0.0f, float initial_srtau = 1.0f, float initial_dff = 0.0f);
    QK_PID(const QK_PID &) = delete;
    QK_PID &operator=(const QK_PID &) = delete;

    // One step; returns P + I + D. The feed-forward terms are in the info record.
    // limit: the output is saturated, so the integrator may only shrink.
    float update_all(float target, float measurement, float dt, bool limit = false, float boost = 1.0f);
    // For loops that only know the error.
    float update_error(float error, float dt, bool limit = false);
    void update_i(float dt, bool limit);

    void reset_I();
    // Primes the filters again at the next step.
    void reset_filter() { _flags._reset_filter = true; }

    float get_filt_T_alpha(float dt) const;
    float get_filt_E_alpha(float dt) const;
    float get_filt_D_alpha(float dt) const;

    // No notch in this controller.
    void set_notch_sample_rate(float) {}

    // Scales the controller output seen by the gain reducer (1 by default).
    void set_slew_limit_scale(float scale) { _slew_limit_scale = scale; }

    float get_integrator() const { return _integrator; }
    const Info &get_pid_info() const { return _pid_info; }

    // Parameters; each instance sets its own defaults through the constructor.
    ZV_Float &kP() { return _kp; }
    ZV_Float &kI() { return _ki; }
    ZV_Float &kD() { return _kd; }
    ZV_Float &ff() { return _kff; }
    ZV_Float &kIMAX() { return _kimax; }
    ZV_Float &kPDMAX() { return _kpdmax; }
    ZV_Float &filt_T_hz() { return _filt_T_hz; }
    ZV_Float &filt_E_hz() { return _filt_E_hz; }
    ZV_Float &filt_D_hz() { return _filt_D_hz; }
    ZV_Float &slew_limit() { return _slew_rate_max; }
    ZV_Float &kDff() { return _kdff; }

    static const ZV_Param::GroupInfo var_info[];

    // The constructor's values, for the parameter table.
    struct Defaults {
        float p, i, d, ff, imax, filt_T_hz, filt_E_hz, filt_D_hz, slew_rate_max, d_ff;
    };
    const Defaults &defaults() const { return _defaults; }

private:
    const Defaults _defaults;

    ZV_Float _kp;
    ZV_Float _ki;
    ZV_Float _kd;
    ZV_Float _kff;
    ZV_Float _kimax;
    ZV_Float _filt_T_hz;
    ZV_Float _filt_E_hz;
    ZV_Float _filt_D_hz;
    ZV_Float _slew_rate_max;
    ZV_Float _kpdmax;
    ZV_Float _kdff;

    float _slew_rate_tau;
    SlewLimiter _slew_limiter{_slew_rate_max.get(), _slew_rate_tau};

    struct {
        bool _reset_filter;
        bool _I_set;
    } _flags;

    float _target = 0.0f;
    float _error = 0.0f;
    float _derivative = 0.0f;
    float _target_derivative = 0.0f;
    float _integrator = 0.0f;
    float _slew_limit_scale = 1.0f;

    Info _pid_info{};
};
