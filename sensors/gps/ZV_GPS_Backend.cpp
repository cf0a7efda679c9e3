/*
 * Turns the irregular arrival of a receiver's messages into jitter-corrected local times, and
 * derives further values of a solution record for the drivers built on it. A driver passes each
 * message's time of week to check_new_itow, which advances a steady pseudo time in whole message
 * intervals, and get_last_itow_ms later maps that pseudo time back onto the time of week. The
 * other calculations work on the record they are handed, which can be the live state or a driver's
 * own copy.
 */
#include "sensors/gps/ZV_GPS_Backend.h"

#include <math.h>

#include "core/frame/ZV_InternalError.h"
#include "core/math/matrix3.h"
#include "core/math/scalar.h"
#include "lib/mavlink/mavlink.h"

ZV_GPS_Backend::ZV_GPS_Backend(ZV_GPS &gps_, ZV_GPS::GPS_State &state_, ZV_HAL::UARTDriver *port_)
    : port(port_), gps(gps_), state(state_), _jitter_correction(500, 100)
{
    // An accuracy value counts only once its flag is set: blending gives up a metric that a
    // qualifying receiver reports without it.
    state.have_speed_accuracy = false;
    state.have_horizontal_accuracy = false;
    state.have_vertical_accuracy = false;
}

void ZV_GPS_Backend::inject_data(const uint8_t *data, uint16_t len)
{
    // The block goes out whole or not at all, so that a correction is not cut short in the stream.
    if (port != nullptr && port->txspace() > len) {
        port->write(data, len);
    }
}

void ZV_GPS_Backend::send_mavlink_gps_rtk(mavlink_channel_t chan)
{
    const ZV_GPS::GPS_State &s = state;
    if (s.instance == 0) {
        mavlink_msg_gps_rtk_send(chan, s.rtk_time_week_ms, 0, s.rtk_week_number, s.rtk_time_week_ms, 0, 0,
                                 s.rtk_num_sats, s.rtk_baseline_coords_type, s.rtk_baseline_x_mm,
                                 s.rtk_baseline_y_mm, s.rtk_baseline_z_mm, s.rtk_accuracy, s.rtk_iar_num_hypotheses);
    } else if (s.instance == 1) {
        mavlink_msg_gps2_rtk_send(chan, s.rtk_time_week_ms, 0, s.rtk_week_number, s.rtk_time_week_ms, 0, 0,
                                  s.rtk_num_sats, s.rtk_baseline_coords_type, s.rtk_baseline_x_mm,
                                  s.rtk_baseline_y_mm, s.rtk_baseline_z_mm, s.rtk_accuracy, s.rtk_iar_num_hypotheses);
    }
}

void ZV_GPS_Backend::_detection_message(char *buffer, uint8_t buflen) const
{
    const uint8_t instance = state.instance;
    const ZV_GPS::detect_state &dstate = gps._detect_state[instance < ZV_GPS::GPS_MAX_RECEIVERS ? instance : 0];
    if (dstate.auto_detected_baud) {
        ZV_HAL::Util::snprintf(buffer, buflen, "GPS %d: detected as %s at %d baud", instance + 1, name(),
                               int(dstate.probe_baud));
    } else {
        ZV_HAL::Util::snprintf(buffer, buflen, "GPS %d: specified as %s", instance + 1, name());
    }
}

void ZV_GPS_Backend::broadcast_gps_type() const
{
    char buffer[64];
    _detection_message(buffer, sizeof(buffer));
    ZV_HAL::send_status_text(MAV_SEVERITY_INFO, "%s", buffer);
}

uint32_t ZV_GPS_Backend::get_last_itow_ms() const
{
    // A driver that has not called check_new_itow, such as one without a port, gets the week time
    // stored in its record.
    if (!_have_itow) {
        return state.time_week_ms;
    }
    if (_pseudo_itow_delta_ms == 0) {
        return _last_itow_ms;
    }
    // With time of week 345600200 at pseudo time 1000 ms the delta is 345599200, so at pseudo time
    // 1200 ms this gives 345600400. Unsigned wrap-around keeps the sum right.
    return uint32_t(_pseudo_itow / 1000U) + _pseudo_itow_delta_ms;
}

