// Telemetry streams: the per-link message scheduler, the SRn_ rates and the message senders.
#include <math.h>
#include <string.h>
#include <type_traits>

#include "core/frame/ZV_FWVersion.h"
#include "core/frame/ZV_InternalError.h"
#include "core/frame/ZV_RTC.h"
#include "link/gcs/GCS.h"
#include "sensors/battery/ZV_BattMonitor.h"
#include "sensors/esc/ZV_ESC_Telem.h"
#include "link/mission/ZV_Terrain.h"

namespace {

// Each parameter points straight at one element of streamRates, so idx must equal the matching
// streams enumerator: get_interval_for_stream() reads the same array by that number.
#define SR_PARAM(name, idx, def)                                                                          \
    {                                                                                                     \
        name, uint32_t(offsetof(GCS_MAVLINK_Parameters, streamRates) + (idx) * sizeof(ZV_Int16)),          \
            ZV_Param::ParamDefault(float(def)), 0, idx, ZV_Int16::vtype                                   \
    }

// Longest interval in use. It must stay below 65536, because the scheduler works with 16-bit
// millisecond times, in which 70000 ms would turn into 4464 ms.
constexpr uint16_t MAX_INTERVAL_MS = 60000;
// Time budget of one update_send() loop. It is tested before each message, so a message already
// started can run past it.
constexpr uint32_t SEND_STEP_MAX_MS = 4;
// A factor on the interval, not a time. The slowdowns in get_reschedule_interval_ms() multiply
// when several apply.
constexpr uint8_t PARAM_DOWNLOAD_SLOWDOWN = 4;
// How long after a file-transfer reply the streams stay slowed down.
constexpr uint32_t FTP_STREAM_SLOWDOWN_MS = 500;

// These tables decide which messages one stream rate covers. Keep a message in a single table: in
// two, its interval would come from whichever stream was set last, while the default lookup would
// report the first.
const zv_message STREAM_RAW_SENSORS_msgs[] = {
    MSG_RAW_IMU, MSG_SCALED_IMU2, MSG_SCALED_IMU3, MSG_SCALED_PRESSURE, MSG_SCALED_PRESSURE2, MSG_SCALED_PRESSURE3,
};
const zv_message STREAM_EXTENDED_STATUS_msgs[] = {
    MSG_SYS_STATUS, MSG_POWER_STATUS, MSG_MEMINFO, MSG_NAV_CONTROLLER_OUTPUT,
    MSG_GPS_RAW, MSG_GPS_RTK, MSG_GPS2_RAW, MSG_GPS2_RTK,
};
const zv_message STREAM_POSITION_msgs[] = {
    MSG_LOCATION,
    MSG_LOCAL_POSITION,
};
const zv_message STREAM_RAW_CONTROLLER_msgs[] = {
    MSG_SERVO_OUTPUT_RAW,
};
const zv_message STREAM_RC_CHANNELS_msgs[] = {
    MSG_RC_CHANNELS,
    MSG_RC_CHANNELS_RAW,
};
const zv_message STREAM_EXTRA1_msgs[] = {
    MSG_ATTITUDE,
    MSG_PID_TUNING,
};
const zv_message STREAM_EXTRA3_msgs[] = {
    MSG_AHRS, MSG_SYSTEM_TIME, MSG_AHRS2, MSG_MAG_CAL_REPORT, MSG_MAG_CAL_PROGRESS, MSG_EKF_STATUS_REPORT,
    MSG_BATTERY_STATUS,
};
// The next parameter is the sole member, so this stream's rate sets the pace of parameter
// downloads.
const zv_message STREAM_PARAMS_msgs[] = {
    MSG_NEXT_PARAM,
};

// The name is pasted to find the array, so a stream's enumerator and its table must share the same
// stem. The count comes from the array, so adding a message needs no second edit.
#define MAV_STREAM_ENTRY(stream_name) \
    { GCS_MAVLINK::stream_name, stream_name##_msgs, uint8_t(sizeof(stream_name##_msgs) / sizeof(zv_message)) }

struct MavlinkToZv {
    uint32_t mavlink_id;
    zv_message zv_id;
};

// Ground stations ask by MAVLink id, the scheduler works with zv_message numbers, and this table
// is the bridge. A message absent here can still be sent internally, but its interval cannot be
// set by MAVLink id.
const MavlinkToZv mavlink_to_zv[] = {
    {MAVLINK_MSG_ID_HEARTBEAT, MSG_HEARTBEAT},
    {MAVLINK_MSG_ID_ATTITUDE, MSG_ATTITUDE},
    {MAVLINK_MSG_ID_ATTITUDE_QUATERNION, MSG_ATTITUDE_QUATERNION},
    {MAVLINK_MSG_ID_GLOBAL_POSITION_INT, MSG_LOCATION},
    {MAVLINK_MSG_ID_HOME_POSITION, MSG_HOME},
    {MAVLINK_MSG_ID_GPS_GLOBAL_ORIGIN, MSG_ORIGIN},
    {MAVLINK_MSG_ID_SYS_STATUS, MSG_SYS_STATUS},
    {MAVLINK_MSG_ID_POWER_STATUS, MSG_POWER_STATUS},
    {MAVLINK_MSG_ID_MEMINFO, MSG_MEMINFO},
    {MAVLINK_MSG_ID_NAV_CONTROLLER_OUTPUT, MSG_NAV_CONTROLLER_OUTPUT},
    {MAVLINK_MSG_ID_MISSION_CURRENT, MSG_CURRENT_WAYPOINT},
    {MAVLINK_MSG_ID_VFR_HUD, MSG_VFR_HUD},
    {MAVLINK_MSG_ID_SERVO_OUTPUT_RAW, MSG_SERVO_OUTPUT_RAW},
    {MAVLINK_MSG_ID_RC_CHANNELS, MSG_RC_CHANNELS},
    {MAVLINK_MSG_ID_RC_CHANNELS_RAW, MSG_RC_CHANNELS_RAW},
    {MAVLINK_MSG_ID_RAW_IMU, MSG_RAW_IMU},
    {MAVLINK_MSG_ID_SCALED_IMU, MSG_SCALED_IMU},
    {MAVLINK_MSG_ID_SCALED_IMU2, MSG_SCALED_IMU2},
    {MAVLINK_MSG_ID_SCALED_IMU3, MSG_SCALED_IMU3},
    {MAVLINK_MSG_ID_SCALED_PRESSURE, MSG_SCALED_PRESSURE},
    {MAVLINK_MSG_ID_SCALED_PRESSURE2, MSG_SCALED_PRESSURE2},
    {MAVLINK_MSG_ID_SCALED_PRESSURE3, MSG_SCALED_PRESSURE3},
    {MAVLINK_MSG_ID_GPS_RAW_INT, MSG_GPS_RAW},
    {MAVLINK_MSG_ID_GPS_RTK, MSG_GPS_RTK},
    {MAVLINK_MSG_ID_GPS2_RAW, MSG_GPS2_RAW},
    {MAVLINK_MSG_ID_GPS2_RTK, MSG_GPS2_RTK},
    {MAVLINK_MSG_ID_SYSTEM_TIME, MSG_SYSTEM_TIME},
    {MAVLINK_MSG_ID_RC_CHANNELS_SCALED, MSG_RC_CHANNELS_SCALED},
    {MAVLINK_MSG_ID_PARAM_VALUE, MSG_NEXT_PARAM},
    {MAVLINK_MSG_ID_FENCE_STATUS, MSG_FENCE_STATUS},
    {MAVLINK_MSG_ID_AHRS, MSG_AHRS},
    {MAVLINK_MSG_ID_AHRS2, MSG_AHRS2},
    {MAVLINK_MSG_ID_HWSTATUS, MSG_HWSTATUS},
    {MAVLINK_MSG_ID_WIND, MSG_WIND},
    {MAVLINK_MSG_ID_RANGEFINDER, MSG_RANGEFINDER},
    {MAVLINK_MSG_ID_DISTANCE_SENSOR, MSG_DISTANCE_SENSOR},
    {MAVLINK_MSG_ID_TERRAIN_REQUEST, MSG_TERRAIN},
    {MAVLINK_MSG_ID_BATTERY2, MSG_BATTERY2},
    {MAVLINK_MSG_ID_CAMERA_FEEDBACK, MSG_CAMERA_FEEDBACK},
    {MAVLINK_MSG_ID_CAMERA_INFORMATION, MSG_CAMERA_INFORMATION},
    {MAVLINK_MSG_ID_CAMERA_SETTINGS, MSG_CAMERA_SETTINGS},
    {MAVLINK_MSG_ID_CAMERA_FOV_STATUS, MSG_CAMERA_FOV_STATUS},
    {MAVLINK_MSG_ID_CAMERA_CAPTURE_STATUS, MSG_CAMERA_CAPTURE_STATUS},
    {MAVLINK_MSG_ID_OPTICAL_FLOW, MSG_OPTICAL_FLOW},
    {MAVLINK_MSG_ID_MAG_CAL_PROGRESS, MSG_MAG_CAL_PROGRESS},
    {MAVLINK_MSG_ID_MAG_CAL_REPORT, MSG_MAG_CAL_REPORT},
    {MAVLINK_MSG_ID_EKF_STATUS_REPORT, MSG_EKF_STATUS_REPORT},
    {MAVLINK_MSG_ID_LOCAL_POSITION_NED, MSG_LOCAL_POSITION},
    {MAVLINK_MSG_ID_PID_TUNING, MSG_PID_TUNING},
    {MAVLINK_MSG_ID_VIBRATION, MSG_VIBRATION},
    {MAVLINK_MSG_ID_RPM, MSG_RPM},
    {MAVLINK_MSG_ID_MISSION_ITEM_REACHED, MSG_MISSION_ITEM_REACHED},
    {MAVLINK_MSG_ID_ATTITUDE_TARGET, MSG_ATTITUDE_TARGET},
    {MAVLINK_MSG_ID_POSITION_TARGET_GLOBAL_INT, MSG_POSITION_TARGET_GLOBAL_INT},
    {MAVLINK_MSG_ID_POSITION_TARGET_LOCAL_NED, MSG_POSITION_TARGET_LOCAL_NED},
    {MAVLINK_MSG_ID_ESC_TELEMETRY_1_TO_4, MSG_ESC_TELEMETRY},
    {MAVLINK_MSG_ID_BATTERY_STATUS, MSG_BATTERY_STATUS},
    {MAVLINK_MSG_ID_AOA_SSA, MSG_AOA_SSA},
    {MAVLINK_MSG_ID_EXTENDED_SYS_STATE, MSG_EXTENDED_SYS_STATE},
    {MAVLINK_MSG_ID_AUTOPILOT_VERSION, MSG_AUTOPILOT_VERSION},
};

// The send step of a message at most `interval` late keeps its grid; a later one restarts it.
uint16_t next_last_sent(uint16_t last_sent, uint16_t interval, uint16_t now16)
{
    // With an interval of 100 and a last send at 1000, a send at 1130 returns 1100, so the next is
    // due at 1200 and the rate does not drift. A send at 1250 returns 1250, which drops the missed
    // slots instead of sending a burst. The 16-bit cast keeps the elapsed time right when the
    // clock wraps. Above 32767 ms the doubled interval exceeds what 16 bits can show, so the grid
    // is always kept.
    if (uint32_t(uint16_t(now16 - last_sent)) > 2u * interval) {
        return now16;
    }
    return uint16_t(last_sent + interval);
}

} // namespace

// Defaults are in messages per second: 1 gives a 1000 ms interval, and the 10 of PARAMS gives 100
// ms.
const ZV_Param::GroupInfo GCS_MAVLINK_Parameters::var_info[] = {
    SR_PARAM("RAW_SENS", 0, 1),
    SR_PARAM("EXT_STAT", 1, 1),
    SR_PARAM("RC_CHAN", 2, 1),
    SR_PARAM("RAW_CTRL", 3, 1),
    SR_PARAM("POSITION", 4, 1),
    SR_PARAM("EXTRA1", 5, 1),
    SR_PARAM("EXTRA2", 6, 1),
    SR_PARAM("EXTRA3", 7, 1),
    SR_PARAM("PARAMS", 8, 10),
    ZV_GROUPEND,
};

#undef SR_PARAM

// Searched by stream_id, so the order of entries does not have to follow the enumerator. EXTRA2
// has no messages: its count of 0 keeps the loops away from the null pointer, and its rate can be
// stored without scheduling anything.
const GCS_MAVLINK::stream_entries GCS_MAVLINK::all_stream_entries[] = {
    MAV_STREAM_ENTRY(STREAM_RAW_SENSORS),
    MAV_STREAM_ENTRY(STREAM_EXTENDED_STATUS),
    MAV_STREAM_ENTRY(STREAM_POSITION),
    MAV_STREAM_ENTRY(STREAM_RAW_CONTROLLER),
    MAV_STREAM_ENTRY(STREAM_RC_CHANNELS),
    MAV_STREAM_ENTRY(STREAM_EXTRA1),
    MAV_STREAM_ENTRY(STREAM_EXTRA3),
    MAV_STREAM_ENTRY(STREAM_PARAMS),
    {GCS_MAVLINK::STREAM_EXTRA2, nullptr, 0},
};

const uint8_t GCS_MAVLINK::num_stream_entries = sizeof(all_stream_entries) / sizeof(all_stream_entries[0]);

#undef MAV_STREAM_ENTRY

// A linear search in which MSG_LAST means there is no match. Callers must test for it before using
// the result as a message number.
zv_message GCS_MAVLINK::mavlink_id_to_zv_message_id(uint32_t mavlink_id)
{
    for (const MavlinkToZv &pair : mavlink_to_zv) {
        if (pair.mavlink_id == mavlink_id) {
            return pair.zv_id;
        }
    }
    return MSG_LAST;
}

// Only marks the message as pending; update_send() transmits it later, when there is time and
// space. Asking twice before it goes out still yields one message, as the request is a single bit.
void GCS_MAVLINK::send_message(zv_message id)
{
    // The number is a bit index, so one past the end must not reach the bitmask.
    if (id >= MSG_LAST) {
        INTERNAL_ERROR(ZV_InternalError::error_t::bitmask_range);
        return;
    }
    if (id == MSG_HEARTBEAT) {
        // A heartbeat requested here also serves as a tick for saving the signing timestamp, which
        // limits its own writes, and refreshes this link's streaming bit. The periodic heartbeat
        // in update_send() does not pass through this method.
        save_signing_timestamp(false);
        if (is_streaming()) {
            chan_is_streaming |= uint8_t(1U << chan);
        } else {
            chan_is_streaming &= uint8_t(~(1U << chan));
        }
    }
    pending_message.set(id);
}

/*
 * Intervals.
 */

uint16_t GCS_MAVLINK::get_interval_for_stream(streams s) const
{
    // Turns a rate in hertz into milliseconds: 3 gives 333 and 2000 gives 1. Zero means off and
    // comes back as 0, while a negative rate gives the slowest interval, not off.
    const int16_t rate = streamRates.streamRates[s].get();
    if (rate == 0) {
        return 0;
    }
    if (rate < 0) {
        return MAX_INTERVAL_MS;
    }
    // Rates above 1 kHz still ask for the fastest interval rather than for none.
    const uint32_t ret = rate > 1000 ? 1 : 1000u / uint32_t(rate);
    return uint16_t(ret > MAX_INTERVAL_MS ? MAX_INTERVAL_MS : ret);
}

// The interval a message has when nobody asked for a special one: a second for the heartbeat,
// otherwise that of the stream listing it. False means no stream lists it and interval is left
// unset; true with 0 means its stream is switched off.
bool GCS_MAVLINK::get_default_interval_for_zv_message(zv_message id, uint16_t &interval) const
{
    if (id == MSG_HEARTBEAT) {
        interval = 1000;
        return true;
    }
    for (uint8_t i = 0; i < num_stream_entries; i++) {
        const stream_entries &entries = all_stream_entries[i];
        for (uint8_t j = 0; j < entries.num_zv_message_ids; j++) {
            if (entries.zv_message_ids[j] == id) {
                interval = get_interval_for_stream(entries.stream_id);
                return true;
            }
        }
    }
    return false;
}

// Pushes the stream's current rate onto its messages. This overwrites an interval set for one of
// them individually.
void GCS_MAVLINK::initialise_message_intervals_for_stream(streams id)
{
    for (uint8_t i = 0; i < num_stream_entries; i++) {
        const stream_entries &entries = all_stream_entries[i];
        if (entries.stream_id != id) {
            continue;
        }
        const uint16_t interval_ms = get_interval_for_stream(id);
        for (uint8_t j = 0; j < entries.num_zv_message_ids; j++) {
            set_zv_message_interval(entries.zv_message_ids[j], interval_ms);
        }
        break;
    }
}

void GCS_MAVLINK::initialise_message_intervals_from_streamrates()
{
    for (uint8_t i = 0; i < num_stream_entries; i++) {
        initialise_message_intervals_for_stream(all_stream_entries[i].stream_id);
    }
    // The heartbeat is in no stream table, so it needs its own interval here.
    set_zv_message_interval(MSG_HEARTBEAT, 1000);
}

// Looks at the individually timed messages first, then the buckets. For a bucketed message the
// answer is the bucket's interval, which can differ from the one requested when no bucket was
// free. False means the message is not scheduled.
bool GCS_MAVLINK::get_zv_message_interval(zv_message id, uint16_t &interval_ms) const
{
    for (const deferred_message_t &d : deferred_message) {
        if (d.id == id) {
            interval_ms = d.interval_ms;
            return true;
        }
    }
    for (const deferred_message_bucket_t &b : deferred_message_bucket) {
        if (b.zv_message_ids.get(id)) {
            interval_ms = b.interval_ms;
            return true;
        }
    }
    return false;
}

// Takes a message out of its bucket and keeps the sending state in step with it. The caller must
// pass a valid bucket index.
void GCS_MAVLINK::remove_message_from_bucket(int8_t bucket, zv_message id)
{
    deferred_message_bucket_t &b = deferred_message_bucket[bucket];
    b.zv_message_ids.clear(id);
    // bucket_message_ids_to_send is a separate copy of the ids left in this round; without this
    // the removed message would still go out once.
    if (bucket == sending_bucket_id) {
        bucket_message_ids_to_send.clear(id);
    }
    if (b.zv_message_ids.empty()) {
        // An interval of 0 marks the bucket as free for another interval.
        b.interval_ms = 0;
        if (bucket == sending_bucket_id) {
            // The bucket being sent no longer exists, so another must be picked at once.
            find_next_bucket_to_send(ZV_HAL::millis16());
        }
    }
}

// Schedules a message at an interval, with 0 switching it off. Messages with a slot of their own
// just get the new value; the others share a limited number of buckets, each holding messages of
// one interval. The order of choice is a bucket with exactly this interval, then a free one, then
// the closest. False means a bad message number or no usable bucket.
bool GCS_MAVLINK::set_zv_message_interval(zv_message id, uint16_t interval_ms)
{
    if (id >= MSG_LAST) {
        return false;
    }
    // Parameter sending cannot be switched off or slowed beyond a second, or a download would
    // stall: 0 becomes 100 ms and 5000 becomes 1000 ms.
    if (id == MSG_NEXT_PARAM) {
        if (interval_ms == 0) {
            interval_ms = 100;
        } else if (interval_ms > 1000) {
            interval_ms = 1000;
        }
    }
    // Nothing goes out faster than the main loop runs the send step.
    const uint32_t loop_us = gcs().loop_period_us();
    // The floor is 1.25 loop periods. With a 20000 us loop a request for 10 ms gives 8000, below
    // 20000, so it becomes 25 ms.
    if (interval_ms != 0 && uint32_t(interval_ms) * 800u < loop_us) {
        interval_ms = uint16_t(loop_us / 800u);
    }

    const uint16_t now16 = ZV_HAL::millis16();
    for (deferred_message_t &d : deferred_message) {
        if (d.id == id) {
            d.interval_ms = interval_ms;
            // The new interval counts from now, not from the last transmission.
            d.last_sent_ms = now16;
            // The cached choice of next message was made with the old interval, so it has to be
            // worked out again.
            next_deferred_message_to_send_cache = UINT8_MAX;
            return true;
        }
    }

    // One pass gathers all that is needed to decide: where the message is now, the first free
    // bucket and the used bucket with the nearest interval.
    int8_t old_bucket = -1;
    int8_t closest_bucket = -1;
    int8_t free_bucket = -1;
    uint16_t closest_delta = UINT16_MAX;
    for (uint8_t i = 0; i < num_deferred_message_buckets; i++) {
        const deferred_message_bucket_t &b = deferred_message_bucket[i];
        if (b.zv_message_ids.get(id)) {
            old_bucket = int8_t(i);
        }
        if (b.interval_ms == 0) {
            if (free_bucket == -1) {
                free_bucket = int8_t(i);
            }
            // A free bucket's interval of 0 is no rate, so it must not compete as the closest.
            continue;
        }
        const uint16_t delta = uint16_t(abs(int32_t(b.interval_ms) - int32_t(interval_ms)));
        if (delta < closest_delta) {
            closest_delta = delta;
            closest_bucket = int8_t(i);
        }
    }

    // Handled before any bucket is picked, since an interval of 0 in a bucket would mark it as
    // free. A message that was not scheduled counts as success.
    if (interval_ms == 0) {
        if (old_bucket != -1) {
            remove_message_from_bucket(old_bucket, id);
        }
        return true;
    }
    if (old_bucket != -1) {
        // Already in the right bucket: leaving it alone keeps its place in the current round.
        if (deferred_message_bucket[old_bucket].interval_ms == interval_ms) {
            return true;
        }
        remove_message_from_bucket(old_bucket, id);
        // Taking the message out may have emptied its bucket, which can then be reused when no
        // other was free.
        if (free_bucket == -1 && deferred_message_bucket[old_bucket].interval_ms == 0) {
            free_bucket = old_bucket;
        }
    }

    int8_t target = -1;
    if (closest_bucket != -1 && deferred_message_bucket[closest_bucket].interval_ms == interval_ms) {
        // Joining a bucket leaves its last_sent_ms alone, so the messages already in it keep their
        // rhythm.
        target = closest_bucket;
    } else if (free_bucket != -1) {
        target = free_bucket;
        deferred_message_bucket[target].interval_ms = interval_ms;
        deferred_message_bucket[target].last_sent_ms = now16;
    } else if (closest_bucket != -1 && deferred_message_bucket[closest_bucket].interval_ms != 0) {
        // All buckets are taken, so the message runs at the nearest existing interval: with
        // buckets of 100 and 1000 ms, a request for 300 ms gets 100 ms. The test for 0 rules out a
        // bucket emptied above.
        target = closest_bucket;
    } else {
        return false;
    }
    deferred_message_bucket[target].zv_message_ids.set(id);
    // With nothing scheduled before, no round is under way and the send step would find no bucket,
    // so this one is started here.
    if (sending_bucket_id == no_bucket_to_send) {
        sending_bucket_id = uint8_t(target);
        bucket_message_ids_to_send = deferred_message_bucket[target].zv_message_ids;
    }
    return true;
}

// For intervals already in milliseconds. An id with no mapping is reported as a text and refused.
bool GCS_MAVLINK::set_mavlink_message_id_interval(uint32_t mavlink_id, uint16_t interval_ms)
{
    const zv_message id = mavlink_id_to_zv_message_id(mavlink_id);
    if (id == MSG_LAST) {
        gcs().send_text(MAV_SEVERITY_INFO, "No zv_message for mavlink id (%u)", unsigned(mavlink_id));
        return false;
    }
    return set_zv_message_interval(id, interval_ms);
}

// The MAVLink form of the request, in microseconds. An unknown id is denied, while a known message
// that could not be scheduled reports failure.
MAV_RESULT GCS_MAVLINK::set_message_interval(uint32_t msg_id, int32_t interval_us)
{
    const zv_message id = mavlink_id_to_zv_message_id(msg_id);
    if (id == MSG_LAST) {
        gcs().send_text(MAV_SEVERITY_INFO, "No zv_message for mavlink id (%u)", unsigned(msg_id));
        return MAV_RESULT_DENIED;
    }
    uint16_t interval_ms;
    // Zero asks for the default interval. A message that belongs to no stream has none, so it is
    // switched off.
    if (interval_us == 0) {
        if (!get_default_interval_for_zv_message(id, interval_ms)) {
            interval_ms = 0;
        }
    } else if (interval_us == -1) {
        interval_ms = 0;
    } else if (interval_us < 1000) {
        interval_ms = 1;
    } else if (interval_us > 60000000) {
        interval_ms = MAX_INTERVAL_MS;
    } else {
        // Rounds down to whole milliseconds: 33333 us becomes 33 ms. The branches above keep the
        // value within 1 to 60000, so it fits in 16 bits.
        interval_ms = uint16_t(interval_us / 1000);
    }
    return set_zv_message_interval(id, interval_ms) ? MAV_RESULT_ACCEPTED : MAV_RESULT_FAILED;
}

// Sets the rate of one stream or of nearly all of them. A start_stop other than 0 or 1 and an
// unknown stream id are ignored without a reply.
void GCS_MAVLINK::handle_request_data_stream(const mavlink_message_t &msg)
{
    mavlink_request_data_stream_t packet;
    mavlink_msg_request_data_stream_decode(&msg, &packet);

    int16_t freq;
    if (packet.start_stop == 0) {
        freq = 0;
    } else if (packet.start_stop == 1) {
        // Rates are stored as signed 16-bit values. Without the limit a request for 40000 would
        // turn negative and select the slowest interval.
        freq = int16_t(packet.req_message_rate > INT16_MAX ? INT16_MAX : packet.req_message_rate);
    } else {
        return;
    }

    int8_t stream_id;
    switch (packet.req_stream_id) {
    case MAV_DATA_STREAM_ALL:
        stream_id = -1;
        break;
    case MAV_DATA_STREAM_RAW_SENSORS:
        stream_id = STREAM_RAW_SENSORS;
        break;
    case MAV_DATA_STREAM_EXTENDED_STATUS:
        stream_id = STREAM_EXTENDED_STATUS;
        break;
    case MAV_DATA_STREAM_RC_CHANNELS:
        stream_id = STREAM_RC_CHANNELS;
        break;
    case MAV_DATA_STREAM_RAW_CONTROLLER:
        stream_id = STREAM_RAW_CONTROLLER;
        break;
    case MAV_DATA_STREAM_POSITION:
        stream_id = STREAM_POSITION;
        break;
    case MAV_DATA_STREAM_EXTRA1:
        stream_id = STREAM_EXTRA1;
        break;
    case MAV_DATA_STREAM_EXTRA2:
        stream_id = STREAM_EXTRA2;
        break;
    case MAV_DATA_STREAM_EXTRA3:
        stream_id = STREAM_EXTRA3;
        break;
    default:
        return;
    }

    const auto set_rate = [this, freq](uint8_t s) {
        ZV_Int16 &rate = streamRates.streamRates[s];
        // Saving only on a change spares the storage when a ground station repeats the same
        // request.
        if (persist_streamrates()) {
            rate.set_and_save_ifchanged(freq);
        } else {
            rate.set(freq);
        }
        // A changed rate has no effect on the schedule until it is pushed to the stream's
        // messages.
        initialise_message_intervals_for_stream(streams(s));
    };
    if (stream_id == -1) {
        for (uint8_t s = 0; s < NUM_STREAMS; s++) {
            // A request for all streams leaves the parameter pace alone; it must be named by a
            // request of its own, which the switch above does not offer.
            if (s != STREAM_PARAMS) {
                set_rate(s);
            }
        }
    } else {
        set_rate(uint8_t(stream_id));
    }
}

/*
 * The send step.
 */

uint16_t GCS_MAVLINK::get_reschedule_interval_ms(const deferred_message_bucket_t &bucket) const
{
    // Widened to 32 bits for the factors: 60000 ms with all three slowdowns is 3840000, which is
    // cut back to the maximum at the end. A 250 ms bucket runs at 1000 ms during a parameter
    // download and at 4000 ms if mission items are being requested too.
    uint32_t interval_ms = bucket.interval_ms;
    // A parameter download, a mission upload and a file transfer each get most of the link.
    if (_queued_parameter != nullptr) {
        interval_ms *= PARAM_DOWNLOAD_SLOWDOWN;
    }
    if (requesting_mission_items()) {
        interval_ms *= PARAM_DOWNLOAD_SLOWDOWN;
    }
    const uint32_t ftp_reply_ms = ftp_last_reply_ms();
    if (ftp_reply_ms != 0 && ZV_HAL::millis() - ftp_reply_ms < FTP_STREAM_SLOWDOWN_MS) {
        interval_ms *= PARAM_DOWNLOAD_SLOWDOWN;
    }
    return uint16_t(interval_ms > MAX_INTERVAL_MS ? MAX_INTERVAL_MS : interval_ms);
}

// Picks the non-empty bucket that is due soonest and copies its ids as the round to send. On a tie
// the lowest index wins. The bucket may still be in the future, so update_send() checks the time
// again.
void GCS_MAVLINK::find_next_bucket_to_send(uint16_t now16_ms)
{
    uint16_t ms_before_send_next = UINT16_MAX;
    sending_bucket_id = no_bucket_to_send;
    for (uint8_t i = 0; i < num_deferred_message_buckets; i++) {
        const deferred_message_bucket_t &b = deferred_message_bucket[i];
        if (b.zv_message_ids.empty()) {
            continue;
        }
        const uint16_t interval = get_reschedule_interval_ms(b);
        const uint16_t elapsed = uint16_t(now16_ms - b.last_sent_ms);
        // An overdue bucket counts as 0 ms away; subtracting without this test would wrap to a
        // large number and put it last.
        const uint16_t ms_before_send_this = interval < elapsed ? 0 : uint16_t(interval - elapsed);
        if (ms_before_send_this < ms_before_send_next) {
            ms_before_send_next = ms_before_send_this;
            sending_bucket_id = i;
        }
    }
    if (sending_bucket_id != no_bucket_to_send) {
        bucket_message_ids_to_send = deferred_message_bucket[sending_bucket_id].zv_message_ids;
    } else {
        // No bucket holds a message, so no leftover ids may stay behind from the last round.
        bucket_message_ids_to_send.clearall();
    }
}

// Index of the individually timed message that is due now, or -1. The soonest one is cached so
// that the search is not repeated on each call, which is why code that changes an interval or a
// send time has to reset the cache to UINT8_MAX.
int8_t GCS_MAVLINK::deferred_message_to_send_index(uint16_t now16_ms)
{
    if (next_deferred_message_to_send_cache == UINT8_MAX) {
        uint16_t ms_before_next = UINT16_MAX;
        for (uint8_t i = 0; i < num_deferred_messages; i++) {
            const deferred_message_t &d = deferred_message[i];
            // An interval of 0 means switched off, not always due.
            if (d.interval_ms == 0) {
                continue;
            }
            const uint16_t elapsed = uint16_t(now16_ms - d.last_sent_ms);
            const uint16_t ms_before = elapsed >= d.interval_ms ? 0 : uint16_t(d.interval_ms - elapsed);
            if (ms_before < ms_before_next) {
                ms_before_next = ms_before;
                next_deferred_message_to_send_cache = i;
            }
        }
    }
    // Every individually timed message is switched off.
    if (next_deferred_message_to_send_cache == UINT8_MAX) {
        return -1;
    }
    const deferred_message_t &d = deferred_message[next_deferred_message_to_send_cache];
    // The cache names the next message, not one that is ready, so its time is checked on each
    // call.
    if (uint16_t(now16_ms - d.last_sent_ms) < d.interval_ms) {
        return -1;
    }
    return int8_t(next_deferred_message_to_send_cache);
}

// True means the message is dealt with and may be ticked off; false asks the caller to keep it and
// try again later.
bool GCS_MAVLINK::do_try_send_message(zv_message id)
{
    // Other messages are reported as sent without being sent, so they do not queue up or block the
    // three that are let through.
    if (hal.scheduler->in_delay_callback() && id != MSG_HEARTBEAT && id != MSG_NEXT_PARAM &&
        id != MSG_AUTOPILOT_VERSION) {
        // Set-up sends only what keeps a ground station connected.
        return true;
    }
    if (telemetry_delayed()) {
        return false;
    }
    // Held across the space check and the write, so another sender taking the same lock cannot use
    // up the space in between.
    WITH_SEMAPHORE(comm_chan_lock(chan));
    return try_send_message(id);
}

// One send step for this link. Individually timed messages go first, then those asked for through
// send_message(), then the current bucket. A message that cannot be sent ends the step and stays
// marked, so it is tried again next time and nothing of lower priority overtakes it.
void GCS_MAVLINK::update_send()
{
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.log_send != nullptr && !hal.scheduler->in_delay_callback()) {
        hooks.log_send();
    }
    // Done on the first send step, and once only, since a later run would overwrite intervals set
    // by request.
    if (!deferred_messages_initialised) {
        initialise_message_intervals_from_streamrates();
        deferred_messages_initialised = true;
    }
    GCS_MAVLINK_InProgress::check_tasks();

