/*
 * Computes one controller step from target and measurement. update_all filters the target, error
 * and derivative, advances the integrator through update_i, reduces P and D when their output
 * oscillates, and caps their sum. The info record is more than a log: its P and D feed the gain
 * reducer on the next step. update_error runs the same path for callers that have just an error.
 */
#include "core/filters/QK_PID.h"

#include <math.h>

#include "core/math/scalar.h"

// Every default but PDMX's comes from the instance's constructor.
const ZV_Param::GroupInfo QK_PID::var_info[] = {
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("P", 0, QK_PID, _kp, _defaults.p),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("I", 1, QK_PID, _ki, _defaults.i),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("D", 2, QK_PID, _kd, _defaults.d),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("FF", 4, QK_PID, _kff, _defaults.ff),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("IMAX", 5, QK_PID, _kimax, _defaults.imax),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("FLTT", 9, QK_PID, _filt_T_hz, _defaults.filt_T_hz),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("FLTE", 10, QK_PID, _filt_E_hz, _defaults.filt_E_hz),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("FLTD", 11, QK_PID, _filt_D_hz, _defaults.filt_D_hz),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("SMAX", 12, QK_PID, _slew_rate_max, _defaults.slew_rate_max),
    ZV_GROUPINFO("PDMX", 13, QK_PID, _kpdmax, 0.0f),
    ZV_GROUPINFO_FLAGS_DEFAULT_POINTER("D_FF", 14, QK_PID, _kdff, _defaults.d_ff),
    ZV_GROUPEND,
};

QK_PID::QK_PID(float initial_p, float initial_i, float initial_d, float initial_ff, float initial_imax,
               float initial_filt_T_hz, float initial_filt_E_hz, float initial_filt_D_hz,
               float initial_srmax, float initial_srtau, float initial_dff)
    : _defaults{initial_p, initial_i, initial_d, initial_ff, initial_imax,
                initial_filt_T_hz, initial_filt_E_hz, initial_filt_D_hz, initial_srmax, initial_dff},
      _slew_rate_tau(initial_srtau)
{
    // The table's default pointers lead into _defaults, which the initialiser list has filled by
    // now.
    ZV_Param::setup_object_defaults(this, var_info);
    _flags._reset_filter = true;
    _flags._I_set = false;
}

float QK_PID::update_all(float target, float measurement, float dt, bool limit, float boost)
{
    // Returns before any state changes, so one bad input does not poison the filters or the
    // integrator; the info record keeps the previous step.
    if (!isfinite(target) || !isfinite(measurement)) {
        return 0.0f;
    }

    _pid_info.reset = _flags._reset_filter;
    // The first step after a reset takes target and error unfiltered and has no derivative, since
    // a difference from stale values would kick the output.
    if (_flags._reset_filter) {
        _flags._reset_filter = false;
        _target = target;
        _error = _target - measurement;
        _derivative = 0.0f;
        _target_derivative = 0.0f;
    } else {
        const float error_last = _error;
        const float target_last = _target;
        // The target is filtered first because the error is taken from the filtered value.
        _target += get_filt_T_alpha(dt) * (target - _target);
        _error += get_filt_E_alpha(dt) * ((_target - measurement) - _error);
        if (is_positive(dt)) {
            const float derivative = (_error - error_last) / dt;
            _derivative += get_filt_D_alpha(dt) * (derivative - _derivative);
            _target_derivative = (_target - target_last) / dt;
        }
    }

    update_i(dt, limit);

    // The gain reducer looks at last step's P + D output.
    const float dmod = _slew_limiter.modifier((_pid_info.P + _pid_info.D) * _slew_limit_scale, dt);
    // The P and D passed in already carry last step's boost, reduction and cap, so the reducer
    // judges what was really put out.
    _pid_info.Dmod = dmod;
    _pid_info.slew_rate = _slew_limiter.get_slew_rate();

    float P_out = boost * _error * _kp * dmod;
    float D_out = boost * _derivative * _kd * dmod;

    _pid_info.PD_limit = false;
    if (is_positive(_kpdmax.get())) {
        const float pd_sum = fabsf(P_out + D_out);
        if (pd_sum > _kpdmax) {
            // One scale for both keeps their ratio: with a cap of 0.5, P = 0.6 and D = 0.2 are
            // scaled by 0.625 to 0.375 and 0.125. Opposite signs cancel before the test.
            const float scale = _kpdmax / pd_sum;
            P_out *= scale;
            D_out *= scale;
            _pid_info.PD_limit = true;
        }
    }

    _pid_info.target = _target;
    _pid_info.actual = measurement;
    _pid_info.error = _error;
    _pid_info.P = P_out;
    _pid_info.D = D_out;
    _pid_info.FF = _target * _kff;
    _pid_info.DFF = _target_derivative * _kdff;
    _pid_info.I = _integrator;

    return P_out + D_out + _integrator;
}

float QK_PID::update_error(float error, float dt, bool limit)
{
    if (!isfinite(error)) {
        return 0.0f;
    }
    // With a zero target, the negated error as measurement makes target - measurement equal to the
    // error. Both are then zeroed in the record, as they are not real readings.
    const float out = update_all(0.0f, -error, dt, limit, 1.0f);
    _pid_info.target = 0.0f;
    _pid_info.actual = 0.0f;
    return out;
}

void QK_PID::update_i(float dt, bool limit)
{
    // A zero gain clears the integrator instead of freezing it, so raising the gain later starts
    // from nothing.
    if (is_zero(_ki.get()) || dt < FLT_EPSILON) {
        _integrator = 0.0f;
    } else {
        // While limited, an integrator of 0.3 accepts an error of -0.1 but ignores one of +0.1.
        const bool unwinding = (is_negative(_integrator) && is_positive(_error)) ||
                               (is_positive(_integrator) && is_negative(_error));
        if (!limit || unwinding) {
            _integrator += _error * _ki * dt;
            const float imax = fabsf(_kimax);
            _integrator = constrain_float(_integrator, -imax, imax);
        }
    }
    _pid_info.I = _integrator;
    _pid_info.limit = limit;
    // Reported for a single step after reset_I, then cleared.
    _pid_info.I_term_set = _flags._I_set;
    _flags._I_set = false;
}

void QK_PID::reset_I()
{
    _flags._I_set = true;
    _integrator = 0.0f;
}

float QK_PID::get_filt_T_alpha(float dt) const
{
    // The cutoff is read on each call, so a changed parameter acts from the next step.
    return calc_lowpass_alpha_dt(dt, _filt_T_hz);
}

float QK_PID::get_filt_E_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_E_hz);
}

float QK_PID::get_filt_D_alpha(float dt) const
{
    return calc_lowpass_alpha_dt(dt, _filt_D_hz);
}
