/*
 * Cuts queued text into four-character chunks and repeats each one according to the packet rate.
 * The text leaves the telemetry queue only after the last copy of its final chunk.
 */
#include "ZV_Frsky_TextChunker.h"

uint8_t ZV_Frsky_TextChunker::repeats_for_rate(float avg_packet_rate)
{
    if (avg_packet_rate < 20) {
        return 2;
    }
    return avg_packet_rate < 30 ? 3 : 4;
}

uint32_t ZV_Frsky_TextChunker::build_chunk(const ZV_RCTelemetry::Text &text, bool &ends)
{
    uint32_t chunk = 0;
    ends = false;
    for (uint8_t i = 0; i < 4 && !ends; i++) {
        const char c = _next_char < ZV_RCTelemetry::TEXT_MAX_CHARS ? text.text[_next_char] : 0;
        if (c == 0) {
            ends = true;
            break;
        }
        // 7-bit characters: the top bits of the last chunk carry the severity
        chunk |= uint32_t(uint8_t(c) & 0x7F) << (24 - 8 * i);
        _next_char++;
        ends = _next_char >= ZV_RCTelemetry::TEXT_MAX_CHARS;
    }
    if (ends) {
        const uint8_t sev = text.severity & 0x07;
        // Severity bits 2, 1 and 0 land in bits 23, 15 and 7, which the 7-bit characters leave
        // free. "HI" with severity 6 gives 0x48C98000.
        chunk |= (uint32_t(sev & 0x4) << 21) | (uint32_t(sev & 0x2) << 14) | (uint32_t(sev & 0x1) << 7);
    }
    return chunk;
}

bool ZV_Frsky_TextChunker::get_next_msg_chunk(ZV_RCTelemetry &telem, uint32_t &chunk)
{
    if (_sent == 0) {
        if (!_have_text) {
            if (!telem.peek_text(_text)) {
                return false;
            }
            _have_text = true;
            _next_char = 0;
        }
        _chunk = build_chunk(_text, _chunk_ends);
    }
    chunk = _chunk;
    // The rate is read afresh for each copy; the >= ends the repeats even if the limit has dropped
    // below the copies already sent.
    if (++_sent >= repeats_for_rate(telem.avg_packet_rate())) {
        _sent = 0;
        if (_chunk_ends) {
            _have_text = false;
            telem.pop_text();
        }
    }
    return true;
}