    const uint32_t start_ms = ZV_HAL::millis();
    // Taken once, so all decisions of this step use the same time, while the loop condition reads
    // the running clock.
    const uint16_t now16_ms = ZV_HAL::millis16();
    while (ZV_HAL::millis() - start_ms <= SEND_STEP_MAX_MS && !gcs().out_of_time()) {
        const int8_t next = deferred_message_to_send_index(now16_ms);
        if (next != -1) {
            deferred_message_t &d = deferred_message[next];
            if (!do_try_send_message(d.id)) {
                break;
            }
            d.last_sent_ms = next_last_sent(d.last_sent_ms, d.interval_ms, now16_ms);
            // This message's send time has moved, so another one may now be next. The loop then
            // starts again from the highest priority.
            next_deferred_message_to_send_cache = UINT8_MAX;
            continue;
        }

        const int16_t pending = pending_message.first_set();
        if (pending != -1) {
            if (!do_try_send_message(zv_message(pending))) {
                break;
            }
            // Cleared only after a successful send. The lowest number goes first, whatever the
            // order of the requests.
            pending_message.clear(uint16_t(pending));
            continue;
        }

        if (sending_bucket_id == no_bucket_to_send) {
            break;
        }
        deferred_message_bucket_t &bucket = deferred_message_bucket[sending_bucket_id];
        const uint16_t interval = get_reschedule_interval_ms(bucket);
        // This bucket was chosen as the soonest due, so if its time has not come the step has
        // nothing more to do.
        if (uint16_t(now16_ms - bucket.last_sent_ms) < interval) {
            break;
        }
        const int16_t id = bucket_message_ids_to_send.first_set();
        // Empty while a bucket is selected happens when remove_message_from_bucket() took out the
        // last unsent id and the bucket still holds others. The choice is then made afresh.
        if (id == -1) {
            find_next_bucket_to_send(now16_ms);
            break;
        }
        if (!do_try_send_message(zv_message(id))) {
            break;
        }
        bucket_message_ids_to_send.clear(uint16_t(id));
        // The bucket's time moves on only when its whole round is out. A round cut short by lack
        // of space resumes with the remaining ids in the next step.
        if (bucket_message_ids_to_send.empty()) {
            bucket.last_sent_ms = next_last_sent(bucket.last_sent_ms, interval, now16_ms);
            find_next_bucket_to_send(now16_ms);
        }
    }

