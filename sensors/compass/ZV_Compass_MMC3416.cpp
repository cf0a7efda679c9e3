/*
 * Drives a magnetometer whose offset is removed by measuring once after a set pulse and once after
 * a reset pulse. timer() advances a state machine by one non-blocking step per tick: refill, set,
 * measure, refill, reset, measure, then a run of single measurements corrected with the stored
 * offset. Failed bus operations and long gaps between samples send it back to the first state.
 * Samples are accumulated in milligauss and drained by read().
 */
#include "sensors/compass/ZV_Compass_MMC3416.h"

namespace {
constexpr uint8_t REG_DATA = 0x00;
constexpr uint8_t REG_STATUS = 0x06;
constexpr uint8_t STATUS_MEAS_DONE = 0x01;
constexpr uint8_t STATUS_PUMP_ON = 0x02;
constexpr uint8_t REG_CONTROL0 = 0x07;
constexpr uint8_t CONTROL0_MEASURE = 0x01;
constexpr uint8_t CONTROL0_SET = 0x20;
constexpr uint8_t CONTROL0_RESET = 0x40;
constexpr uint8_t CONTROL0_REFILL = 0x80;
constexpr uint8_t REG_CONTROL1 = 0x08;
constexpr uint8_t REG_PRODUCT_ID = 0x20;
constexpr uint8_t PRODUCT_ID = 0x06;
constexpr uint32_t PERIOD_US = 10000;
constexpr uint32_t REFILL_MS = 50;
constexpr uint32_t SAMPLE_TIMEOUT_MS = 500;
constexpr uint16_t MEASURES_PER_CYCLE = 50;
// 2048 LSB per gauss for the set-minus-reset difference, 1024 for a single reading.
constexpr float SCALE_DIFF = 0.24414063f;
// Negative because the single readings follow a reset pulse, where the field enters with its sign
// reversed. The magnitude is twice SCALE_DIFF, since the difference counts the field twice.
constexpr float SCALE_SINGLE = -0.48828125f;
} // namespace

ZV_Compass_MMC3416::ZV_Compass_MMC3416(ZV_HAL::OwnPtr<ZV_HAL::Device> dev)
    : _dev(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev))
{
}

ZV_Compass_Backend *ZV_Compass_MMC3416::probe(ZV_HAL::OwnPtr<ZV_HAL::Device> dev, bool force_external,
                                              enum Rotation rotation)
{
    return probe_driver<ZV_Compass_MMC3416>(static_cast<ZV_HAL::OwnPtr<ZV_HAL::Device> &&>(dev), force_external,
                                            rotation);
}

bool ZV_Compass_MMC3416::init()
{
    ZV_HAL::Semaphore *sem = _dev->get_semaphore();
    sem->take_blocking();
    _dev->set_retries(10);
    uint8_t id = 0;
    bool ok = _dev->read_registers(REG_PRODUCT_ID, &id, 1) && id == PRODUCT_ID;
    if (ok) {
        // Soft reset, then wait for the chip to come back.
        ok = _dev->write_register(REG_CONTROL1, 0x80);
        // The wait happens even if the reset write failed; ok carries that failure past it.
        hal.scheduler->delay(10);
        ok = ok && _dev->write_register(REG_CONTROL0, 0x00) && _dev->write_register(REG_CONTROL1, 0x00);
    }
    if (ok) {
        _dev->set_retries(1);
    }
    sem->give();
    if (!ok) {
        return false;
    }
    _dev->set_device_type(DEVTYPE);
    if (!register_device(_dev->get_bus_id(), _instance)) {
        return false;
    }
    // Starts the timeout from now, so that the first tick does not see a gap as long as the time
    // since boot.
    _last_sample_ms = ZV_HAL::millis();
    hal.console->printf("Found a MMC3416 on 0x%x as compass %u\n", unsigned(_dev->get_bus_id()), unsigned(_instance));
    _dev->register_periodic_callback(PERIOD_US, FUNCTOR_BIND_MEMBER(&ZV_Compass_MMC3416::timer, void));
    // Leaves time for the first set/reset pair, which needs two refill waits of just over 50 ms
    // each plus two measurements, spread over 10 ms ticks.
    hal.scheduler->delay(250);
    return true;
}

bool ZV_Compass_MMC3416::read_sample(uint16_t data[3])
{
    uint8_t buf[6];
    if (!_dev->read_registers(REG_DATA, buf, sizeof(buf))) {
        return false;
    }
    for (uint8_t i = 0; i < 3; i++) {
        // The readings are unsigned with zero field at 32768, so the callers subtract that value.
        data[i] = uint16_t(buf[2 * i] | (buf[2 * i + 1] << 8));
    }
    return true;
}

