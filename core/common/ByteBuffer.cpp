/*
 * Bytes go in at the tail and out at the head, and both indices wrap at the size. The producer
 * copies first and then moves the tail through commit(); the consumer copies out first and then
 * moves the head through advance(). reserve() and peekiovec() expose the ring itself as up to two
 * pieces, and the copying calls are built on them.
 */
#include "core/common/ByteBuffer.h"

#include <stdlib.h>
#include <string.h>

// Each index is published between full barriers, so the other side sees the data it
// covers before the index itself.
uint32_t ByteBuffer::load_head() const
{
    return __atomic_load_n(&_head, __ATOMIC_SEQ_CST);
}

uint32_t ByteBuffer::load_tail() const
{
    return __atomic_load_n(&_tail, __ATOMIC_SEQ_CST);
}

void ByteBuffer::store_head(uint32_t v)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&_head, v, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void ByteBuffer::store_tail(uint32_t v)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(&_tail, v, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

ByteBuffer::ByteBuffer(uint32_t size)
{
    _buf = static_cast<uint8_t *>(calloc(1, size));
    // A failed allocation leaves a ring of size 0, which the other methods treat as both empty and
    // full.
    _size = _buf != nullptr ? size : 0;
}

ByteBuffer::~ByteBuffer()
{
    if (!_external_buf) {
        free(_buf);
    }
}

bool ByteBuffer::set_size(uint32_t size)
{
    if (_external_buf) {
        return false;
    }
    // The contents are dropped even when the size stays the same.
    clear();
    if (size == _size) {
        return true;
    }
    // The old storage goes first, so a failed resize leaves the ring without any.
    free(_buf);
    _buf = static_cast<uint8_t *>(calloc(1, size));
    if (_buf == nullptr) {
        _size = 0;
        return false;
    }
    _size = size;
    return true;
}

bool ByteBuffer::set_size_best(uint32_t size)
{
    while (size > 0) {
        if (set_size(size)) {
            return true;
        }
        // Each retry asks for three quarters: 1000, 750, 562 and so on. The product is formed in
        // 64 bits so a large size can't overflow, and 1 shrinks to 0, which ends the loop.
        size = uint32_t(uint64_t(size) * 3U / 4U);
    }
    return false;
}

void ByteBuffer::clear(void)
{
    store_tail(0);
    store_head(0);
}

uint32_t ByteBuffer::available(void) const
{
    const uint32_t head = load_head();
    const uint32_t tail = load_tail();
    // With size 8, head 6 and tail 2 the data wraps, giving 8 - 6 + 2 = 4 bytes.
    return tail >= head ? tail - head : _size - head + tail;
}

uint32_t ByteBuffer::space(void) const
{
    // Without this, size 0 would wrap around to a huge amount of room.
    if (_size == 0) {
        return 0;
    }
    return _size - 1 - available();
}

bool ByteBuffer::is_empty(void) const
{
    return load_head() == load_tail();
}

bool ByteBuffer::advance(uint32_t n)
{
    if (n > available()) {
        return false;
    }
    if (_size == 0) {
        return true; // nothing to move in a ring without storage
    }
    store_head((load_head() + n) % _size);
    return true;
}

// Nothing is published here, so the consumer sees the bytes only after commit(). With size 8, head
// 3 and tail 6, a request for 4 gives two pieces of 2 bytes.
uint8_t ByteBuffer::reserve(IoVec vec[2], uint32_t len)
{
    const uint32_t room = space();
    if (len > room) {
        len = room;
    }
    if (len == 0) {
        return 0;
    }
    const uint32_t tail = load_tail();
    vec[0].data = &_buf[tail];
    if (tail + len <= _size) {
        vec[0].len = len;
        return 1;
    }
    vec[0].len = _size - tail;
    vec[1].data = &_buf[0];
    vec[1].len = len - vec[0].len;
    return 2;
}

// May be less than was reserved, but a length beyond the free space is refused and moves nothing.
bool ByteBuffer::commit(uint32_t len)
{
    if (len > space()) {
        return false;
    }
    if (_size == 0) {
        return true;
    }
    store_tail((load_tail() + len) % _size);
    return true;
}

// Takes what fits and returns that count, so a short result means the ring filled up.
uint32_t ByteBuffer::write(const uint8_t *data, uint32_t len)
{
    IoVec vec[2];
    const uint8_t n = reserve(vec, len);
    uint32_t written = 0;
    for (uint8_t i = 0; i < n; i++) {
        memcpy(vec[i].data, data + written, vec[i].len);
        written += vec[i].len;
    }
    commit(written);
    return written;
}

const uint8_t *ByteBuffer::readptr(uint32_t &available_bytes)
{
    const uint32_t head = load_head();
    const uint32_t tail = load_tail();
    if (head == tail) {
        available_bytes = 0;
        return nullptr;
    }
    // Only the run up to the end of the storage is given; wrapped data needs an advance() and a
    // second call.
    available_bytes = tail > head ? tail - head : _size - head;
    return &_buf[head];
}

uint8_t ByteBuffer::peekiovec(IoVec vec[2], uint32_t len)
{
    const uint32_t avail = available();
    if (len > avail) {
        len = avail;
    }
    if (len == 0) {
        return 0;
    }
    const uint32_t head = load_head();
    vec[0].data = &_buf[head];
    if (head + len <= _size) {
        vec[0].len = len;
        return 1;
    }
    vec[0].len = _size - head;
    vec[1].data = &_buf[0];
    vec[1].len = len - vec[0].len;
    return 2;
}

uint32_t ByteBuffer::peekbytes(uint8_t *data, uint32_t len)
{
    IoVec vec[2];
    const uint8_t n = peekiovec(vec, len);
    uint32_t copied = 0;
    for (uint8_t i = 0; i < n; i++) {
        memcpy(data + copied, vec[i].data, vec[i].len);
        copied += vec[i].len;
    }
    return copied;
}

uint32_t ByteBuffer::read(uint8_t *data, uint32_t len)
{
    const uint32_t n = peekbytes(data, len);
    // The head moves after the copy, because moving it lets the producer overwrite those bytes.
    advance(n);
    return n;
}

bool ByteBuffer::read_byte(uint8_t *data)
{
    return read(data, 1) == 1;
}