    const uint8_t seq = mavlink_get_channel_status(chan)->current_tx_seq;
    // Counts packets by how far the channel's sequence number moved, which includes those sent
    // outside this method. The 8-bit difference survives the wrap: from 250 to 4 is 10. More than
    // 255 packets between two steps would be undercounted.
    _packets_sent = uint16_t(_packets_sent + uint8_t(seq - _last_tx_seq));
    _last_tx_seq = seq;
}

/*
 * Message senders.
 */

// The first 8 characters of a revision text; null leaves zeros.
void GCS_MAVLINK::copy_revision(uint8_t out[8], const char *revision)
{
    for (uint8_t i = 0; revision != nullptr && i < 8 && revision[i] != '\0'; i++) {
        out[i] = uint8_t(revision[i]);
    }
}

// Returns true so that the message is ticked off. Returning false would block the send step with a
// message that can never go out.
bool GCS_MAVLINK::send_unknown_message(zv_message id)
{
    // The zv_message number: MAVLink has no id for most of these.
    gcs().send_text(MAV_SEVERITY_DEBUG, "Sending unknown message (%u)", unsigned(id));
    return true;
}

// Leaves the enclosing function with false, so it belongs before anything in a case that must not
// happen twice on a retry.
#define CHECK_PAYLOAD_SIZE(n)         \
    do {                              \
        if (!check_payload_size(n)) { \
            return false;             \
        }                             \
    } while (false)

