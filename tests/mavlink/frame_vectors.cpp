/*
 * Loads the frame vectors from the file that the build names in ZV_MAVLINK_VECTORS, one JSON
 * object per line. The first call of frame_vectors() runs load(), and later calls reuse its
 * result. A file that cannot be opened or a line that does not parse gives an empty list, so users
 * must check for that or their loops pass without testing anything.
 */
#include "tests/mavlink/frame_vectors.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#ifndef ZV_MAVLINK_VECTORS
#error "ZV_MAVLINK_VECTORS must name frames.jsonl"
#endif

// Reads two digits per byte; an odd last digit is dropped, so "0aff1" gives 0a ff.
std::vector<uint8_t> from_hex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

std::string FrameVector::label() const
{
    return name + " (frames.jsonl line " + std::to_string(line) + ")";
}

namespace {

std::vector<FrameVector> load()
{
    std::vector<FrameVector> out;
    std::ifstream in(ZV_MAVLINK_VECTORS);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", ZV_MAVLINK_VECTORS);
        return out;
    }
    std::string text;
    size_t line = 0;
    while (std::getline(in, text)) {
        // Counted before blank lines are skipped, so that label() names the real line in the file.
        line++;
        if (text.empty()) {
            continue;
        }
        mini_json::Value v;
        if (!mini_json::parse(text, &v)) {
            std::fprintf(stderr, "frames.jsonl line %zu is not JSON\n", line);
            // Also discards the vectors already read, so no test runs on part of the set.
            return {};
        }
        FrameVector f;
        f.line = line;
        f.name = v["name"].text;
        // std::stoul throws on text that does not start with a number, so such a value is not
        // taken for 0.
        f.id = uint32_t(std::stoul(v["id"].text));
        f.crc_extra = std::stoi(v["crc_extra"].text);
        f.version = std::stoi(v["version"].text);
        f.is_signed = v["signed"].boolean;
        f.seq = uint8_t(std::stoul(v["seq"].text));
        f.sysid = uint8_t(std::stoul(v["sysid"].text));
        f.compid = uint8_t(std::stoul(v["compid"].text));
        f.bytes = from_hex(v["hex"].text);
        f.fields = v["fields"];
        // Unsigned frames keep link id 0 and an empty key.
        if (f.is_signed) {
            f.link_id = uint8_t(std::stoul(v["link_id"].text));
            f.key = from_hex(v["key_hex"].text);
        }
        out.push_back(f);
    }
    return out;
}

}  // namespace

const std::vector<FrameVector>& frame_vectors()
{
    static const std::vector<FrameVector> vectors = load();
    return vectors;
}
