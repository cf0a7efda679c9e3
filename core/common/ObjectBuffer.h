#pragma once

#include <new>
#include <stdint.h>

#include "core/common/ByteBuffer.h"
#include "core/hal/Semaphores.h"

/*
 * Queue of fixed-size records over a byte ring, with the ring's single-producer,
 * single-consumer rule. Records are copied in and out as raw bytes.
 */
template <class T>
class ObjectBuffer {
public:
    explicit ObjectBuffer(uint32_t size = 0) : _buffer(new (std::nothrow) ByteBuffer((size + 1) * sizeof(T))) {}
    ~ObjectBuffer() { delete _buffer; }
    ObjectBuffer(const ObjectBuffer &) = delete;
    ObjectBuffer &operator=(const ObjectBuffer &) = delete;

    // Room for size records; empties the queue. The caller excludes both sides.
    bool set_size(uint32_t size) { return _buffer != nullptr && _buffer->set_size((size + 1) * sizeof(T)); }

    void clear(void)
    {
        if (_buffer != nullptr) {
            _buffer->clear();
        }
    }

    // Whole records.
    uint32_t available(void) const { return _buffer == nullptr ? 0 : _buffer->available() / sizeof(T); }
    uint32_t space(void) const { return _buffer == nullptr ? 0 : _buffer->space() / sizeof(T); }
    bool is_empty(void) const { return _buffer == nullptr || _buffer->is_empty(); }

    // False, and nothing written, without room for a whole record.
    bool push(const T &object)
    {
        if (space() == 0) {
            return false;
        }
        return _buffer->write(reinterpret_cast<const uint8_t *>(&object), sizeof(T)) == sizeof(T);
    }

    bool pop(T &object)
    {
        if (available() == 0) {
            return false;
        }
        return _buffer->read(reinterpret_cast<uint8_t *>(&object), sizeof(T)) == sizeof(T);
    }

    // Drops the oldest record.
    bool pop(void) { return available() != 0 && _buffer->advance(sizeof(T)); }

    bool peek(T &object)
    {
        if (available() == 0) {
            return false;
        }
        return _buffer->peekbytes(reinterpret_cast<uint8_t *>(&object), sizeof(T)) == sizeof(T);
    }

    // Drops the oldest record when full, then pushes.
    bool push_force(const T &object)
    {
        if (_buffer == nullptr) {
            return false;
        }
        if (space() == 0) {
            _buffer->advance(sizeof(T));
        }
        return push(object);
    }

protected:
    ByteBuffer *_buffer;
};

// The same queue for any number of threads: every operation runs under its semaphore.
template <class T>
class ObjectBuffer_TS {
public:
    explicit ObjectBuffer_TS(uint32_t size = 0) : _buffer(size) {}
    ObjectBuffer_TS(const ObjectBuffer_TS &) = delete;
    ObjectBuffer_TS &operator=(const ObjectBuffer_TS &) = delete;

    bool set_size(uint32_t size)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.set_size(size);
    }
    void clear(void)
    {
        WITH_SEMAPHORE(_sem);
        _buffer.clear();
    }
    uint32_t available(void)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.available();
    }
    uint32_t space(void)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.space();
    }
    bool is_empty(void)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.is_empty();
    }
    bool push(const T &object)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.push(object);
    }
    bool push_force(const T &object)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.push_force(object);
    }
    bool pop(T &object)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.pop(object);
    }
    bool pop(void)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.pop();
    }
    bool peek(T &object)
    {
        WITH_SEMAPHORE(_sem);
        return _buffer.peek(object);
    }

private:
    ObjectBuffer<T> _buffer;
    HAL_Semaphore _sem;
};
