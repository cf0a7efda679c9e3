/*
 * Captures a burst of samples from one sensor into scaled 16-bit arrays, logs it in pieces and
 * then moves on to the next sensor. Nothing is captured or sent until init() has succeeded.
 * sample() fills the arrays while push_data_to_log() follows behind it, so logging can start
 * before the batch is full. Reaching the count stops the capture, and the reset of the write
 * offset, after the last chunk and the rotation, opens the next batch. A failed log write leaves
 * the read offset where it was, so the same piece is tried again on a later call.
 */
#include "sensors/imu/ZV_InertialSensor_BatchSampler.h"

#include <new>
#include <string.h>

#include "core/hal/ZV_HAL.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "sensors/imu/ZV_InertialSensor_LogRecords.h"

namespace {

// Any record at all would be logged.
constexpr uint32_t LOG_ANYTHING_MASK = 0xFFFF;

// The lowest bit of mask in [from, to), or -1.
int lowest_mask_bit(uint8_t mask, uint8_t from, uint8_t to)
{
    // Mask 6 gives 1 over [0, 2), while [2, 2) is empty and gives -1, which callers take as "wrap
    // around" or "use instance 0".
    for (uint8_t i = from; i < to && i < 8; i++) {
        if ((mask & (1U << i)) != 0) {
            return i;
        }
    }
    return -1;
}

} // namespace

// Keys are stored with the values: never renumber them.
const ZV_Param::GroupInfo ZV_InertialSensor_BatchSampler::var_info[] = {
    ZV_GROUPINFO("BAT_CNT", 1, ZV_InertialSensor_BatchSampler, _required_count, 1024),
    ZV_GROUPINFO("BAT_MASK", 2, ZV_InertialSensor_BatchSampler, _sensor_mask, 0),
    ZV_GROUPINFO("BAT_OPT", 3, ZV_InertialSensor_BatchSampler, _batch_options_mask, 0),
    ZV_GROUPINFO("BAT_LGIN", 4, ZV_InertialSensor_BatchSampler, _push_interval_ms, 20),
    ZV_GROUPINFO("BAT_LGCT", 5, ZV_InertialSensor_BatchSampler, _samples_per_msg, 32),
    ZV_GROUPEND,
};

ZV_InertialSensor_BatchSampler::ZV_InertialSensor_BatchSampler(ZV_InertialSensor &imu) : _imu(imu)
{
    ZV_Param::setup_object_defaults(this, var_info);
}

ZV_InertialSensor_BatchSampler::~ZV_InertialSensor_BatchSampler()
{
    free_arrays();
}

void ZV_InertialSensor_BatchSampler::free_arrays()
{
    // Deleting a null pointer does nothing, so this also cleans up when init() got only some of
    // the arrays. Nulling the pointers keeps the destructor from freeing them a second time.
    delete[] _data_x;
    delete[] _data_y;
    delete[] _data_z;
    _data_x = _data_y = _data_z = nullptr;
}

int16_t ZV_InertialSensor_BatchSampler::to_int16(float v)
{
    // NaN compares false with everything, so the negated test catches it here and turns it into 0,
    // while -40000 becomes INT16_MIN. Casting an out-of-range float to int16_t is undefined
    // behaviour.
    if (!(v > -32768.0f)) {
        // Below the range, and NaN.
        return v < 0.0f ? INT16_MIN : 0;
    }
    if (v >= 32767.0f) {
        return INT16_MAX;
    }
    return int16_t(v);
}

// A record carries at most 32 values per axis; fewer per record is allowed, none is not.
uint16_t ZV_InertialSensor_BatchSampler::samples_per_msg() const
{
    const int16_t n = _samples_per_msg.get();
    // The lower bound of 1 also keeps the division in write_chunk() defined and makes each chunk
    // move the read offset forward.
    if (n < 1) {
        return 1;
    }
    return n > int16_t(SAMPLES_PER_RECORD) ? SAMPLES_PER_RECORD : uint16_t(n);
}

