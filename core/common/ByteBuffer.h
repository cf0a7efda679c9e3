#pragma once

#include <stddef.h>
#include <stdint.h>

/*
 * Byte ring for one producer and one consumer, which may be different threads or an
 * interrupt handler: only the producer moves the write index, only the consumer the read
 * index. One byte always stays free, so a ring of size N holds N - 1 bytes.
 */
class ByteBuffer {
public:
    // One contiguous piece of the ring.
    struct IoVec {
        uint8_t *data;
        uint32_t len;
    };

    // Zero-filled storage of size bytes; size 0 when it cannot be allocated.
    explicit ByteBuffer(uint32_t size);
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer &) = delete;
    ByteBuffer &operator=(const ByteBuffer &) = delete;

    // The caller excludes both sides while these move both indices.
    bool set_size(uint32_t size);
    bool set_size_best(uint32_t size);
    void clear(void);

    uint32_t available(void) const;
    uint32_t space(void) const;
    bool is_empty(void) const;
    uint32_t get_size(void) const { return _size; }

    // Producer side.
    uint32_t write(const uint8_t *data, uint32_t len);
    uint8_t reserve(IoVec vec[2], uint32_t len);
    bool commit(uint32_t len);

    // Consumer side.
    uint32_t read(uint8_t *data, uint32_t len);
    bool read_byte(uint8_t *data);
    uint32_t peekbytes(uint8_t *data, uint32_t len);
    uint8_t peekiovec(IoVec vec[2], uint32_t len);
    const uint8_t *readptr(uint32_t &available_bytes);
    bool advance(uint32_t n);

private:
    uint8_t *_buf = nullptr;
    uint32_t _size = 0;
    uint32_t _head = 0; // read index
    uint32_t _tail = 0; // write index
    bool _external_buf = false;

    uint32_t load_head() const;
    uint32_t load_tail() const;
    void store_head(uint32_t v);
    void store_tail(uint32_t v);
};
