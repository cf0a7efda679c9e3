/*
 * The live log streamed to a ground station that asked for it, in 200-byte blocks
 * (REMOTE_LOG_DATA_BLOCK). Every block is kept until the station acknowledges it and sent
 * again when it asks or stays silent about it; a silent station ends the stream.
 *
 * Producers in any thread and the main thread's send passes share the queues under one
 * semaphore, each taken without waiting (a producer that finds it busy drops its record).
 */
#pragma once

#include <stdint.h>

#include "core/hal/Semaphores.h"
#include "link/logger/ZV_Logger_Backend.h"
#include "link/logger/ZV_Logger_TransferLink.h"

// A backend that keeps no logs of its own: the queries about stored logs answer zero and erasing
// does nothing. A block is in one place at a time, namely the free list, the current block, or the
// pending, sent or retry queue.
class ZV_Logger_MAVLink : public ZV_Logger_Backend {
public:
    // The fill level of a block is held in 8 bits, so this cannot exceed 255. It must also cover
    // the message payload, which is copied whole from the block.
    static constexpr uint16_t BLOCK_DATA = 200;
    // The data plus three 4-byte fields: number, send time and a 32-bit pointer. With 64-bit
    // pointers a block takes more than the budget counts.
    static constexpr uint16_t BLOCK_COST = 212;
    // With fewer blocks than this, Init() leaves the backend off.
    static constexpr uint8_t MIN_BLOCKS = 8;
    static constexpr uint8_t MAX_BLOCKS_PER_SEND = 8;
    static constexpr uint32_t RESEND_AFTER_MS = 100;
    static constexpr uint32_t SILENCE_STOP_MS = 10000;
    // Marks a block on the free list.
    static constexpr uint32_t UNUSED_SEQNO = 9876543;
    // Sequence numbers of REMOTE_LOG_BLOCK_STATUS that are commands.
    static constexpr uint32_t CMD_START_STREAMING = 0x7ffffffe;
    static constexpr uint32_t CMD_STOP_STREAMING = 0x7ffffffd;
    static constexpr uint8_t COMPONENT_ID = 155;

    ZV_Logger_MAVLink(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer);
    ~ZV_Logger_MAVLink() override;

    // The factory the vehicle registers for LOG_BACKEND_TYPE bit 2.
    static ZV_Logger_Backend *probe(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer);

    bool CardInserted() const override { return true; }
    void EraseAll() override {}
    uint16_t find_last_log() override { return 0; }
    void get_log_boundaries(uint16_t, uint32_t &start_page, uint32_t &end_page) override
    {
        start_page = 0;
        end_page = 0;
    }
    void get_log_info(uint16_t, uint32_t &size, uint32_t &time_utc) override
    {
        size = 0;
        time_utc = 0;
    }
    int16_t get_log_data(uint16_t, uint16_t, uint32_t, uint16_t, uint8_t *) override { return 0; }
    uint16_t get_num_logs() override { return 0; }
    // True once the pool exists, even if no station is listening.
    bool logging_started() const override { return _initialised; }
    void Init() override;
    uint32_t bufferspace_available() override;
    void PrepForArming() override {}
    void vehicle_was_disarmed() override {}
    void stop_logging() override;
    void remote_log_block_status_msg(ZV_Logger_TransferLink &link, const mavlink_message_t &msg) override;
    bool logging_enabled() const override { return true; }
    // Without a stream, records have nowhere to go, so that counts as failed although
    // logging_enabled() stays true.
    bool logging_failed() const override { return !_sending_to_client; }
    void periodic_10Hz(const uint32_t now) override;
    void periodic_1Hz() override;
    bool WritesOK() const override { return _sending_to_client; }
    void push_log_blocks() override;
    bool _WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical) override;

    // Figures.
    uint8_t block_count() const { return _blockcount; }
    // Counts repeats after a timeout; those the station asked for are in the retry queue's
    // sent_count.
    uint32_t resends() const { return _stats.resends; }
    bool streaming() const { return _sending_to_client; }

private:
    // The single next pointer serves the free list and the queues alike, which is why a block
    // cannot be in two of them.
    struct dm_block {
        uint32_t seqno;
        uint8_t buf[BLOCK_DATA];
        uint32_t last_sent;
        dm_block *next;
    };
    struct dm_block_queue {
        // Blocks sent from this queue since the stream started, not its present length.
        uint32_t sent_count;
        dm_block *oldest;
        dm_block *youngest;
    };

    // Owns the array; the other block pointers point into it and are never freed singly.
    dm_block *_blocks = nullptr;
    uint8_t _blockcount = 0;
    // Has to match the length of the free list at all times, since free space is worked out from
    // it.
    uint8_t _blockcount_free = 0;
    dm_block *_blocks_free = nullptr;
    dm_block_queue _blocks_pending{};
    dm_block_queue _blocks_sent{};
    dm_block_queue _blocks_retry{};
    // Null between blocks. While it is being filled it belongs to no queue.
    dm_block *_current_block = nullptr;
    // Between writes this is 0 to 199, because a full block is queued at once and the length set
    // back to 0.
    uint8_t _latest_block_len = 0;
    uint32_t _next_seq_num = 0;

    // Not owned. It stays set after the stream stops and is replaced by the next start command.
    ZV_Logger_TransferLink *_link = nullptr;
    uint8_t _target_system_id = 0;
    uint8_t _target_component_id = 0;
    bool _sending_to_client = false;
    uint32_t _last_send_time = 0;
    uint32_t _last_response_time = 0;
    // Counts packets, so a repeated block gets a new value here while its seqno stays the same.
    // Wraps from 255 to 0.
    uint8_t _packet_seq = 0;

    struct {
        uint32_t dropped;
        uint32_t resends;
        // The 16-bit state fields are sums over collection_count samples, not current sizes.
        uint16_t state_free;
        uint8_t state_free_min, state_free_max;
        uint16_t state_pending;
        uint8_t state_pending_min, state_pending_max;
        uint16_t state_sent;
        uint8_t state_sent_min, state_sent_max;
        uint16_t state_retry;
        uint8_t collection_count;
    } _stats{};

    HAL_Semaphore _sem;

    void free_all_blocks();
    void stats_init();
    void stats_reset();
    void stats_collect();
    void stats_log();
    uint8_t stack_size(const dm_block *stack) const;
    uint8_t queue_size(const dm_block_queue &queue) const;
    // Returns null when the pool is used up; otherwise the block belongs to the caller until it is
    // queued.
    dm_block *next_block();
    void enqueue_block(dm_block_queue &queue, dm_block *block);
    bool free_seqno_from_queue(uint32_t seqno, dm_block_queue &queue);
    bool send_log_block(dm_block &block);
    // Stops at the first failed send and returns false; reaching the limit for one call still
    // returns true.
    bool send_log_blocks_from_queue(dm_block_queue &queue);
    void do_resends(uint32_t now);
    void handle_ack(ZV_Logger_TransferLink &link, const mavlink_message_t &msg, uint32_t seqno);
    // Needs the semaphore held by the caller, like the other methods that move blocks.
    void handle_retry(uint32_t seqno);
};
