#pragma once

#include <new>
#include <stdint.h>

/*
 * Fixed-size ring of records with indexed access, oldest first. No locking: the owner
 * locks around it.
 */
template <class T>
class ObjectArray {
public:
    explicit ObjectArray(uint16_t size) : _buffer(new (std::nothrow) T[size]), _size(_buffer == nullptr ? 0 : size) {}
    ~ObjectArray() { delete[] _buffer; }
    ObjectArray(const ObjectArray &) = delete;
    ObjectArray &operator=(const ObjectArray &) = delete;

    uint16_t size() const { return _size; }
    uint16_t available() const { return _count; }
    uint16_t space() const { return _size - _count; }
    bool is_empty() const { return _count == 0; }

    void clear()
    {
        _head = 0;
        _count = 0;
    }

    // Appends at the end; false when full (the caller pops first).
    bool push(const T &object)
    {
        if (_count >= _size) {
            return false;
        }
        _buffer[(_head + _count) % _size] = object;
        _count++;
        return true;
    }

    // Drops the oldest record.
    bool pop()
    {
        if (_count == 0) {
            return false;
        }
        _head = (_head + 1) % _size;
        _count--;
        return true;
    }

    // Record i counted from the oldest, or null.
    T *operator[](uint16_t i)
    {
        if (i >= _count) {
            return nullptr;
        }
        return &_buffer[(_head + i) % _size];
    }

private:
    T *_buffer;
    uint16_t _size;
    uint16_t _head = 0;
    uint16_t _count = 0;
};
