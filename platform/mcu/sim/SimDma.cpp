// DMA stream ownership, simulated: who holds each stream, and starts that found it taken.
#include "platform/mcu/dma.h"
#include "platform/mcu/sim/Critical.h"
#include "platform/mcu/sim/bus_internal.h"
#include "platform/mcu/sim/bus_sim.h"

namespace mcu {
namespace sim {

namespace {

// Keeps one owner pointer per stream, claimed by allocate and given back by release, and counts
// the claims that met another owner until dma_power_up clears both.
struct Streams {
    const void *owner[dma::STREAM_COUNT] = {};
    uint32_t conflicts = 0;
};

Streams &streams()
{
    static Streams s;
    return s;
}

} // namespace

void dma_power_up()
{
    streams() = Streams{};
}

uint32_t dma_conflicts()
{
    return streams().conflicts;
}

void buses_power_up()
{
    dma_power_up();
    gpio_power_up();
    spi_power_up();
    i2c_power_up();
    adc_power_up();
}

} // namespace sim

namespace dma {

// An invalid stream has nothing to claim and succeeds. A repeated claim by the same owner also
// succeeds but is not counted, so a single release frees the stream.
bool allocate(uint8_t stream, const void *owner)
{
    if (!stream_valid(stream)) {
        return true;
    }
    sim::Critical lock;
    sim::Streams &s = sim::streams();
    if (s.owner[stream] != nullptr && s.owner[stream] != owner) {
        s.conflicts++;
        return false;
    }
    s.owner[stream] = owner;
    return true;
}

void release(uint8_t stream, const void *owner)
{
    if (!stream_valid(stream)) {
        return;
    }
    sim::Critical lock;
    sim::Streams &s = sim::streams();
    // A caller that is not the holder changes nothing, so a failed claimant can release without
    // taking the stream from its owner.
    if (s.owner[stream] == owner) {
        s.owner[stream] = nullptr;
    }
}

const void *owner(uint8_t stream)
{
    return stream_valid(stream) ? sim::streams().owner[stream] : nullptr;
}

} // namespace dma
} // namespace mcu
