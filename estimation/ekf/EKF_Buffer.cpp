/*
 * Implements two fixed-size circular stores over raw bytes, copying elements in and out with
 * memcpy. The observation ring tracks its oldest slot and a count, so push appends and recall
 * consumes; the IMU ring has no count and moves its two indices together on each push. In both,
 * init must run first, since it allocates the slots and sets the size used as the modulus.
 */
#include "estimation/ekf/EKF_Buffer.h"

#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"

namespace {

// A zero-sized buffer holds no storage, so that no index arithmetic ever divides by zero.
uint8_t *allocate(uint8_t *old, size_t old_bytes, size_t bytes)
{
    if (old != nullptr) {
        hal.util->free_type(old, old_bytes, ZV_HAL::Util::MEM_FAST);
    }
    if (bytes == 0) {
        return nullptr;
    }
    return static_cast<uint8_t *>(hal.util->malloc_type(bytes, ZV_HAL::Util::MEM_FAST));
}

} // namespace

ekf_ring_buffer::~ekf_ring_buffer()
{
    if (_buffer != nullptr) {
        hal.util->free_type(_buffer, size_t(_size) * _elsize, ZV_HAL::Util::MEM_FAST);
    }
}

bool ekf_ring_buffer::init(uint8_t size)
{
    // The old byte count is computed from _size, so _size may change only after this call; it
    // stays 0 if allocation fails.
    _buffer = allocate(_buffer, size_t(_size) * _elsize, size_t(size) * _elsize);
    _size = 0;
    reset();
    if (_buffer == nullptr) {
        return false;
    }
    _size = size;
    return true;
}

uint32_t ekf_ring_buffer::time_at(uint8_t index) const
{
    uint32_t t;
    memcpy(&t, slot(index), sizeof(t));
    return t;
}

void ekf_ring_buffer::push(const void *element)
{
    if (_buffer == nullptr) {
        return;
    }
    // With size 4, _oldest 3 and _count 2 the slot is 1. In a full ring this index equals _oldest,
    // which is why the else branch below moves _oldest on.
    const uint8_t index = uint8_t((unsigned(_oldest) + _count) % _size);
    memcpy(slot(index), element, _elsize);
    if (_count < _size) {
        _count++;
    } else {
        _oldest = uint8_t((_oldest + 1) % _size);
    }
}

bool ekf_ring_buffer::recall(void *element, uint32_t time_ms)
{
    bool found = false;
    while (_count > 0) {
        // A signed age: the u32 millisecond clock may wrap between stamps.
        const int32_t age = int32_t(time_ms - time_at(_oldest));
        if (age < 0) {
            break;
        }
        // With stamps 100, 150, 300 and time_ms 200: 100 is dropped uncopied (age 100), 150 is
        // copied, and 300 stops the loop and stays.
        if (age < RECALL_WINDOW_MS) {
            memcpy(element, slot(_oldest), _elsize);
            found = true;
        }
        _oldest = uint8_t((_oldest + 1) % _size);
        _count--;
    }
    return found;
}

ekf_imu_buffer::~ekf_imu_buffer()
{
    if (_buffer != nullptr) {
        hal.util->free_type(_buffer, size_t(_size) * _elsize, ZV_HAL::Util::MEM_FAST);
    }
}

bool ekf_imu_buffer::init(uint8_t size)
{
    _buffer = allocate(_buffer, size_t(_size) * _elsize, size_t(size) * _elsize);
    _size = 0;
    _oldest = _youngest = 0;
    if (_buffer == nullptr) {
        return false;
    }
    _size = size;
    return true;
}

void ekf_imu_buffer::push_youngest_element(const void *element)
{
    if (_buffer == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        return;
    }
    // With size 3 and _youngest 2, the element goes to slot 0 and _oldest becomes 1, the slot the
    // next push overwrites.
    _youngest = uint8_t((_youngest + 1) % _size);
    memcpy(_buffer + size_t(_youngest) * _elsize, element, _elsize);
    _oldest = uint8_t((_youngest + 1) % _size);
    if (_oldest == 0) {
        _filled = true;
    }
}

void ekf_imu_buffer::get_oldest_element(void *element) const
{
    if (_buffer == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        memset(element, 0, _elsize);
        return;
    }
    memcpy(element, _buffer + size_t(_oldest) * _elsize, _elsize);
}

void *ekf_imu_buffer::get(uint8_t index) const
{
    if (_buffer == nullptr) {
        return nullptr;
    }
    if (index >= _size) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        index = 0;
    }
    return _buffer + size_t(index) * _elsize;
}

void ekf_imu_buffer::reset()
{
    _oldest = _youngest = 0;
    if (_buffer != nullptr) {
        memset(_buffer, 0, size_t(_size) * _elsize);
    }
}
