/*
 * Shares one radio link among several kinds of packet and holds the short status texts meant for
 * it. init queues a banner and has the subclass register its slots. Each run_wfq_scheduler call
 * then updates the rate, queues health or variance warnings, picks the slot with the highest score
 * and hands it to process_packet. The texts wait in a ring guarded by _text_sem; slots, rates and
 * timers are not under that lock.
 */
#include "ZV_RCTelemetry.h"

#include <string.h>

#include "core/frame/ZV_FWVersion.h"
#include "core/hal/Util.h"

#include "estimation/ahrs/ZV_AHRS.h"
#include "link/gcs/GCS.h"

namespace {

constexpr uint32_t HEALTH_TEXT_INTERVAL_MS = 5000;
constexpr uint32_t VARIANCE_TEXT_INTERVAL_MS = 10000;
constexpr float VARIANCE_LIMIT = 0.8f;

// In the order they are told: only the first failing one goes out.
const struct {
    uint32_t sensor;
    const char *text;
} HEALTH_TEXTS[] = {
    {MAV_SYS_STATUS_SENSOR_GPS, "Bad GPS Health"},
    {MAV_SYS_STATUS_SENSOR_3D_GYRO, "Bad Gyro Health"},
    {MAV_SYS_STATUS_SENSOR_3D_ACCEL, "Bad Accel Health"},
    {MAV_SYS_STATUS_SENSOR_3D_MAG, "Bad Compass Health"},
    {MAV_SYS_STATUS_SENSOR_ABSOLUTE_PRESSURE, "Bad Baro Health"},
    {MAV_SYS_STATUS_SENSOR_LASER_POSITION, "Bad LiDAR Health"},
    {MAV_SYS_STATUS_SENSOR_OPTICAL_FLOW, "Bad OptFlow Health"},
    {MAV_SYS_STATUS_TERRAIN, "Bad or No Terrain Data"},
    {MAV_SYS_STATUS_GEOFENCE, "Geofence Breach"},
    {MAV_SYS_STATUS_AHRS, "Bad AHRS"},
    {MAV_SYS_STATUS_SENSOR_RC_RECEIVER, "No RC Receiver"},
    {MAV_SYS_STATUS_LOGGING, "Bad Logging"},
};

} // namespace

// When the ring is full, the oldest text is dropped for the new one. The new entry goes at head
// plus count, wrapped: head 4 and count 3 give 7 % 6 = 1.
void ZV_RCTelemetry::queue_message(MAV_SEVERITY severity, const char *text)
{
    WITH_SEMAPHORE(_text_sem);
    if (_text_count == TEXT_ENTRIES) {
        _text_head = uint8_t((_text_head + 1) % TEXT_ENTRIES);
        _text_count--;
    }
    Text &entry = _texts[(_text_head + _text_count) % TEXT_ENTRIES];
    // Zeroing all 51 bytes and copying at most 50 keeps the text terminated even where strncpy
    // cuts it and adds no terminator.
    memset(&entry, 0, sizeof(entry));
    entry.severity = uint8_t(severity);
    strncpy(entry.text, text, TEXT_MAX_CHARS);
    _text_count++;
}

bool ZV_RCTelemetry::init()
{
    // The radio shows what it is talking to before anything else.
    const char *fw = ZV::fwversion().fw_string;
    const GCS *g = GCS::get_singleton();
    const char *frame = g != nullptr ? g->frame_string() : nullptr;
    char text[TEXT_MAX_CHARS + 1];
    if (frame != nullptr) {
        ZV_HAL::Util::snprintf(text, sizeof(text), "%s %s", fw, frame);
    } else {
        ZV_HAL::Util::snprintf(text, sizeof(text), "%s", fw);
    }
    queue_message(MAV_SEVERITY_INFO, text);
    setup_wfq_scheduler();
    return true;
}

bool ZV_RCTelemetry::text_queue_empty()
{
    return text_queue_count() == 0;
}

uint8_t ZV_RCTelemetry::text_queue_count()
{
    WITH_SEMAPHORE(_text_sem);
    return _text_count;
}

// Copies the oldest text but leaves it queued; pop_text is the separate step that removes it.
bool ZV_RCTelemetry::peek_text(Text &text)
{
    WITH_SEMAPHORE(_text_sem);
    if (_text_count == 0) {
        return false;
    }
    text = _texts[_text_head];
    return true;
}

void ZV_RCTelemetry::pop_text()
{
    WITH_SEMAPHORE(_text_sem);
    if (_text_count > 0) {
        _text_head = uint8_t((_text_head + 1) % TEXT_ENTRIES);
        _text_count--;
    }
}

// The order of the calls fixes the slot numbers; calls beyond _slot_count are ignored.
void ZV_RCTelemetry::add_scheduler_entry(uint16_t weight, uint16_t min_period_ms)
{
    if (_slots_added < _slot_count) {
        set_scheduler_entry(_slots_added++, weight, min_period_ms);
    }
}

void ZV_RCTelemetry::set_scheduler_entry(uint8_t slot, uint16_t weight, uint16_t min_period_ms)
{
    if (slot < _slot_count) {
        _slots[slot].weight = weight;
        _slots[slot].min_period_ms = min_period_ms;
    }
}

