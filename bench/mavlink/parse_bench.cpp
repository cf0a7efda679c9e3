// Frame parser throughput over a recorded stream: every frame of the test vectors, in MAVLink 1
// and 2, signed and unsigned, repeated to about 1 MB; once clean, once with a damaged frame or
// garbage between every two good ones.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/mavlink/mavlink.h"

namespace {

// Takes the hex text out of each line that has a "hex" field and skips the others. A vector file
// that can't be opened gives an empty list, which parse() reports as an error.
std::vector<std::vector<uint8_t>> recorded_frames()
{
    std::vector<std::vector<uint8_t>> frames;
    std::ifstream in(ZV_MAVLINK_VECTORS);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find("\"hex\":\"");
        if (at == std::string::npos) {
            continue;
        }
        // Seven is the length of the searched text, quotes and colon included, so start is the
        // first hex digit.
        const size_t start = at + 7;
        const std::string hex = line.substr(start, line.find('"', start) - start);
        std::vector<uint8_t> f;
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            f.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        }
        frames.push_back(f);
    }
    return frames;
}

// Whole rounds over the frames are appended and the size is tested only between rounds, so the
// stream can end somewhat above 1,000,000 bytes. Only the good frames are counted in packets.
std::vector<uint8_t> make_stream(bool noisy, size_t* packets)
{
    const std::vector<std::vector<uint8_t>> frames = recorded_frames();
    std::vector<uint8_t> stream;
    // The fixed seed gives the same damage in every run, so results can be compared.
    std::mt19937 rng(7);
    *packets = 0;
    while (!frames.empty() && stream.size() < 1000000) {
        for (const std::vector<uint8_t>& f : frames) {
            if (noisy) {
                // A frame cut short or with a byte changed, under its checksum either way.
                std::vector<uint8_t> junk = frames[rng() % frames.size()];
                // Header, payload and checksum, without a signature. A MAVLink 1 frame with 9
                // payload bytes gives 6 + 9 + 2 = 17, so a cut leaves 1 to 16 bytes and a change
                // hits index 1 to 16, never the start byte.
                const size_t checked = (junk[0] == MAVLINK_STX ? 10 : 6) + junk[1] + 2;
                if (rng() % 2) {
                    junk.resize(1 + rng() % (checked - 1));
                } else {
                    junk[1 + rng() % (checked - 1)] ^= 0x5A;
                }
                stream.insert(stream.end(), junk.begin(), junk.end());
            }
            stream.insert(stream.end(), f.begin(), f.end());
            (*packets)++;
        }
    }
    return stream;
}

void parse(benchmark::State& state, bool noisy)
{
    size_t packets = 0;
    const std::vector<uint8_t> stream = make_stream(noisy, &packets);
    if (stream.empty()) {
        state.SkipWithError("no test vectors");
        return;
    }
    mavlink_message_t msg;
    size_t received = 0;
    for (auto _ : state) {
        // Drops any half-parsed frame left by the previous pass, so each pass starts from the same
        // state.
        mavlink_reset_channel_status(MAVLINK_COMM_0);
        received = 0;
        for (uint8_t b : stream) {
            if (mavlink_parse_char(MAVLINK_COMM_0, b, &msg, nullptr)) {
                received++;
                // One byte can complete more than one message, so the buffered ones are drained
                // before the next byte goes in.
                while (mavlink_parse_buffered(MAVLINK_COMM_0, &msg, nullptr)) {
                    received++;
                }
            }
        }
        benchmark::DoNotOptimize(received);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    state.counters["packets"] = benchmark::Counter(double(received) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    // Good frames put in minus messages received in the last pass.
    state.counters["lost"] = double(packets) - double(received);
}

void BM_ParseRecordedStream(benchmark::State& state) { parse(state, false); }
void BM_ParseDamagedStream(benchmark::State& state) { parse(state, true); }

}  // namespace

BENCHMARK(BM_ParseRecordedStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseDamagedStream)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