// Sends one message now. False is for lack of space and makes the caller retry; a message whose
// source is absent still returns true, or it would hold up everything behind it. Each size covers
// the payload with the extension fields that are filled in. The caller holds the channel lock.
bool GCS_MAVLINK::try_send_message(zv_message id)
{
    switch (id) {
    case MSG_HEARTBEAT:
        CHECK_PAYLOAD_SIZE(9);
        _last_heartbeat_time_ms = ZV_HAL::millis();
        send_heartbeat();
        return true;
    case MSG_ATTITUDE:
        CHECK_PAYLOAD_SIZE(28);
        send_attitude();
        return true;
    case MSG_ATTITUDE_QUATERNION:
        CHECK_PAYLOAD_SIZE(48);
        send_attitude_quaternion();
        return true;
    case MSG_LOCATION:
        CHECK_PAYLOAD_SIZE(28);
        send_global_position_int();
        return true;
    case MSG_SYS_STATUS:
        CHECK_PAYLOAD_SIZE(31);
        send_sys_status();
        return true;
    case MSG_POWER_STATUS:
        CHECK_PAYLOAD_SIZE(6);
        send_power_status();
        return true;
    case MSG_MEMINFO:
        CHECK_PAYLOAD_SIZE(8);
        send_meminfo();
        return true;
    case MSG_NAV_CONTROLLER_OUTPUT:
        CHECK_PAYLOAD_SIZE(26);
        send_nav_controller_output();
        return true;
    case MSG_SYSTEM_TIME:
        CHECK_PAYLOAD_SIZE(12);
        send_system_time();
        return true;
    case MSG_NEXT_PARAM:
        CHECK_PAYLOAD_SIZE(25);
        queued_param_send();
        return true;
    case MSG_HWSTATUS:
        CHECK_PAYLOAD_SIZE(3);
        send_hwstatus();
        return true;
    case MSG_RANGEFINDER:
        CHECK_PAYLOAD_SIZE(8);
        send_rangefinder();
        return true;
    case MSG_SCALED_PRESSURE3:
        CHECK_PAYLOAD_SIZE(16);
        send_scaled_pressure3();
        return true;
    case MSG_PID_TUNING:
        CHECK_PAYLOAD_SIZE(33);
        send_pid_tuning();
        return true;
    case MSG_MISSION_ITEM_REACHED:
        CHECK_PAYLOAD_SIZE(2);
        send_mission_item_reached_message();
        return true;
    case MSG_POSITION_TARGET_GLOBAL_INT:
        CHECK_PAYLOAD_SIZE(51);
        send_position_target_global_int();
        return true;
    case MSG_POSITION_TARGET_LOCAL_NED:
        CHECK_PAYLOAD_SIZE(51);
        send_position_target_local_ned();
        return true;
    case MSG_ATTITUDE_TARGET:
        CHECK_PAYLOAD_SIZE(37);
        send_attitude_target();
        return true;
    // No size check here, because the sender makes its own once it has found a battery to report.
    case MSG_BATTERY_STATUS:
        send_battery_status();
        return true;
    case MSG_BATTERY2:
        CHECK_PAYLOAD_SIZE(4);
        send_battery2();
        return true;
    case MSG_ESC_TELEMETRY:
        send_esc_telemetry();
        return true;
    case MSG_EXTENDED_SYS_STATE:
        CHECK_PAYLOAD_SIZE(2);
        send_extended_sys_state();
        return true;
    case MSG_AUTOPILOT_VERSION:
        CHECK_PAYLOAD_SIZE(78);
        send_autopilot_version();
        return true;
    case MSG_CURRENT_WAYPOINT: {
        const ZV_Mission *mission = ZV::mission();
        // Without a mission nothing is sent and the message is ticked off.
        if (mission != nullptr) {
            CHECK_PAYLOAD_SIZE(6);
            send_mission_current(*mission, mission->get_current_nav_index());
        }
        return true;
    }
    case MSG_TERRAIN: {
        ZV_Terrain *terrain = ZV::terrain();
        if (terrain == nullptr) {
            return send_unknown_message(id);
        }
        CHECK_PAYLOAD_SIZE(18);
        terrain->send_request(*this);
        return true;
    }
    case MSG_NEXT_MISSION_REQUEST_WAYPOINTS:
        CHECK_PAYLOAD_SIZE(5);
        gcs().try_send_queued_message_for_type(MAV_MISSION_TYPE_MISSION);
        return true;
    case MSG_NEXT_MISSION_REQUEST_RALLY:
        CHECK_PAYLOAD_SIZE(5);
        gcs().try_send_queued_message_for_type(MAV_MISSION_TYPE_RALLY);
        return true;
    case MSG_NEXT_MISSION_REQUEST_FENCE:
        CHECK_PAYLOAD_SIZE(5);
        gcs().try_send_queued_message_for_type(MAV_MISSION_TYPE_FENCE);
        return true;

    case MSG_VFR_HUD:
        CHECK_PAYLOAD_SIZE(20);
        send_vfr_hud();
        return true;
    case MSG_SERVO_OUTPUT_RAW:
        CHECK_PAYLOAD_SIZE(37);
        send_servo_output_raw();
        return true;
    case MSG_RC_CHANNELS:
        CHECK_PAYLOAD_SIZE(42);
        send_rc_channels();
        return true;
    case MSG_RC_CHANNELS_RAW:
        CHECK_PAYLOAD_SIZE(22);
        send_rc_channels_raw();
        return true;
    case MSG_RAW_IMU:
        CHECK_PAYLOAD_SIZE(29);
        send_raw_imu();
        return true;
    case MSG_SCALED_IMU:
    case MSG_SCALED_IMU2:
    case MSG_SCALED_IMU3:
        CHECK_PAYLOAD_SIZE(24);
        // The instance is the distance from the first enumerator, so the three IMU messages must
        // stay consecutive: MSG_SCALED_IMU2 gives 1.
        send_scaled_imu(uint8_t(id - MSG_SCALED_IMU));
        return true;
    case MSG_SCALED_PRESSURE:
    case MSG_SCALED_PRESSURE2:
        CHECK_PAYLOAD_SIZE(16);
        // Relies on MSG_SCALED_PRESSURE2 directly following MSG_SCALED_PRESSURE. The third sensor
        // has its own sender.
        send_scaled_pressure(uint8_t(id - MSG_SCALED_PRESSURE));
        return true;
    case MSG_GPS_RAW:
        CHECK_PAYLOAD_SIZE(52);
        send_gps_message(id);
        return true;
    case MSG_GPS2_RAW:
        CHECK_PAYLOAD_SIZE(57);
        send_gps_message(id);
        return true;
    case MSG_GPS_RTK:
    case MSG_GPS2_RTK:
        CHECK_PAYLOAD_SIZE(35);
        send_gps_message(id);
        return true;
    case MSG_AHRS:
        CHECK_PAYLOAD_SIZE(28);
        send_ahrs();
        return true;
    case MSG_AHRS2:
        CHECK_PAYLOAD_SIZE(24);
        send_ahrs2();
        return true;
    case MSG_LOCAL_POSITION:
        CHECK_PAYLOAD_SIZE(28);
        send_local_position();
        return true;
    case MSG_VIBRATION:
        CHECK_PAYLOAD_SIZE(32);
        send_vibration();
        return true;
    case MSG_ORIGIN:
        CHECK_PAYLOAD_SIZE(20);
        send_gps_global_origin();
        return true;
    case MSG_HOME:
        CHECK_PAYLOAD_SIZE(60);
        send_home_position();
        return true;
    case MSG_MAG_CAL_PROGRESS:
        // The calibration senders decide themselves whether they are finished, so their result is
        // passed on.
        return send_mag_cal_progress();
    case MSG_MAG_CAL_REPORT:
        return send_mag_cal_report();
    case MSG_EKF_STATUS_REPORT:
        CHECK_PAYLOAD_SIZE(26);
        send_ekf_status_report();
        return true;

    // Their sources are not built: nothing to send, and the message counts as sent.
    case MSG_FENCE_STATUS:
    case MSG_DISTANCE_SENSOR:
    case MSG_CAMERA_FEEDBACK:
    case MSG_CAMERA_INFORMATION:
    case MSG_CAMERA_SETTINGS:
    case MSG_CAMERA_CAPTURE_STATUS:
    case MSG_OPTICAL_FLOW:
    case MSG_RPM:
        return true;

    // Reached by messages that can be requested but have no sender here, such as MSG_WIND.
    default:
        return send_unknown_message(id);
    }
}