bool ZV_RCTelemetry::is_packet_ready(uint8_t slot, bool queue_empty)
{
    (void)slot;
    (void)queue_empty;
    return true;
}

// Counts scheduler calls, whether or not a packet goes out. When a window of more than 1000 ms
// ends, its count is blended in by a quarter: an average of 40 and a count of 60 give 45. The
// first window has no average to blend with and is taken as it is.
void ZV_RCTelemetry::update_rate(uint32_t now_ms)
{
    _packet_count++;
    if (now_ms - _rate_update_ms <= 1000) {
        return;
    }
    _avg_rate = _rate_averaged ? 0.75f * _avg_rate + 0.25f * float(_packet_count) : float(_packet_count);
    _rate_averaged = true;
    if (_avg_rate > _max_rate) {
        _max_rate = _avg_rate;
    }
    _packet_count = 0;
    _rate_update_ms = now_ms;
}

bool ZV_RCTelemetry::get_sensor_status(uint32_t &present, uint32_t &enabled, uint32_t &health)
{
    GCS *g = GCS::get_singleton();
    if (g == nullptr) {
        return false;
    }
    g->get_sensor_status_flags(present, enabled, health);
    return true;
}

bool ZV_RCTelemetry::get_variances(float &velocity, float &pos_horiz, float &pos_vert, float &compass, float &terrain)
{
    const ZV_AHRS *ahrs = ZV_AHRS::get_singleton();
    Vector3f mag;
    if (ahrs == nullptr || !ahrs->get_variances(velocity, pos_horiz, pos_vert, mag, terrain)) {
        return false;
    }
    compass = mag.length();
    return true;
}

// The timer restarts only when a text is queued. Once the interval has passed without a fault,
// each call looks again, so a new fault is told on the next call.
void ZV_RCTelemetry::check_sensor_health(uint32_t now_ms)
{
    uint32_t present = 0, enabled = 0, health = 0;
    if (now_ms - _health_text_ms < HEALTH_TEXT_INTERVAL_MS || !get_sensor_status(present, enabled, health)) {
        return;
    }
    // A sensor fails only when present, enabled and not healthy: present 0b111, enabled 0b011 and
    // health 0b001 give 0b010.
    const uint32_t failing = present & enabled & ~health;
    for (const auto &entry : HEALTH_TEXTS) {
        if ((failing & entry.sensor) != 0) {
            queue_message(MAV_SEVERITY_CRITICAL, entry.text);
            _health_text_ms = now_ms;
            return;
        }
    }
}

void ZV_RCTelemetry::check_variances(uint32_t now_ms)
{
    float variances[5];
    if (now_ms - _variance_text_ms < VARIANCE_TEXT_INTERVAL_MS ||
        !get_variances(variances[0], variances[1], variances[2], variances[3], variances[4])) {
        return;
    }
    static const char *const texts[5] = {"Error velocity variance", "Error pos horiz variance", "Error pos vert variance",
                                         "Error compass variance", "Error terrain alt variance"};
    // Unlike the health check, this does not stop at the first hit, so one pass can fill five of
    // the six text entries.
    for (uint8_t i = 0; i < 5; i++) {
        if (variances[i] >= VARIANCE_LIMIT) {
            queue_message(MAV_SEVERITY_CRITICAL, texts[i]);
            _variance_text_ms = now_ms;
        }
    }
}

int8_t ZV_RCTelemetry::run_wfq_scheduler(bool with_min_period, uint32_t now_ms)
{
    update_rate(now_ms);
    check_sensor_health(now_ms);
    check_variances(now_ms);
    // Read after the checks above, so a warning they have just queued already counts for this
    // pick.
    const bool queue_empty = text_queue_empty();
    adjust_packet_weight(queue_empty);

    int8_t best = -1;
    float best_score = 0;
    for (uint8_t i = 0; i < _slot_count; i++) {
        if ((_disabled & (uint32_t(1) << i)) != 0 || !is_packet_ready(i, queue_empty)) {
            continue;
        }
        const uint32_t age = now_ms - _slots[i].last_sent_ms;
        if (with_min_period && age < _slots[i].min_period_ms) {
            continue;
        }
        // Age over weight, so a lower weight means a higher priority: at an age of 1000 ms, weight
        // 50 scores 20 and weight 500 scores 2. A zero weight counts as 1 to avoid dividing by
        // zero.
        const float score = float(age) / float(_slots[i].weight == 0 ? 1 : _slots[i].weight);
        // On equal scores the higher slot number wins.
        if (best < 0 || score >= best_score) {
            best = int8_t(i);
            best_score = score;
        }
    }
    if (best < 0) {
        return -1;
    }
    // Stamped whether or not process_packet produces anything, so an empty pick also starts its
    // minimum period again.
    _slots[best].last_sent_ms = now_ms;
    process_packet(uint8_t(best));
    return best;
}

// Sends a slot outside the queue: neither last_sent_ms nor the packet count changes here, so the
// scheduler's own timing is unaffected.
void ZV_RCTelemetry::process_scheduler_entry(uint8_t slot)
{
    if (slot < MAX_SLOTS && slot < _slot_count && (_disabled & (uint32_t(1) << slot)) == 0 &&
        is_packet_ready(slot, text_queue_empty())) {
        process_packet(slot);
    }
}