void ZV_InertialSensor_BatchSampler::init()
{
    // A call after success changes nothing, so the arrays are not allocated twice. With a zero
    // mask nothing is set up, and setting the mask later has no effect until init() is called
    // again.
    if (_initialised || _sensor_mask.get() == 0 || _required_count.get() <= 0) {
        return;
    }
    // Rounded down to whole records: 1000 becomes 992, and anything below 32 becomes 0, which
    // leaves the sampler off. The rounded value is written back to the parameter.
    const uint16_t count = uint16_t(_required_count.get() - _required_count.get() % SAMPLES_PER_RECORD);
    _required_count.set(int16_t(count));
    if (count == 0) {
        return;
    }
    // Three axes of two bytes each: 1024 samples need 6144 bytes.
    const unsigned bytes = unsigned(count) * 6U;
    ZV_HAL::send_status_text(7, "INS: alloc %u bytes for ISB (free=%u)", bytes,
                             unsigned(hal.util->available_memory()));
    _data_x = new (std::nothrow) int16_t[count]();
    _data_y = new (std::nothrow) int16_t[count]();
    _data_z = new (std::nothrow) int16_t[count]();
    // One missing axis gives up all three, and _initialised stays false, so a later init() may try
    // again.
    if (_data_x == nullptr || _data_y == nullptr || _data_z == nullptr) {
        free_arrays();
        ZV_HAL::send_status_text(4, "Failed to allocate %u bytes for IMU batch sampling", bytes);
        return;
    }
    _count = count;

    // The first batch: the accelerometer of the lowest selected IMU, before the filters.
    const uint8_t usable = _imu.get_accel_count() < _imu.get_gyro_count() ? _imu.get_accel_count()
                                                                            : _imu.get_gyro_count();
    // The smaller of the two counts is the limit because each IMU is sampled as an accelerometer
    // and gyro pair. If no selected bit lies below it, instance 0 is used.
    const int first = lowest_mask_bit(uint8_t(_sensor_mask.get()), 0, usable);
    _instance.store(first < 0 ? 0 : uint8_t(first), std::memory_order_relaxed);
    _type.store(SensorType::Accel, std::memory_order_relaxed);
    _post_filter_half.store(false, std::memory_order_relaxed);
    _multiplier.store(_imu.get_accel_raw_sampling_multiplier(_instance.load()), std::memory_order_relaxed);
    update_logging_modes();
    _data_read_offset = 0;
    // should_log() refuses samples until this is true, so it is set once the arrays, the count and
    // the first sensor are in place.
    _initialised = true;
    _data_write_offset.store(0, std::memory_order_release);
}

// Runs after the last chunk and before the write offset is reset, while should_log() still refuses
// samples, so relaxed stores are enough. With mask 3 and two IMUs the order is accel 0, gyro 0,
// accel 1, gyro 1, then the same again with the post-filter half flipped.
void ZV_InertialSensor_BatchSampler::rotate_to_next_sensor()
{
    const uint8_t mask = uint8_t(_sensor_mask.get());
    if (mask == 0) {
        return;
    }
    uint8_t instance = _instance.load(std::memory_order_relaxed);
    bool post_half = _post_filter_half.load(std::memory_order_relaxed);
    // The mask may have been narrowed since the last batch: with mask 1 and instance 1, 1 < 2 goes
    // back to instance 0 and the first half.
    if (mask < (1U << instance)) {
        instance = 0;
        post_half = false;
    }

    if (_type.load(std::memory_order_relaxed) == SensorType::Accel) {
        _type.store(SensorType::Gyro, std::memory_order_relaxed);
        _multiplier.store(_imu.get_gyro_raw_sampling_multiplier(instance), std::memory_order_relaxed);
    } else {
        const uint8_t usable = _imu.get_accel_count() < _imu.get_gyro_count() ? _imu.get_accel_count()
                                                                                : _imu.get_gyro_count();
        // After a gyro the search goes on above the current instance, and if it finds nothing it
        // wraps and flips the half. The wrapped range includes the current instance, so a single
        // selected IMU finds itself again.
        int next = lowest_mask_bit(mask, uint8_t(instance + 1), usable);
        if (next < 0) {
            next = lowest_mask_bit(mask, 0, uint8_t(instance + 1));
            post_half = !post_half;
        }
        // No selected IMU is usable, as with mask 4 and two IMUs.
        if (next < 0) {
            next = 0;
            post_half = false;
        }
        instance = uint8_t(next);
        _type.store(SensorType::Accel, std::memory_order_relaxed);
        _multiplier.store(_imu.get_accel_raw_sampling_multiplier(instance), std::memory_order_relaxed);
    }
    _instance.store(instance, std::memory_order_relaxed);
    _post_filter_half.store(post_half, std::memory_order_relaxed);
    // Must follow the stores of type and instance, from which the sensor-rate flag is worked out.
    update_logging_modes();
}