#undef CHECK_PAYLOAD_SIZE

void GCS_MAVLINK::send_heartbeat() const
{
    uint8_t system_status = uint8_t(vehicle_system_status());
    // Internal errors raise the reported state to critical. A state already at or above critical
    // is kept, so an emergency is not toned down.
    if (system_status < MAV_STATE_CRITICAL && ZV::internalerror().errors() != 0) {
        system_status = MAV_STATE_CRITICAL;
    }
    mavlink_msg_heartbeat_send(chan, uint8_t(gcs().frame_type()), MAV_AUTOPILOT_VENDOR_SET, base_mode(),
                               gcs().custom_mode(), system_status, MAVLINK_VERSION);
}

void GCS_MAVLINK::send_sys_status()
{
    // Nothing goes out before the vehicle is set up, yet the message counts as sent and comes
    // round again at its next interval.
    if (!gcs().vehicle_initialised()) {
        return;
    }
    uint32_t present;
    uint32_t enabled;
    uint32_t health;
    gcs().get_sensor_status_flags(present, enabled, health);
    const GCS_Hooks &hooks = gcs().hooks();
    const float load = hooks.load_average != nullptr ? hooks.load_average() : 0.0f;
    const uint32_t errors = ZV::internalerror().errors();
    const uint32_t error_count = ZV::internalerror().count();
    uint16_t voltage_mv = 0;
    // Minus 1 is MAVLink's value for a current or remaining charge that is not known, and it stays
    // if there is no battery or no reading.
    int16_t current_ca = -1;
    int8_t remaining_pct = -1;
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    if (battery != nullptr && battery->num_instances() > 0) {
        // Volts to millivolts, limited to the 16-bit field: 12.6 V gives 12600, and anything above
        // 65.535 V reads 65535.
        voltage_mv = uint16_t(constrain_float(battery->gcs_voltage(0) * 1000.0f, 0.0f, 65535.0f));
        float amps;
        if (battery->current_amps(amps, 0)) {
            current_ca = int16_t(constrain_float(amps * 100.0f, -32767.0f, 32767.0f));
        }
        uint8_t pct;
        if (battery->capacity_remaining_pct(pct, 0)) {
            remaining_pct = int8_t(pct > 100 ? 100 : pct);
        }
    }
    // The load goes out in thousandths, so 0.25 is 250. The 32 error bits are split over two
    // 16-bit counters, low half first, and the number of errors goes into the fourth, limited to
    // 65535.
    mavlink_msg_sys_status_send(chan, present, enabled, health, uint16_t(load * 1000.0f), voltage_mv, current_ca,
                                remaining_pct, 0, 0,
                                uint16_t(errors & 0xFFFF), uint16_t(errors >> 16), 0,
                                uint16_t(error_count > UINT16_MAX ? UINT16_MAX : error_count), 0, 0, 0);
}

