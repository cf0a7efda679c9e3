#pragma once

#include <stdint.h>

#include "ZV_RCTelemetry.h"

// Cuts the queued texts into passthrough 0x5000 chunks, each sent a few times over.
class ZV_Frsky_TextChunker {
public:
    // The next chunk to send; false when no text waits.
    bool get_next_msg_chunk(ZV_RCTelemetry &telem, uint32_t &chunk);

    static uint8_t repeats_for_rate(float avg_packet_rate);

private:
    uint32_t build_chunk(const ZV_RCTelemetry::Text &text, bool &ends);

    ZV_RCTelemetry::Text _text{};
    bool _have_text = false;
    uint8_t _next_char = 0;
    uint32_t _chunk = 0;
    bool _chunk_ends = false;
    uint8_t _sent = 0;
};