void ZV_InertialSensor_BatchSampler::update_logging_modes()
{
    const uint8_t options = uint8_t(_batch_options_mask.get());
    if ((options & OPT_POST_FILTER) != 0) {
        _doing_post_filter_logging.store(true, std::memory_order_relaxed);
    }
    if ((options & OPT_PRE_POST_FILTER) != 0) {
        _doing_pre_post_filter_logging.store(true, std::memory_order_relaxed);
    }
    bool sensor_rate = false;
    if ((options & OPT_SENSOR_RATE) != 0) {
        // Accelerometers and gyros have separate rate masks, so the flag can change between the
        // two halves of the same IMU's pair.
        const bool gyro = _type.load(std::memory_order_relaxed) == SensorType::Gyro;
        const uint8_t rate_mask = _imu.get_sensor_rate_sampling_mask(gyro);
        sensor_rate = (rate_mask & (1U << _instance.load(std::memory_order_relaxed))) != 0;
    }
    _doing_sensor_rate_logging.store(sensor_rate, std::memory_order_relaxed);
}

// Plain post-filter logging answers true in both halves. Combined with sensor-rate logging, or in
// pre-and-post mode, only the second half is post-filter, so the two kinds alternate between full
// passes over the sensors.
bool ZV_InertialSensor_BatchSampler::doing_post_filter_logging() const
{
    const bool post_half = _post_filter_half.load(std::memory_order_relaxed);
    return (_doing_post_filter_logging.load(std::memory_order_relaxed) &&
            (post_half || !_doing_sensor_rate_logging.load(std::memory_order_relaxed))) ||
           (_doing_pre_post_filter_logging.load(std::memory_order_relaxed) && post_half);
}

bool ZV_InertialSensor_BatchSampler::should_log(uint8_t instance, SensorType type) const
{
    if (_sensor_mask.get() == 0 || !_initialised) {
        return false;
    }
    // The offset first: what the main thread set for this batch is visible once it is seen.
    if (_data_write_offset.load(std::memory_order_acquire) >= _count) {
        // A full batch is refused until the main thread has logged all of it, which also keeps
        // sample() from writing past the end of the arrays.
        return false;
    }
    if (instance != _instance.load(std::memory_order_relaxed) || type != _type.load(std::memory_order_relaxed)) {
        return false;
    }
    return _imu.hooks().should_log(LOG_ANYTHING_MASK);
}

void ZV_InertialSensor_BatchSampler::sample(uint8_t instance, SensorType type, uint64_t sample_us, const Vector3f &v)
{
    if (!should_log(instance, type)) {
        return;
    }
    const uint16_t offset = _data_write_offset.load(std::memory_order_relaxed);
    // The first sample's time stands for the whole batch. write_header() can rely on it because
    // push_data_to_log() waits for a first chunk of at least one sample.
    if (offset == 0) {
        _measurement_started_us = sample_us;
    }
    const float multiplier = float(_multiplier.load(std::memory_order_relaxed));
    // Scaled values saturate instead of wrapping: 20000 with a multiplier of 2 is stored as 32767.
    _data_x[offset] = to_int16(multiplier * v.x);
    _data_y[offset] = to_int16(multiplier * v.y);
    _data_z[offset] = to_int16(multiplier * v.z);
    // Stored last, with release, so that a main thread that sees the new offset also sees the
    // three values below it.
    _data_write_offset.store(uint16_t(offset + 1), std::memory_order_release);
}

void ZV_InertialSensor_BatchSampler::periodic()
{
    // Clearing the mask pauses a batch without discarding it: the offsets stay, and it continues
    // if the mask is set again.
    if (_sensor_mask.get() == 0) {
        return;
    }
    push_data_to_log();
}