void GCS_MAVLINK::send_power_status()
{
    if (!gcs().vehicle_initialised() || hal.analogin == nullptr) {
        return;
    }
    mavlink_msg_power_status_send(chan, uint16_t(hal.analogin->board_voltage() * 1000.0f),
                                  uint16_t(hal.analogin->servorail_voltage() * 1000.0f),
                                  hal.analogin->power_status_flags());
}

void GCS_MAVLINK::send_meminfo()
{
    const uint32_t mem = hal.util->available_memory();
    // The older 16-bit field is capped at 65535, while the 32-bit one carries the full figure.
    mavlink_msg_meminfo_send(chan, 0, uint16_t(mem > UINT16_MAX ? UINT16_MAX : mem), mem);
}

void GCS_MAVLINK::send_system_time() const
{
    uint64_t utc_usec = 0;
    const ZV_RTC *rtc = ZV_RTC::get_singleton();
    if (rtc == nullptr || !rtc->get_utc_usec(utc_usec)) {
        // An unknown UTC time is sent as 0; the time since boot is still useful.
        utc_usec = 0;
    }
    mavlink_msg_system_time_send(chan, utc_usec, ZV_HAL::millis());
}

void GCS_MAVLINK::send_hwstatus()
{
    const float volts = hal.analogin != nullptr ? hal.analogin->board_voltage() : 0.0f;
    mavlink_msg_hwstatus_send(chan, uint16_t(volts * 1000.0f), 0);
}

