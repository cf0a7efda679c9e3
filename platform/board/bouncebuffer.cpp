/*
 * Lends a transfer a DMA-capable buffer when the caller's own fails mem_is_dma_safe. A setup call
 * swaps the caller's pointer for dma_buf, and the matching finish call recognises a bounced
 * transfer by that pointer, so it must be given the one setup left behind. A record holds a single
 * buffer, which serves one bounced transfer at a time.
 */
#include "platform/board/bouncebuffer.h"

#include <string.h>

#include "platform/board/malloc.h"

namespace {

void *dma_alloc(const bouncebuffer_t *bb, uint32_t size)
{
    return bb->on_axi_sram ? malloc_axi_sram(size) : malloc_dma(size);
}

// Makes the DMA buffer at least size bytes; false (and no buffer) when that fails.
bool ensure_size(bouncebuffer_t *bb, uint32_t size)
{
    if (bb->size >= size && bb->dma_buf != nullptr) {
        return true;
    }
    // The old buffer is freed before the new one is taken, so its contents are lost but the two
    // never need room at once.
    ChibiOS::free(bb->dma_buf);
    bb->dma_buf = static_cast<uint8_t *>(dma_alloc(bb, size));
    bb->size = bb->dma_buf != nullptr ? size : 0;
    return bb->dma_buf != nullptr;
}

} // namespace

void bouncebuffer_init(bouncebuffer_t **bouncebuffer, uint32_t prealloc_size, bool axi_sram)
{
    bouncebuffer_t *bb = static_cast<bouncebuffer_t *>(ChibiOS::calloc(1, sizeof(bouncebuffer_t)));
    *bouncebuffer = bb;
    if (bb == nullptr) {
        return;
    }
    bb->on_axi_sram = axi_sram;
    if (prealloc_size > 0) {
        // Failing here is not fatal: size stays 0 from calloc, and the first bounced transfer
        // tries again through ensure_size.
        bb->dma_buf = static_cast<uint8_t *>(dma_alloc(bb, prealloc_size));
        if (bb->dma_buf != nullptr) {
            bb->size = prealloc_size;
        }
    }
}

bool bouncebuffer_setup_read(bouncebuffer_t *bb, uint8_t **buf, uint32_t size)
{
    if (bb == nullptr || mem_is_dma_safe(*buf, size, bb->on_axi_sram)) {
        return true;
    }
    bb->orig_buf = *buf;
    if (!ensure_size(bb, size)) {
        return false;
    }
    *buf = bb->dma_buf;
    bb->busy = true;
    return true;
}

void bouncebuffer_finish_read(bouncebuffer_t *bb, const uint8_t *buf, uint32_t size)
{
    if (bb == nullptr || buf != bb->dma_buf || buf == nullptr) {
        return;
    }
    // A read set up with a null buffer is bounced too, and its bytes are dropped here.
    if (bb->orig_buf != nullptr) {
        memcpy(bb->orig_buf, bb->dma_buf, size);
    }
    bb->busy = false;
}

bool bouncebuffer_setup_write(bouncebuffer_t *bb, const uint8_t **buf, uint32_t size)
{
    if (bb == nullptr || mem_is_dma_safe(*buf, size, bb->on_axi_sram)) {
        return true;
    }
    if (!ensure_size(bb, size)) {
        return false;
    }
    if (*buf != nullptr) {
        memcpy(bb->dma_buf, *buf, size);
    }
    *buf = bb->dma_buf;
    bb->busy = true;
    return true;
}

void bouncebuffer_finish_write(bouncebuffer_t *bb, const uint8_t *buf)
{
    if (bb != nullptr && buf != nullptr && buf == bb->dma_buf) {
        bb->busy = false;
    }
}

void bouncebuffer_abort(bouncebuffer_t *bb)
{
    if (bb != nullptr) {
        bb->busy = false;
    }
}
