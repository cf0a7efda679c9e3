#pragma once

#include <stddef.h>
#include <stdint.h>

/*
 * The two containers of the filter's delayed time horizon. Both hold opaque elements of a
 * size fixed at construction, allocated once, and neither locks: each lane owns its own and
 * runs in the main thread.
 */

// Time-stamped observations; every element begins with its measurement time (u32 ms).
class ekf_ring_buffer {
public:
    explicit ekf_ring_buffer(uint8_t elsize) : _elsize(elsize) {}
    ~ekf_ring_buffer();
    ekf_ring_buffer(const ekf_ring_buffer &) = delete;
    ekf_ring_buffer &operator=(const ekf_ring_buffer &) = delete;

    bool init(uint8_t size);
    // When full, the oldest element is overwritten.
    void push(const void *element);
    // The newest element not newer than time_ms and less than 100 ms older; everything
    // older than it is dropped, newer ones stay.
    bool recall(void *element, uint32_t time_ms);
    void reset() { _oldest = _count = 0; }

    uint8_t get_size() const { return _size; }
    uint8_t get_count() const { return _count; }
    bool is_allocated() const { return _buffer != nullptr; }

private:
    static constexpr int32_t RECALL_WINDOW_MS = 100;

    uint32_t time_at(uint8_t slot) const;
    uint8_t *slot(uint8_t index) const { return _buffer + size_t(index) * _elsize; }

    const uint8_t _elsize;
    uint8_t *_buffer = nullptr;
    uint8_t _size = 0;
    uint8_t _oldest = 0;
    uint8_t _count = 0;
};

// The IMU and output-predictor histories: a full circle of slots, youngest and oldest.
class ekf_imu_buffer {
public:
    explicit ekf_imu_buffer(uint8_t elsize) : _elsize(elsize) {}
    ~ekf_imu_buffer();
    ekf_imu_buffer(const ekf_imu_buffer &) = delete;
    ekf_imu_buffer &operator=(const ekf_imu_buffer &) = delete;

    bool init(uint8_t size);
    void push_youngest_element(const void *element);
    void get_oldest_element(void *element) const;
    // A slot by its raw index; an index outside the buffer reads slot 0 (and is recorded),
    // never memory beside it. Null without storage.
    void *get(uint8_t index) const;
    // Empties the slots; the filled flag stays as it was.
    void reset();

    uint8_t get_oldest_index() const { return _oldest; }
    uint8_t get_youngest_index() const { return _youngest; }
    uint8_t get_size() const { return _size; }
    bool is_filled() const { return _filled; }

private:
    const uint8_t _elsize;
    uint8_t *_buffer = nullptr;
    uint8_t _size = 0;
    uint8_t _oldest = 0;
    uint8_t _youngest = 0;
    bool _filled = false;
};

// Typed views used by the lanes.
template <typename element_type>
class EKF_obs_buffer_t : public ekf_ring_buffer {
public:
    EKF_obs_buffer_t() : ekf_ring_buffer(sizeof(element_type)) {}
    void push(const element_type &e) { ekf_ring_buffer::push(&e); }
    bool recall(element_type &e, uint32_t time_ms) { return ekf_ring_buffer::recall(&e, time_ms); }
};

template <typename element_type>
class EKF_IMU_buffer_t : public ekf_imu_buffer {
public:
    EKF_IMU_buffer_t() : ekf_imu_buffer(sizeof(element_type)) {}
    void push_youngest_element(const element_type &e) { ekf_imu_buffer::push_youngest_element(&e); }
    void get_oldest_element(element_type &e) const { ekf_imu_buffer::get_oldest_element(&e); }
    element_type &operator[](uint8_t index) const { return *static_cast<element_type *>(get(index)); }
};
