/*
 * Provides a move-only owning pointer, so an object has one owner and is deleted when that owner
 * is destroyed, cleared or assigned over. Moves go through release(), which empties the source
 * first.
 */
#pragma once

#include <stddef.h>

namespace ZV_HAL {

// Sole owner of an object; deletes it through its virtual destructor.
template <typename T>
class OwnPtr {
public:
    constexpr OwnPtr() : _v(nullptr) {}
    constexpr OwnPtr(decltype(nullptr)) : _v(nullptr) {}
    explicit OwnPtr(T *v) : _v(v) {}
    OwnPtr(OwnPtr &&other) : _v(other.release()) {}
    // Lets a pointer to a derived class move into one for its base; the implicit conversion from
    // U* to T* must exist or this does not compile.
    template <typename U>
    OwnPtr(OwnPtr<U> &&other) : _v(other.release()) {}
    OwnPtr(const OwnPtr &) = delete;
    OwnPtr &operator=(const OwnPtr &) = delete;
    ~OwnPtr() { delete _v; }

    OwnPtr &operator=(OwnPtr &&other)
    {
        // Moving an object onto itself must keep it. The new pointer is stored before the old
        // object is deleted, so a destructor that looks at this owner finds the new value.
        if (this != &other) {
            T *old = _v;
            _v = other.release();
            delete old;
        }
        return *this;
    }
    OwnPtr &operator=(decltype(nullptr))
    {
        clear();
        return *this;
    }

    void clear()
    {
        delete _v;
        _v = nullptr;
    }
    T *release()
    {
        T *v = _v;
        _v = nullptr;
        return v;
    }
    T *get() const { return _v; }
    T &operator*() const { return *_v; }
    T *operator->() const { return _v; }
    explicit operator bool() const { return _v != nullptr; }
    bool operator!() const { return _v == nullptr; }

private:
    T *_v;
};

} // namespace ZV_HAL
