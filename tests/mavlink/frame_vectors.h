#pragma once

// The frames of the independent test vectors (frames.jsonl), read at test time.

#include <cstdint>
#include <string>
#include <vector>

#include "tests/mavlink/mini_json.h"

struct FrameVector {
    size_t line = 0;
    std::string name;
    uint32_t id = 0;
    int crc_extra = 0;
    int version = 0;
    bool is_signed = false;
    uint8_t seq = 0, sysid = 0, compid = 0;
    std::vector<uint8_t> bytes;
    mini_json::Value fields;
    uint8_t link_id = 0;
    std::vector<uint8_t> key;   // signed frames only

    std::string label() const;  // for failure messages
};

// Every vector; an empty list (with a message on stderr) when the file cannot be read.
const std::vector<FrameVector>& frame_vectors();

std::vector<uint8_t> from_hex(const std::string& hex);