void GCS_MAVLINK::send_extended_sys_state() const
{
    mavlink_msg_extended_sys_state_send(chan, uint8_t(vtol_state()), uint8_t(landed_state()));
}

void GCS_MAVLINK::send_mission_item_reached_message()
{
    mavlink_msg_mission_item_reached_send(chan, mission_item_reached_index);
}

// Reports one battery per call and takes turns among the instances that have a backend, so several
// batteries share one message interval.
void GCS_MAVLINK::send_battery_status()
{
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    if (battery == nullptr) {
        return;
    }
    // Starts after the battery reported last and ends with that one itself: with 0 last and
    // instances 0 and 2 present, 2 is next and then 0 again.
    for (uint8_t n = 1; n <= ZV_BattMonitor::MAX_INSTANCES; n++) {
        const uint8_t i = uint8_t((last_battery_status_idx + n) % ZV_BattMonitor::MAX_INSTANCES);
        if (!battery->has_backend(i)) {
            continue;
        }
        // Returns before the index moves on, so the same battery is first in line next time.
        if (!check_payload_size(MAVLINK_MSG_ID_BATTERY_STATUS_LEN)) {
            return;
        }
        send_battery_status(*battery, i);
        last_battery_status_idx = i;
        return;
    }
}

void GCS_MAVLINK::send_battery_status(const ZV_BattMonitor &battery, uint8_t instance)
{
    // Zeroed first, so fields with no reading to fill them, such as time_remaining, go out as 0.
    mavlink_battery_status_t m{};
    float temperature;
    // Hundredths of a degree, with INT16_MAX meaning no reading. The upper limit is one lower so
    // that a very hot battery cannot be taken for a missing sensor.
    m.temperature = battery.get_temperature(temperature, instance)
                        ? int16_t(constrain_float(temperature * 100.0f, -32767.0f, 32766.0f))
                        : INT16_MAX;
    const float voltage = battery.gcs_voltage(instance);
    if (battery.has_cell_voltages(instance)) {
        battery_cell_voltages(battery.get_cell_voltages(instance).cells, ZV_BattMonitor::MAX_CELLS, voltage, m.voltages,
                              m.voltages_ext);
    } else {
        battery_cell_voltages(nullptr, 0, voltage, m.voltages, m.voltages_ext);
    }
    float value;
    m.current_battery = battery.current_amps(value, instance)
                            ? int16_t(constrain_float(value * 100.0f, -32767.0f, 32767.0f))
                            : int16_t(-1);
    m.current_consumed = battery.consumed_mah(value, instance) ? int32_t(value) : -1;
    // MAVLink counts energy in hectojoules, and 1 Wh is 3600 J, hence the factor of 36.
    m.energy_consumed = battery.consumed_wh(value, instance) ? int32_t(value * 36.0f) : -1;
    uint32_t seconds;
    if (battery.time_remaining(seconds, instance)) {
        m.time_remaining = int32_t(seconds > INT32_MAX ? INT32_MAX : seconds);
    }
    uint8_t pct;
    // Capped at 100 before the narrowing, so a high reading cannot turn into a negative percentage
    // such as the -1 used for unknown.
    m.battery_remaining = battery.capacity_remaining_pct(pct, instance) ? int8_t(pct > 100 ? 100 : pct) : int8_t(-1);
    m.id = instance;
    m.battery_function = MAV_BATTERY_FUNCTION_UNKNOWN;
    m.type = MAV_BATTERY_TYPE_UNKNOWN;
    m.charge_state = battery.get_mavlink_charge_state(instance);
    m.fault_bitmask = battery.get_mavlink_fault_bitmask(instance);
    mavlink_msg_battery_status_send_struct(chan, &m);
}

void GCS_MAVLINK::send_battery2()
{
    const ZV_BattMonitor *battery = ZV_BattMonitor::get_singleton();
    // This message describes the second battery, instance 1, so it needs at least two.
    if (battery == nullptr || battery->num_instances() < 2) {
        return;
    }
    float amps;
    const int16_t current =
        battery->current_amps(amps, 1) ? int16_t(constrain_float(amps * 100.0f, -32767.0f, 32767.0f)) : int16_t(-1);
    mavlink_msg_battery2_send(chan, uint16_t(constrain_float(battery->gcs_voltage(1) * 1000.0f, 0.0f, 65535.0f)),
                              current);
}

