// Blending two receivers into the third solution record, weighted by their reported accuracy.
#include <math.h>

#include "core/math/scalar.h"
#include "sensors/gps/ZV_GPS.h"
#include "sensors/gps/ZV_GPS_Backend.h"

namespace {

// Normalised inverse-variance weights of one metric; false when neither receiver counts.
bool metric_weights(float sum_sq, const float accuracy[2], const bool qualifies[2], float weights[2])
{
    // Both weights are set before any return, so a receiver that is skipped below keeps zero.
    weights[0] = weights[1] = 0;
    float total = 0;
    for (uint8_t i = 0; i < 2; i++) {
        // The lower bound keeps the division away from zero and stops a tiny accuracy from
        // producing an enormous weight.
        if (qualifies[i] && accuracy[i] >= 0.001f) {
            // The common factor sum_sq cancels in the normalisation. Accuracies of 1 and 2 m give
            // 5 / 1 = 5 and 5 / 4 = 1.25, which become 0.8 and 0.2.
            weights[i] = sum_sq / sq(accuracy[i]);
            total += weights[i];
        }
    }
    if (total <= 0) {
        return false;
    }
    weights[0] /= total;
    weights[1] /= total;
    return true;
}

} // namespace

bool ZV_GPS::calc_blend_weights()
{
    // Every failure before the final step leaves both weights at zero, so no weights of an earlier
    // solution survive.
    _blend_weights[0] = _blend_weights[1] = 0;
    if (state[0].status < GPS_OK_FIX_2D || state[1].status < GPS_OK_FIX_2D) {
        return false;
    }

    // Solutions too far apart in time cannot be blended.
    uint32_t newest_ms = 0;
    uint32_t oldest_ms = UINT32_MAX;
    uint16_t max_rate_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &s = state[i];
        if (s.last_gps_time_ms > newest_ms) {
            newest_ms = s.last_gps_time_ms;
        }
        if (s.last_gps_time_ms != 0 && s.last_gps_time_ms < oldest_ms) {
            oldest_ms = s.last_gps_time_ms;
        }
        // The slower receiver sets the permitted time spread: at 200 ms the two solutions must lie
        // less than 400 ms apart.
        if (get_rate_ms(i) > max_rate_ms) {
            max_rate_ms = get_rate_ms(i);
        }
        // An infinite accuracy would spread through the sums and turn the weights into NaN.
        if (isinf(s.speed_accuracy) || isinf(s.horizontal_accuracy) || isinf(s.vertical_accuracy)) {
            return false;
        }
    }
    if (newest_ms - oldest_ms >= 2U * max_rate_ms) {
        return false;
    }
    // The blend is dated by its older part. calc_blended_state carries this value over, so this
    // method has to run before it.
    state[GPS_BLENDED_INSTANCE].last_gps_time_ms = oldest_ms;

    const uint8_t mask = uint8_t(_blend_mask.get());
    float accuracy[3][GPS_MAX_RECEIVERS];
    bool qualifies[3][GPS_MAX_RECEIVERS];
    bool have[3][GPS_MAX_RECEIVERS];
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &s = state[i];
        accuracy[0][i] = s.horizontal_accuracy;
        qualifies[0][i] = s.status >= GPS_OK_FIX_2D;
        have[0][i] = s.have_horizontal_accuracy;
        accuracy[1][i] = s.vertical_accuracy;
        // Height and speed need a 3D fix, so with one 2D and one 3D receiver the 3D one gets the
        // full weight of these two metrics.
        qualifies[1][i] = s.status >= GPS_OK_FIX_3D;
        have[1][i] = s.have_vertical_accuracy;
        accuracy[2][i] = s.speed_accuracy;
        qualifies[2][i] = s.status >= GPS_OK_FIX_3D;
        have[2][i] = s.have_speed_accuracy;
    }
    const uint8_t metric_bits[3] = {BLEND_MASK_USE_HPOS_ACC, BLEND_MASK_USE_VPOS_ACC, BLEND_MASK_USE_SPD_ACC};

    float sum_sq[3] = {0, 0, 0};
    for (uint8_t m = 0; m < 3; m++) {
        if ((mask & metric_bits[m]) == 0) {
            continue;
        }
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            if (!qualifies[m][i]) {
                continue;
            }
            // If one qualifying receiver lacks a usable accuracy the whole metric is given up,
            // because the other's figure has nothing to be compared with.
            if (!have[m][i] || accuracy[m][i] <= 0) {
                sum_sq[m] = 0;
                break;
            }
            sum_sq[m] += sq(accuracy[m][i]);
        }
    }
    // No enabled metric had usable figures, so there is no basis for weights.
    if (sum_sq[0] <= 0 && sum_sq[1] <= 0 && sum_sq[2] <= 0) {
        return false;
    }

    float weight_sum[GPS_MAX_RECEIVERS] = {0, 0};
    float metrics = 0;
    for (uint8_t m = 0; m < 3; m++) {
        float w[GPS_MAX_RECEIVERS];
        if (sum_sq[m] > 0 && metric_weights(sum_sq[m], accuracy[m], qualifies[m], w)) {
            weight_sum[0] += w[0];
            weight_sum[1] += w[1];
            metrics += 1;
        }
    }
    if (metrics < FLT_EPSILON) {
        return false;
    }
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // Averaging over the metrics used keeps the sum of the weights at one: 0.8 and 0.2 for
        // position with 0.5 and 0.5 for speed give 0.65 and 0.35.
        _blend_weights[i] = weight_sum[i] / metrics;
    }
    return true;
}

