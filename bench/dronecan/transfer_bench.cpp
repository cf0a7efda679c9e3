// The transfer layer's throughput, frames per host second, for single-frame NodeStatus and
// multi-frame GetNodeInfo replies, both ways: queue and take off the frames, reassemble and
// decode them. And the pool a pending multi-frame reception holds.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "lib/dronecan/generated/dsdl_types.h"
#include "lib/dronecan/transport.h"

namespace {

// A node gives the library its own address and its pool's, so it must stay where it was
// constructed: after a copy or move the callbacks and the allocator would still use the old
// object.
struct Node {
    CanardInstance ins;
    alignas(8) uint8_t pool[16384];
    uint32_t delivered = 0;
    explicit Node(uint8_t id)
    {
        canardInit(&ins, pool, sizeof(pool), on_reception, should_accept, this);
        canardSetLocalNodeID(&ins, id);
    }
    // Asked at the start of a transfer. The signature set here goes into the CRC check of a
    // multi-frame transfer. For a response only the kind is tested, not the type number, which is
    // why the made-up type 1 in BM_PoolPerPendingTransfer gets in.
    static bool should_accept(const CanardInstance *, uint64_t *sig, uint16_t type, CanardTransferType kind, uint8_t)
    {
        if (kind == CanardTransferTypeBroadcast && type == dsdl::uavcan_protocol_NodeStatus::ID) {
            *sig = dsdl::uavcan_protocol_NodeStatus::SIGNATURE;
            return true;
        }
        *sig = dsdl::uavcan_protocol_GetNodeInfo_Response::SIGNATURE;
        return kind == CanardTransferTypeResponse;
    }
    static void on_reception(CanardInstance *ins, CanardRxTransfer *t)
    {
        Node *n = static_cast<Node *>(canardGetUserReference(ins));
        dsdl::uavcan_protocol_GetNodeInfo_Response rsp;
        dsdl::uavcan_protocol_NodeStatus st;
        // decode returns true on failure, so delivered counts only transfers that were both
        // reassembled and decoded.
        const bool bad = t->transfer_type == CanardTransferTypeBroadcast ? dsdl::decode(t, st) : dsdl::decode(t, rsp);
        n->delivered += bad ? 0 : 1;
    }
};

// Carries every queued frame from tx to rx, one time step per frame. The queue stays linked during
// the walk; the emptied interface mask marks a frame as sent, and the clean-up then frees it.
// Otherwise the next pass would deliver it again and the pool would fill up.
uint32_t pass(Node &tx, Node &rx, uint64_t &now)
{
    uint32_t frames = 0;
    for (CanardTxQueueItem *i = canardTxQueueHead(&tx.ins); i != nullptr; i = i->next) {
        canardHandleRxFrame(&rx.ins, &i->frame, now++);
        i->frame.iface_mask = 0;
        frames++;
    }
    canardCleanupStaleTransfers(&tx.ins, now);
    return frames;
}

void BM_NodeStatus(benchmark::State &state)
{
    Node a(10), b(20);
    dsdl::uavcan_protocol_NodeStatus st = {};
    uint8_t buf[dsdl::uavcan_protocol_NodeStatus::MAX_SIZE];
    uint8_t tid = 0;
    uint64_t now = 1;
    uint64_t frames = 0;
    for (auto _ : state) {
        st.uptime_sec++;
        const uint32_t len = dsdl::encode(st, buf);
        CanardTxTransfer t = {CanardTransferTypeBroadcast, st.SIGNATURE, st.ID, &tid, 31, buf, uint16_t(len), 1, ~0ULL};
        // The library advances tid through the pointer, so successive broadcasts are not taken for
        // repeats.
        canardBroadcastObj(&a.ins, &t);
        frames += pass(a, b, now);
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    if (b.delivered != state.iterations()) {
        state.SkipWithError("transfers lost");
    }
}
BENCHMARK(BM_NodeStatus);

void BM_GetNodeInfoReply(benchmark::State &state)
{
    Node a(10), b(20);
    dsdl::uavcan_protocol_GetNodeInfo_Response rsp = {};
    rsp.name.len = 40;
    memset(rsp.name.data, 'n', rsp.name.len);
    uint8_t buf[dsdl::uavcan_protocol_GetNodeInfo_Response::MAX_SIZE];
    uint64_t now = 1;
    uint64_t frames = 0;
    uint8_t tid = 0;
    for (auto _ : state) {
        const uint32_t len = dsdl::encode(rsp, buf);
        CanardTxTransfer t = {CanardTransferTypeResponse, rsp.SIGNATURE, rsp.ID, &tid, 16, buf, uint16_t(len), 1, ~0ULL};
        canardRequestOrRespondObj(&a.ins, 20, &t);
        // A response keeps the transfer ID it was given, so it is advanced here by hand, within
        // five bits: 31 is followed by 0. With an unchanged ID the receiver could drop the next
        // reply as a repeat.
        tid = uint8_t((tid + 1) & 31);
        frames += pass(a, b, now);
    }
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    if (b.delivered != state.iterations()) {
        state.SkipWithError("transfers lost");
    }
}
BENCHMARK(BM_GetNodeInfoReply);

// Pool bytes held while a reception waits for its last frame, by payload length.
void BM_PoolPerPendingTransfer(benchmark::State &state)
{
    const uint16_t payload_len = uint16_t(state.range(0));
    std::vector<uint8_t> payload(payload_len, 0x5A);
    uint32_t blocks = 0;
    for (auto _ : state) {
        // Fresh nodes each time, so the receiver's pool starts empty and holds nothing but this
        // one reception.
        Node a(10), b(20);
        uint8_t tid = 0;
        CanardTxTransfer t = {CanardTransferTypeResponse, 1, 1, &tid, 16, payload.data(), payload_len, 1, ~0ULL};
        canardRequestOrRespondObj(&a.ins, 20, &t);
        uint64_t now = 1;
        // Stops before the last frame, which leaves the reception open. With 16 bytes, the payload
        // and its 2-byte CRC fill three classic CAN frames (7, 7 and 4 bytes), and two of them are
        // fed.
        for (CanardTxQueueItem *i = canardTxQueueHead(&a.ins); i != nullptr && i->next != nullptr; i = i->next) {
            canardHandleRxFrame(&b.ins, &i->frame, now++);
        }
        blocks = canardGetPoolAllocatorStatistics(&b.ins).current_usage_blocks;
    }
    state.counters["pool_bytes"] = double(blocks * CANARD_MEM_BLOCK_SIZE);
    state.counters["block_bytes"] = double(CANARD_MEM_BLOCK_SIZE);
}
BENCHMARK(BM_PoolPerPendingTransfer)->Arg(16)->Arg(64)->Arg(274);

} // namespace

BENCHMARK_MAIN();
