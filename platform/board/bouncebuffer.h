/*
 * Bounce buffers let a bus transfer use DMA with a caller's buffer that DMA cannot reach: the
 * data go through a DMA-capable buffer owned by the bus device, grown as transfers need.
 */
#pragma once

#include <stdint.h>

struct bouncebuffer_t {
    uint8_t *dma_buf;
    uint8_t *orig_buf;  // the caller's buffer of the read in progress
    uint32_t size;      // bytes of dma_buf; 0 exactly when dma_buf is null
    uint8_t busy;       // set while a transfer uses dma_buf
    uint8_t on_axi_sram;
};

// Allocates the record and, with prealloc_size > 0, a DMA buffer of that size.
void bouncebuffer_init(bouncebuffer_t **bouncebuffer, uint32_t prealloc_size, bool axi_sram);
// True when the transfer may go ahead: buf is left alone when it is DMA-safe (or bb is
// null), else it is replaced by the DMA buffer. False when no DMA buffer could be had.
bool bouncebuffer_setup_read(bouncebuffer_t *bouncebuffer, uint8_t **buf, uint32_t size);
// Copies the received bytes back to the caller's buffer.
void bouncebuffer_finish_read(bouncebuffer_t *bouncebuffer, const uint8_t *buf, uint32_t size);
// As setup_read, and the caller's data are copied into the DMA buffer.
bool bouncebuffer_setup_write(bouncebuffer_t *bouncebuffer, const uint8_t **buf, uint32_t size);
void bouncebuffer_finish_write(bouncebuffer_t *bouncebuffer, const uint8_t *buf);
void bouncebuffer_abort(bouncebuffer_t *bouncebuffer);