void ZV_InertialSensor_BatchSampler::push_data_to_log()
{
    if (!_initialised) {
        return;
    }
    const uint16_t written = _data_write_offset.load(std::memory_order_acquire);
    const uint16_t per_msg = samples_per_msg();
    // The last chunk shrinks to what remains: 1024 samples at 30 per message make 34 full chunks
    // and one of 4. The remainder is never 0 here, since the read offset returns to 0 on reaching
    // the count.
    const uint16_t left = uint16_t(_count - _data_read_offset);
    const uint16_t chunk = left < per_msg ? left : per_msg;
    if (uint16_t(written - _data_read_offset) < chunk) {
        return;
    }
    const uint32_t now_ms = ZV_HAL::millis();
    const int8_t interval = _push_interval_ms.get();
    // The unsigned difference stays right when the millisecond counter wraps. A negative interval
    // counts as 0, which means no wait.
    if (now_ms - _last_sent_ms < uint32_t(interval < 0 ? 0 : interval)) {
        return;
    }
    const uint64_t now_us = ZV_HAL::micros64();
    // If the header was written but the first chunk failed, the read offset is still 0, and
    // without the flag the retry would log a second header.
    if (_data_read_offset == 0 && !_header_sent) {
        if (!write_header(now_us)) {
            return;
        }
        _header_sent = true;
    }
    if (!write_chunk(now_us, chunk)) {
        return;
    }
    _data_read_offset = uint16_t(_data_read_offset + chunk);
    _last_sent_ms = now_ms;
    if (_data_read_offset >= _count) {
        _data_read_offset = 0;
        // Header and chunks of a batch share this number, so it moves on only after the last chunk
        // has been written.
        _isb_seqno++;
        _header_sent = false;
        rotate_to_next_sensor();
        // Hands the arrays back to the bus thread, with the new sensor.
        _data_write_offset.store(0, std::memory_order_release);
    }
}

bool ZV_InertialSensor_BatchSampler::write_header(uint64_t now_us)
{
    const uint8_t instance = _instance.load(std::memory_order_relaxed);
    const bool gyro = _type.load(std::memory_order_relaxed) == SensorType::Gyro;
    float rate = gyro ? _imu.get_gyro_raw_sample_rate_hz(instance) : _imu.get_accel_raw_sample_rate_hz(instance);
    // At sensor rate the raw rate is multiplied by the oversampling: 1000 Hz with a factor of 8 is
    // logged as 8000 Hz.
    if (_doing_sensor_rate_logging.load(std::memory_order_relaxed)) {
        rate *= float(gyro ? _imu.get_gyro_over_sampling(instance) : _imu.get_accel_over_sampling(instance));
    }
    // Post-filter samples are told apart as the instances after the sensors' own.
    uint8_t logged_instance = instance;
    const bool post_as_instance =
        _doing_pre_post_filter_logging.load(std::memory_order_relaxed) ||
        (_doing_post_filter_logging.load(std::memory_order_relaxed) &&
         _doing_sensor_rate_logging.load(std::memory_order_relaxed));
    // With two gyros, the second half of gyro 0 is logged as instance 2 and that of gyro 1 as 3.
    // Plain post-filter logging keeps the sensor's own number, as it has no pre-filter batches to
    // be confused with.
    if (_post_filter_half.load(std::memory_order_relaxed) && post_as_instance) {
        logged_instance = uint8_t(logged_instance + (gyro ? _imu.get_gyro_count() : _imu.get_accel_count()));
    }
    const ins_log::log_ISBH pkt{
        ins_log::HEAD1,
        ins_log::HEAD2,
        ins_log::ISBH_MSG,
        now_us,
        _isb_seqno,
        uint8_t(gyro ? SensorType::Gyro : SensorType::Accel),
        logged_instance,
        uint16_t(_multiplier.load(std::memory_order_relaxed)),
        _count,
        _measurement_started_us,
        rate,
    };
    return _imu.hooks().write_log_record(&pkt, uint16_t(sizeof(pkt)));
}

bool ZV_InertialSensor_BatchSampler::write_chunk(uint64_t now_us, uint16_t samples)
{
    ins_log::log_ISBD pkt{};
    pkt.head1 = ins_log::HEAD1;
    pkt.head2 = ins_log::HEAD2;
    pkt.msgid = ins_log::ISBD_MSG;
    pkt.time_us = now_us;
    pkt.isb_seqno = _isb_seqno;
    // The chunk's position in the batch: read offset 64 at 32 per message is chunk 2.
    pkt.seqno = uint16_t(_data_read_offset / samples_per_msg());
    // A short last chunk leaves the rest of the record zero.
    memcpy(pkt.x, &_data_x[_data_read_offset], samples * sizeof(int16_t));
    memcpy(pkt.y, &_data_y[_data_read_offset], samples * sizeof(int16_t));
    memcpy(pkt.z, &_data_z[_data_read_offset], samples * sizeof(int16_t));
    // The record goes out at full size however few samples it holds. On false, push_data_to_log()
    // sends the same chunk again later.
    return _imu.hooks().write_log_record(&pkt, uint16_t(sizeof(pkt)));
}