// One step of the set/reset cycle; false on a failed bus operation.
bool ZV_Compass_MMC3416::step()
{
    // Taken once per step, so all the times stored in a step agree.
    const uint32_t now = ZV_HAL::millis();
    uint8_t status = 0;
    switch (_state) {
    case State::REFILL1:
        if (!_dev->write_register(REG_CONTROL0, CONTROL0_REFILL)) {
            return false;
        }
        _refill_start_ms = now;
        _state = State::MEASURE_WAIT1;
        return true;

    case State::MEASURE_WAIT1:
    case State::MEASURE_WAIT3: {
        // Unsigned subtraction keeps the elapsed time right when the millisecond counter wraps.
        // More than 50 ms must pass, so with 10 ms ticks this usually takes about six.
        if (now - _refill_start_ms <= REFILL_MS) {
            return true;
        }
        if (!_dev->read_registers(REG_STATUS, &status, 1)) {
            return false;
        }
        if (status & STATUS_PUMP_ON) {
            return true;
        }
        // Both waits share this code; the current state decides whether the pulse is a set or a
        // reset and which measurement follows.
        const bool set = _state == State::MEASURE_WAIT1;
        if (!_dev->write_register(REG_CONTROL0, set ? CONTROL0_SET : CONTROL0_RESET) ||
            !_dev->write_register(REG_CONTROL0, CONTROL0_MEASURE)) {
            return false;
        }
        _state = set ? State::MEASURE_WAIT2 : State::MEASURE_WAIT4;
        return true;
    }

    case State::MEASURE_WAIT2:
        if (!_dev->read_registers(REG_STATUS, &status, 1)) {
            return false;
        }
        if (!(status & STATUS_MEAS_DONE)) {
            return true;
        }
        // The set reading has to be saved before the reset half begins, as step() needs it again
        // in MEASURE_WAIT4.
        if (!read_sample(_data0) || !_dev->write_register(REG_CONTROL0, CONTROL0_REFILL)) {
            return false;
        }
        _refill_start_ms = now;
        _state = State::MEASURE_WAIT3;
        return true;

    case State::MEASURE_WAIT4: {
        if (!_dev->read_registers(REG_STATUS, &status, 1)) {
            return false;
        }
        if (!(status & STATUS_MEAS_DONE)) {
            return true;
        }
        uint16_t data1[3];
        if (!read_sample(data1)) {
            return false;
        }
        // The set and reset readings differ by twice the field; their sum is twice the offset.
        Vector3f set_value(float(_data0[0]) - 32768.0f, float(_data0[1]) - 32768.0f, float(_data0[2]) - 32768.0f);
        Vector3f reset_value(float(data1[0]) - 32768.0f, float(data1[1]) - 32768.0f, float(data1[2]) - 32768.0f);
        Vector3f field = (set_value - reset_value) * SCALE_DIFF;
        // With a field of 100 counts and an offset of 20, set reads 120 and reset reads -80. The
        // difference of 200 gives 48.8 milligauss of field, and the sum of 40 gives 9.8 of offset.
        const Vector3f new_offset = (set_value + reset_value) * SCALE_DIFF;
        // The first pair is taken whole; later ones move the offset by a twentieth of the change,
        // so 10 followed by 20 gives 10.5.
        _offset = _have_offset ? _offset * 0.95f + new_offset * 0.05f : new_offset;
        _have_offset = true;
        field.y = -field.y;
        _last_sample_ms = now;
        // Accumulated before the next measurement is requested, so a failed write restarts the
        // cycle without losing this sample.
        accumulate_sample(field, _instance, 10);
        if (!_dev->write_register(REG_CONTROL0, CONTROL0_MEASURE)) {
            return false;
        }
        _measure_count = 0;
        _state = State::MEASURE_WAIT5;
        return true;
    }

    case State::MEASURE_WAIT5: {
        if (!_dev->read_registers(REG_STATUS, &status, 1)) {
            return false;
        }
        if (!(status & STATUS_MEAS_DONE)) {
            return true;
        }
        uint16_t data[3];
        if (!read_sample(data)) {
            return false;
        }
        Vector3f field((float(data[0]) - 32768.0f) * SCALE_SINGLE, (float(data[1]) - 32768.0f) * SCALE_SINGLE,
                       (float(data[2]) - 32768.0f) * SCALE_SINGLE);
        // The offset is kept in the chip's own axes, so it is added before Y is negated. In the
        // example above, a reading of -80 scales to 39.1, and adding 9.8 gives the same 48.8
        // milligauss.
        field += _offset;
        field.y = -field.y;
        _last_sample_ms = now;
        accumulate_sample(field, _instance, 10);
        // A full cycle yields 51 samples: one from the pair and 50 single ones. The last one
        // requests no new measurement, because REFILL1 comes next.
        if (++_measure_count >= MEASURES_PER_CYCLE) {
            // Renew the offset from a fresh set/reset pair now and then.
            _state = State::REFILL1;
        } else if (!_dev->write_register(REG_CONTROL0, CONTROL0_MEASURE)) {
            return false;
        }
        return true;
    }
    }
    // Reached only if _state holds none of the listed values; timer() then returns to REFILL1.
    return false;
}

void ZV_Compass_MMC3416::timer()
{
    const uint32_t now = ZV_HAL::millis();
    // Catches a chip that answers on the bus but never reports a finished measurement, which
    // step() alone would wait for without end.
    if (now - _last_sample_ms > SAMPLE_TIMEOUT_MS) {
        // Start the cycle again, and give it the full time to deliver.
        _state = State::REFILL1;
        _last_sample_ms = now;
    }
    if (!step()) {
        // _offset and _have_offset survive a restart, so the filtered offset is carried into the
        // new cycle.
        _state = State::REFILL1;
    }
}

void ZV_Compass_MMC3416::read()
{
    drain_accumulated_samples(_instance);
}