void ZV_GPS_Backend::check_new_itow(uint32_t itow, uint32_t message_length)
{
    // Several messages can carry one time of week. Only the first moves the clock, or one solution
    // would count as two.
    if (_have_itow && itow == _last_itow_ms) {
        return;
    }
    _last_itow_ms = itow;
    _have_itow = true;

    uint64_t local_us;
    if (port == nullptr) {
        local_us = ZV_HAL::micros64();
    } else if (_last_pps_time_us != 0 && state.status >= ZV_GPS::GPS_OK_FIX_2D) {
        // The pulse edge is a better time than the arrival of the bytes. It is cleared after use
        // so that one edge times one message only.
        local_us = _last_pps_time_us;
        _last_pps_time_us = 0;
    } else {
        local_us = port->receive_time_constraint_us(uint16_t(message_length));
    }
    const uint32_t local_ms = uint32_t(local_us / 1000U);
    const uint32_t dt_ms = local_ms - _last_ms;
    _last_ms = local_ms;

    // Gaps shorter than any real rate (a burst after a stall) measure nothing.
    const uint32_t rounded_ms = (dt_ms + 25U) / 50U * 50U;
    // The gap is rounded to the nearest 50 ms: 210 becomes 200, and 20 becomes 0 and is ignored.
    if (rounded_ms >= MIN_MEASURED_INTERVAL_MS) {
        if (rounded_ms == _last_rate_ms) {
            // A rate is accepted after the gap that introduced it and five equal ones; a single
            // odd gap restarts the count but leaves the accepted rate in force.
            if (_rate_counter < 5) {
                _rate_counter++;
            }
            if (_rate_counter >= 5) {
                _rate_ms = rounded_ms;
            }
        } else {
            _rate_counter = 0;
            _last_rate_ms = rounded_ms;
            if (_rate_ms != 0) {
                set_pps_desired_freq(uint8_t(1000U / _rate_ms));
            }
        }
    }
    uint32_t interval_ms = _rate_ms;
    if (interval_ms == 0) {
        interval_ms = constrain_uint32(gps.get_rate_ms(state.instance), 50, 200);
    }

    // Pseudo time moves by whole intervals. At 200 ms a gap of 210 is one step, 390 is two, and a
    // burst gap of 90 is none.
    const uint32_t steps = (dt_ms + interval_ms / 2U) / interval_ms;
    _pseudo_itow += uint64_t(interval_ms) * steps * 1000U;

    const uint64_t corrected_us = _jitter_correction.correct_offboard_timestamp_usec(_pseudo_itow, local_us);
    state.last_corrected_gps_time_us = corrected_us;
    state.corrected_timestamp_updated = true;

    float lag_sec;
    if (get_lag(lag_sec)) {
        // The signed difference keeps a corrected time slightly in the future negative instead of
        // huge. With the default lag of 0.2 s a sample counts as late beyond 250 ms, and one
        // timely sample clears the count.
        const int32_t behind_ms = int32_t(ZV_HAL::millis() - uint32_t(corrected_us / 1000U));
        if (float(behind_ms) > (lag_sec + 0.05f) * 1000.0f) {
            state.lagged_sample_count++;
        } else {
            state.lagged_sample_count = 0;
        }
    }
    // Without a fix the time of week may not be settled yet, so the delta keeps its previous
    // value.
    if (state.status >= ZV_GPS::GPS_OK_FIX_2D) {
        _pseudo_itow_delta_ms = itow - uint32_t(_pseudo_itow / 1000U);
    }
}

