/*
 * Stores printed bytes while they fit and counts the rest, so 10 bytes into a size of 4 store 4
 * and leave _offs at 10; no terminator is added.
 */
#include "core/hal/BufferPrinter.h"

size_t BufferPrinter::write(uint8_t c)
{
    if (_offs < _size) {
        _str[_offs] = char(c);
    }
    _offs++;
    return 1;
}

size_t BufferPrinter::write(const uint8_t *buffer, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        write(buffer[i]);
    }
    return size;
}