namespace {
// The four ESC_TELEMETRY messages have one layout under four names.
template <typename Msg>
Msg esc_telemetry_message(const ZV_ESC_Telem_Sink::Packet &p)
{
    // The struct is not initialised, so every field must be copied. Sizes come from the
    // destination, which requires the packet's arrays to be at least as large and have the same
    // element types.
    Msg m;
    memcpy(m.temperature, p.temperature, sizeof(m.temperature));
    memcpy(m.voltage, p.voltage, sizeof(m.voltage));
    memcpy(m.current, p.current, sizeof(m.current));
    memcpy(m.totalcurrent, p.totalcurrent, sizeof(m.totalcurrent));
    memcpy(m.rpm, p.rpm, sizeof(m.rpm));
    memcpy(m.count, p.count, sizeof(m.count));
    return m;
}

// The ESC telemetry groups onto one link.
class EscTelemLinkSink : public ZV_ESC_Telem_Sink {
public:
    explicit EscTelemLinkSink(GCS_MAVLINK &link) : _link(link) {}
    bool has_space(uint16_t payload_len) override
    {
        // Counts the framing as well as the payload, since a packet that only fits without its
        // overhead would not go out whole.
        return _link.txspace() >= unsigned(_link.packet_overhead()) + payload_len;
    }
    void out_of_space() override { gcs_out_of_space_to_send(_link.get_chan()); }
    void send(uint8_t group, const Packet &p) override
    {
        const mavlink_channel_t chan = _link.get_chan();
        // Each group covers four ESCs, so group 1 is ESC 5 to 8. The message type differs by group
        // although the layout is the same. Any group above 2 takes the last message.
        switch (group) {
        case 0: {
            const auto m = esc_telemetry_message<mavlink_esc_telemetry_1_to_4_t>(p);
            mavlink_msg_esc_telemetry_1_to_4_send_struct(chan, &m);
            break;
        }
        case 1: {
            const auto m = esc_telemetry_message<mavlink_esc_telemetry_5_to_8_t>(p);
            mavlink_msg_esc_telemetry_5_to_8_send_struct(chan, &m);
            break;
        }
        case 2: {
            const auto m = esc_telemetry_message<mavlink_esc_telemetry_9_to_12_t>(p);
            mavlink_msg_esc_telemetry_9_to_12_send_struct(chan, &m);
            break;
        }
        default: {
            const auto m = esc_telemetry_message<mavlink_esc_telemetry_13_to_16_t>(p);
            mavlink_msg_esc_telemetry_13_to_16_send_struct(chan, &m);
            break;
        }
        }
    }

private:
    // A reference, not an owner: the link must outlive the sink, which holds as the sink lives
    // only during send_esc_telemetry().
    GCS_MAVLINK &_link;
};
} // namespace

void GCS_MAVLINK::send_esc_telemetry()
{
    ZV_ESC_Telem *telem = ZV::esc_telem();
    if (telem == nullptr) {
        return;
    }
    // The telemetry object decides which groups to send and calls back into this sink for the
    // space check and the transmission.
    EscTelemLinkSink sink(*this);
    telem->send_esc_telemetry_mavlink(sink);
}

void GCS_MAVLINK::send_autopilot_version() const
{
    const ZV_FWVersion &v = ZV::fwversion();
    // One byte each, most significant first: 4.5.1 with fw_type 255 gives 0x040501FF.
    const uint32_t flight_version =
        uint32_t(v.major) << 24 | uint32_t(v.minor) << 16 | uint32_t(v.patch) << 8 | v.fw_type;
    uint8_t fw_custom[8] = {}, mw_custom[8] = {}, os_custom[8] = {};
    copy_revision(fw_custom, v.fw_hash_str);
    copy_revision(mw_custom, v.middleware_hash_str);
    copy_revision(os_custom, v.os_hash_str);
    // The chip id is shorter than the field: the rest stays zero.
    uint8_t uid2[sizeof(mavlink_autopilot_version_t::uid2)] = {};
    uint8_t id_buf[sizeof(uid2)] = {};
    uint8_t id_len = sizeof(id_buf);
    if (hal.util->get_system_id_unformatted(id_buf, id_len)) {
        // id_len starts as the buffer's size and is used here as the number of id bytes. The cap
        // keeps the copy inside uid2 in any case.
        memcpy(uid2, id_buf, id_len < sizeof(uid2) ? id_len : sizeof(uid2));
    }
    mavlink_msg_autopilot_version_send(chan, capabilities(), flight_version, 0, v.os_sw_version,
                                       uint32_t(v.board_subtype) << 16, fw_custom, mw_custom, os_custom, 0, 0, 0,
                                       uid2);
}

// Fills the cell fields of BATTERY_STATUS so that they add up to about the pack voltage, because
// receivers may sum the cells to get the total. Null cells means that just the pack voltage is
// known.
void GCS_MAVLINK::battery_cell_voltages(const uint16_t *cells, uint8_t num_cells, float pack_voltage,
                                        uint16_t voltages[10], uint16_t voltages_ext[4])
{
    // UINT16_MAX marks an unused cell, so a real voltage must stop one below it.
    constexpr uint16_t CELL_MAX = UINT16_MAX - 1;
    memset(voltages_ext, 0, 4 * sizeof(uint16_t));
    // A negative or zero pack voltage, and NaN as well, ends up as 0 instead of going through an
    // undefined conversion to unsigned.
    uint32_t pack_mv = pack_voltage > 0.0f ? uint32_t(pack_voltage * 1000.0f) : 0;
    if (cells == nullptr) {
        // A pack without cell data is spread over the cells in the largest pieces allowed.
        for (uint8_t i = 0; i < 10; i++) {
            if (pack_mv > 0) {
                // A 70 V pack is 70000 mV: the first cell takes 65534, the second 4466, and the
                // remaining eight are marked unused.
                voltages[i] = uint16_t(pack_mv < CELL_MAX ? pack_mv : CELL_MAX);
                pack_mv -= voltages[i];
            } else {
                voltages[i] = UINT16_MAX;
            }
        }
        return;
    }
    uint16_t all[12];
    const uint8_t n = num_cells < 12 ? num_cells : 12;
    uint32_t sum = 0;
    uint8_t valid = 0;
    for (uint8_t i = 0; i < 12; i++) {
        // Stops reading at num_cells, so a shorter input array is not overrun.
        all[i] = i < n ? cells[i] : UINT16_MAX;
        // Neither 0 nor UINT16_MAX is a measurement, so such cells are left out of both the sum
        // and the divisor.
        if (all[i] != 0 && all[i] != UINT16_MAX) {
            sum += all[i];
            valid++;
        }
    }
    // No valid cell means nothing to spread the surplus over.
    if (valid > 0 && pack_mv > sum) {
        // Under load the measured pack can read higher than the cells together. Four cells of 3600
        // mV make 14400; with a pack of 14800 each gains 100 and becomes 3700. Integer division
        // may leave the sum a few millivolts short. A pack reading below the sum changes nothing.
        const uint32_t extra = (pack_mv - sum) / valid;
        for (uint16_t &c : all) {
            if (c != 0 && c != UINT16_MAX) {
                const uint32_t v = uint32_t(c) + extra;
                c = uint16_t(v < CELL_MAX ? v : CELL_MAX);
            }
        }
    }
    memcpy(voltages, all, 10 * sizeof(uint16_t));
    voltages_ext[0] = all[10];
    voltages_ext[1] = all[11];
}