void ZV_GPS_Backend::velocity_to_speed_course(ZV_GPS::GPS_State &st)
{
    // With x north and y east the angle runs clockwise from north: a velocity of (0, 1) gives 90
    // degrees.
    st.ground_course = wrap_360(degrees(atan2f(st.velocity.y, st.velocity.x)));
    st.ground_speed = st.velocity.xy().length();
}

void ZV_GPS_Backend::set_alt_amsl_cm(ZV_GPS::GPS_State &st, int32_t alt_amsl_cm) const
{
    if ((gps.driver_options() & ZV_GPS::DRV_OPTION_USE_ELLIPSOID_HEIGHT) != 0 && st.have_undulation) {
        // The undulation is mean-sea-level height minus ellipsoid height in metres. At 5000 cm and
        // an undulation of -30 m the stored altitude is 8000 cm.
        alt_amsl_cm -= int32_t(st.undulation * 100);
    }
    st.location.alt = alt_amsl_cm;
}

bool ZV_GPS_Backend::calculate_moving_base_yaw(ZV_GPS::GPS_State &st, float reported_heading_deg,
                                               float reported_distance, float reported_D)
{
    const uint8_t instance = st.instance < ZV_GPS::GPS_MAX_RECEIVERS ? st.instance : 0;
    const MovingBase &mb = gps.moving_base(instance);
    Vector3f offset;
    switch (mb.type()) {
    case MovingBase::RELATIVE_TO_OTHER_RECEIVER:
        offset = gps.get_antenna_offset(uint8_t(1 - instance)) - gps.get_antenna_offset(instance);
        break;
    case MovingBase::RELATIVE_TO_CUSTOM_BASE:
        offset = mb.base_offset();
        break;
    default:
        ZV::internalerror().error(ZV_InternalError::error_t::flow_of_ctrl, __LINE__);
        st.have_gps_yaw = false;
        return false;
    }

    bool ok = false;
    const float offset_length = offset.length();
    // Both tolerances scale with the shorter length. A mount of 1.0 m accepts a report of 1.15 m,
    // but not 0.8 m, where the limit is 0.16 m.
    const float min_dist = offset_length < reported_distance ? offset_length : reported_distance;
    Matrix3f body_to_earth;
    Vector3f gyro;
    const ZV_GPS::AttitudeSource *attitude = gps.attitude_source();
    if (offset_length >= 0.05f && reported_distance >= 0.05f &&
        fabsf(offset_length - reported_distance) <= 0.2f * min_dist && attitude != nullptr &&
        attitude->get_attitude(body_to_earth, gyro)) {
        // The report may be up to a quarter second old: accept the down offset the antennas had
        // anywhere in that time.
        Matrix3f recent = body_to_earth;
        Matrix3f older = body_to_earth;
        recent.rotate(gyro * -0.05f);
        older.rotate(gyro * -0.25f);
        const float down_recent = (recent * offset).z;
        const float down_older = (older * offset).z;
        const float min_D = down_recent < down_older ? down_recent : down_older;
        const float max_D = down_recent < down_older ? down_older : down_recent;
        const float tolerance = 0.2f * min_dist;
        // The report points from base to rover, against offset, hence the swapped signs. Down
        // offsets of 0.10 and 0.14 m with a tolerance of 0.2 m accept -0.34 to 0.10.
        ok = reported_D >= -max_D - tolerance && reported_D <= -min_D + tolerance;
    }
    if (!ok) {
        st.have_gps_yaw = false;
        return false;
    }
    // This is the bearing from base to rover in the body frame. For an offset of (0, 1, 0) it is
    // -90 degrees, so a reported heading of 0 means a yaw of 90.
    const float rotation_offset_rad = atan2f(-offset.y, -offset.x);
    st.gps_yaw = wrap_360(reported_heading_deg - degrees(rotation_offset_rad));
    st.have_gps_yaw = true;
    st.gps_yaw_time_ms = ZV_HAL::millis();
    return true;
}