void ZV_GPS::calc_blended_state()
{
    GPS_State &blended = state[GPS_BLENDED_INSTANCE];
    GPS_timing &blended_timing = timing[GPS_BLENDED_INSTANCE];

    // The reset below would wipe the time that calc_blend_weights stored, so it is saved first.
    const uint32_t blended_gps_time_ms = blended.last_gps_time_ms;
    blended = GPS_State();
    blended.instance = GPS_BLENDED_INSTANCE;
    blended.status = NO_FIX;
    // The huge start values let any plausible accuracy win the minimum search; the matching flag
    // is set only when one does.
    blended.horizontal_accuracy = 1e6f;
    blended.vertical_accuracy = 1e6f;
    blended.speed_accuracy = 1e6f;
    blended.last_gps_time_ms = blended_gps_time_ms;
    blended_timing.last_fix_time_ms = 0;
    blended_timing.last_message_time_ms = 0;
    _blended_antenna_offset.zero();
    _blended_lag_sec = 0;

    // The undulation is taken from one receiver, the first that has it, and is not averaged.
    if (state[0].have_undulation) {
        blended.have_undulation = true;
        blended.undulation = state[0].undulation;
    } else if (state[1].have_undulation) {
        blended.have_undulation = true;
        blended.undulation = state[1].undulation;
    }

    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        const GPS_State &s = state[i];
        const float w = _blend_weights[i];
        // Status, accuracies, dilutions and satellite count take the better receiver's value
        // whatever its weight; velocity and antenna offset are weighted means.
        if (s.status > blended.status) {
            blended.status = s.status;
        }
        blended.velocity += s.velocity * w;
        if (s.have_horizontal_accuracy && s.horizontal_accuracy > 0 &&
            s.horizontal_accuracy < blended.horizontal_accuracy) {
            blended.have_horizontal_accuracy = true;
            blended.horizontal_accuracy = s.horizontal_accuracy;
        }
        if (s.have_vertical_accuracy && s.vertical_accuracy > 0 && s.vertical_accuracy < blended.vertical_accuracy) {
            blended.have_vertical_accuracy = true;
            blended.vertical_accuracy = s.vertical_accuracy;
        }
        if (s.have_speed_accuracy && s.speed_accuracy > 0 && s.speed_accuracy < blended.speed_accuracy) {
            blended.have_speed_accuracy = true;
            blended.speed_accuracy = s.speed_accuracy;
        }
        if (s.have_vertical_velocity) {
            blended.have_vertical_velocity = true;
        }
        if (s.hdop > 0 && s.hdop < blended.hdop) {
            blended.hdop = s.hdop;
        }
        if (s.vdop > 0 && s.vdop < blended.vdop) {
            blended.vdop = s.vdop;
        }
        if (s.num_sats > blended.num_sats) {
            blended.num_sats = s.num_sats;
        }
        _blended_antenna_offset += get_antenna_offset(i) * w;
    }

    // The receiver with the larger weight is the reference the others are averaged onto.
    uint8_t best = 0;
    // On equal weights the first receiver stays the reference.
    if (_blend_weights[1] > _blend_weights[0]) {
        best = 1;
    }
    blended.location = state[best].location;
    Vector3f offset;  // north, east (m), altitude (cm)
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        if (i == best || _blend_weights[i] <= 0) {
            continue;
        }
        const Vector2f ne = state[best].location.get_distance_NE(state[i].location);
        // Adding the weighted difference to the reference equals the weighted mean. With weights
        // 0.8 and 0.2 and the other receiver 10 m further north, the result moves 2 m north.
        offset.x += ne.x * _blend_weights[i];
        offset.y += ne.y * _blend_weights[i];
        offset.z += float(state[i].location.alt - state[best].location.alt) * _blend_weights[i];
    }
    blended.location.offset(offset.x, offset.y);
    blended.location.alt += int32_t(offset.z);

    blended.ground_speed = blended.velocity.xy().length();
    blended.ground_course = wrap_360(degrees(atan2f(blended.velocity.y, blended.velocity.x)));

    // With only one receiver weighted, or no week from the first, the weighted sum below is used.
    if (_blend_weights[0] > 0 && _blend_weights[1] > 0 && state[0].time_week != 0 &&
        state[0].time_week != state[1].time_week) {
        // Across a week boundary an average would be meaningless.
        blended.time_week = state[best].time_week;
        blended.time_week_ms = state[best].time_week_ms;
    } else {
        blended.time_week = state[best].time_week;
        // Milliseconds of a week reach 604800000, far beyond the 16777216 up to which a float
        // holds every whole number, so the sum is formed in double.
        double tow = 0;
        for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
            tow += double(state[i].time_week_ms) * double(_blend_weights[i]);
        }
        blended.time_week_ms = uint32_t(tow);
    }

    double fix_ms = 0;
    double message_ms = 0;
    for (uint8_t i = 0; i < GPS_MAX_RECEIVERS; i++) {
        // Uptime in milliseconds passes the exact range of a float after less than five hours, so
        // these means use double too.
        fix_ms += double(timing[i].last_fix_time_ms) * double(_blend_weights[i]);
        message_ms += double(timing[i].last_message_time_ms) * double(_blend_weights[i]);
        float lag;
        get_lag(i, lag);
        _blended_lag_sec += lag * _blend_weights[i];
    }
    blended_timing.last_fix_time_ms = uint32_t(fix_ms);
    const uint32_t previous_message_ms = blended_timing.last_message_time_ms;
    blended_timing.last_message_time_ms = uint32_t(message_ms);
    if (blended_timing.last_message_time_ms != previous_message_ms) {
        Write_GPS(GPS_BLENDED_INSTANCE);
    }
}
