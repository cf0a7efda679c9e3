/*
 * Packs log records into numbered blocks from a fixed pool and streams them over a MAVLink link.
 * _WritePrioritisedBlock() fills the current block and puts it on the pending queue once full;
 * push_log_blocks() sends it and moves it to the sent queue. There it waits until
 * remote_log_block_status_msg() brings an acknowledgement, which frees it, or a request to repeat
 * it, which moves it to the retry queue. Init() has to build the pool first, and sending starts
 * with the station's start command, which empties the pool and restarts the numbering.
 */
#include "link/logger/ZV_Logger_MAVLink.h"

#include <new>
#include <string.h>

#include "core/frame/ZV_InternalError.h"
#include "core/hal/ZV_HAL.h"
#include "link/logger/LoggerMessageWriter.h"
#include "link/logger/ZV_Logger.h"

namespace {

// Upper limit on the walks over the sent queue in one do_resends() call.
constexpr uint8_t MAX_RESEND_PASSES = 5;

// The semaphore if it is free at once; no path here waits for it.
class NowaitHold {
public:
    // Callers must check held() before touching anything the semaphore guards.
    explicit NowaitHold(HAL_Semaphore &sem) : _sem(sem), _held(sem.take_nonblocking()) {}
    ~NowaitHold()
    {
        if (_held) {
            _sem.give();
        }
    }
    // A copy would give the semaphore back a second time.
    NowaitHold(const NowaitHold &) = delete;
    NowaitHold &operator=(const NowaitHold &) = delete;
    bool held() const { return _held; }

private:
    HAL_Semaphore &_sem;
    bool _held;
};

} // namespace

ZV_Logger_MAVLink::ZV_Logger_MAVLink(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
    : ZV_Logger_Backend(front, writer)
{
    // LOG_MAV_BUFSIZE of 0 or below is no pool at all.
    const int8_t kb = front._mav_bufsize.get();
    // Whole blocks that fit the budget: 8 kB gives 8192 / 212 = 38. The counters are 8 bits wide,
    // so 64 kB, which would give 309, is capped at 255.
    const uint32_t blocks = kb > 0 ? uint32_t(kb) * 1024U / BLOCK_COST : 0;
    _blockcount = uint8_t(blocks > 255 ? 255 : blocks);
}

ZV_Logger_MAVLink::~ZV_Logger_MAVLink()
{
    delete[] _blocks;
}

ZV_Logger_Backend *ZV_Logger_MAVLink::probe(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
{
    return new (std::nothrow) ZV_Logger_MAVLink(front, writer);
}

// Halves the pool until an allocation succeeds: 38 blocks, then 19, then 9, and gives up at 4,
// below MIN_BLOCKS. In that case _initialised stays false, and the writing and sending paths do
// nothing.
void ZV_Logger_MAVLink::Init()
{
    while (_blocks == nullptr && _blockcount >= MIN_BLOCKS) {
        _blocks = new (std::nothrow) dm_block[_blockcount]();
        if (_blocks == nullptr) {
            _blockcount = uint8_t(_blockcount / 2);
        }
    }
    if (_blocks == nullptr) {
        _blockcount = 0;
        return;
    }
    free_all_blocks();
    stats_init();
    _initialised = true;
}

// Returns the whole pool to the free list, including a partly filled current block, whose data is
// lost. Replacing the queues also zeroes their sent counts. Once streaming is possible this must
// run under the semaphore, as it does from handle_ack().
void ZV_Logger_MAVLink::free_all_blocks()
{
    _blocks_free = nullptr;
    _current_block = nullptr;
    _latest_block_len = 0;
    _blocks_pending = dm_block_queue{};
    _blocks_sent = dm_block_queue{};
    _blocks_retry = dm_block_queue{};
    for (uint8_t i = 0; i < _blockcount; i++) {
        _blocks[i].seqno = UNUSED_SEQNO;
        _blocks[i].next = _blocks_free;
        _blocks_free = &_blocks[i];
    }
    _blockcount_free = _blockcount;
}

uint32_t ZV_Logger_MAVLink::bufferspace_available()
{
    if (!_initialised) {
        return 0;
    }
    // A record may span blocks, so the room in the current one counts too: 50 bytes used and 3
    // free blocks give 150 + 600 = 750.
    const uint32_t in_current = _current_block != nullptr ? uint32_t(BLOCK_DATA - _latest_block_len) : 0;
    return in_current + uint32_t(_blockcount_free) * BLOCK_DATA;
}

// Blocks stay in their queues until the next start command empties them.
void ZV_Logger_MAVLink::stop_logging()
{
    _sending_to_client = false;
    _last_response_time = ZV_HAL::millis();
}

ZV_Logger_MAVLink::dm_block *ZV_Logger_MAVLink::next_block()
{
    dm_block *b = _blocks_free;
    if (b == nullptr) {
        return nullptr;
    }
    _blocks_free = b->next;
    _blockcount_free--;
    // Numbered when taken rather than when sent, so the numbers follow the order of the data and a
    // repeated block keeps its own.
    b->seqno = _next_seq_num++;
    b->last_sent = 0;
    b->next = nullptr;
    memset(b->buf, 0, sizeof(b->buf));
    return b;
}

// Appends at the youngest end. The link is cleared first, so a block must already be unlinked from
// its old queue or the rest of that queue is lost.
void ZV_Logger_MAVLink::enqueue_block(dm_block_queue &queue, dm_block *block)
{
    block->next = nullptr;
    if (queue.youngest != nullptr) {
        queue.youngest->next = block;
    } else {
        queue.oldest = block;
    }
    queue.youngest = block;
}

bool ZV_Logger_MAVLink::_WritePrioritisedBlock(const void *pBuffer, uint16_t size, bool is_critical)
{
    NowaitHold hold(_sem);
    if (!hold.held()) {
        _dropped++;
        return false;
    }
    if (!WriteBlockCheckStartupMessages()) {
        return false;
    }
    // Room for the whole record is checked before any byte is copied, so a record is never left
    // half written for lack of space. Shortage during the startup messages is not counted as a
    // drop.
    if (bufferspace_available() < size) {
        if (_startup_messagewriter->finished()) {
            _dropped++;
        }
        return false;
    }
    const uint8_t *data = static_cast<const uint8_t *>(pBuffer);
    uint16_t copied = 0;
    while (copied < size) {
        if (_current_block == nullptr) {
            _current_block = next_block();
            // The space check has passed, so an empty free list here means that it disagrees with
            // _blockcount_free.
            if (_current_block == nullptr) {
                INTERNAL_ERROR(ZV_InternalError::error_t::bad_curr_blk);
                return false;
            }
        }
        // A record of 120 bytes with 150 already in the block puts 50 here and 70 at the start of
        // the next block.
        const uint16_t room = uint16_t(BLOCK_DATA - _latest_block_len);
        const uint16_t n = uint16_t(size - copied) < room ? uint16_t(size - copied) : room;
        memcpy(&_current_block->buf[_latest_block_len], &data[copied], n);
        copied = uint16_t(copied + n);
        _latest_block_len = uint8_t(_latest_block_len + n);
        // Blocks are queued when full; a partly filled one waits here for more data.
        if (_latest_block_len == BLOCK_DATA) {
            enqueue_block(_blocks_pending, _current_block);
            _current_block = nullptr;
            _latest_block_len = 0;
        }
    }
    return true;
}

// Takes the block out of the given queue and puts it back on the free list. False means the number
// is not in this queue, as with a second acknowledgement of the same block.
bool ZV_Logger_MAVLink::free_seqno_from_queue(uint32_t seqno, dm_block_queue &queue)
{
    dm_block *prev = nullptr;
    for (dm_block *b = queue.oldest; b != nullptr; prev = b, b = b->next) {
        if (b->seqno != seqno) {
            continue;
        }
        if (prev == nullptr) {
            queue.oldest = b->next;
        } else {
            prev->next = b->next;
        }
        if (queue.youngest == b) {
            queue.youngest = prev;
        }
        b->seqno = UNUSED_SEQNO;
        b->next = _blocks_free;
        _blocks_free = b;
        _blockcount_free++;
        return true;
    }
    return false;
}

void ZV_Logger_MAVLink::remote_log_block_status_msg(ZV_Logger_TransferLink &link, const mavlink_message_t &msg)
{
    mavlink_remote_log_block_status_t packet;
    mavlink_msg_remote_log_block_status_decode(&msg, &packet);
    NowaitHold hold(_sem);
    // The status is lost if the semaphore is busy. An unacknowledged block stays in its queue and
    // is repeated after its timeout.
    if (!hold.held()) {
        return;
    }
    if (!_initialised) {
        return;
    }
    if (packet.status == 0) {
        handle_retry(packet.seqno);
    } else {
        handle_ack(link, msg, packet.seqno);
    }
}

// The two command numbers are tested before the queues are searched, because they are not block
// numbers.
void ZV_Logger_MAVLink::handle_ack(ZV_Logger_TransferLink &link, const mavlink_message_t &msg, uint32_t seqno)
{
    if (seqno == CMD_STOP_STREAMING) {
        stop_logging();
        return;
    }
    if (seqno == CMD_START_STREAMING) {
        // A repeated start command must not throw away the blocks of a running stream.
        if (_sending_to_client) {
            return;
        }
        // The old blocks go before numbering restarts at 0, otherwise old and new blocks could
        // share a number. The link is kept as a pointer, so it has to outlive the stream.
        free_all_blocks();
        stats_init();
        _sending_to_client = true;
        _target_system_id = msg.sysid;
        _target_component_id = msg.compid;
        _link = &link;
        _next_seq_num = 0;
        start_new_log_reset_variables();
        _last_response_time = ZV_HAL::millis();
        return;
    }
    // A block may be acknowledged while it waits to be repeated, so both queues are searched. A
    // number found in neither does not count as a response.
    if (free_seqno_from_queue(seqno, _blocks_sent) || free_seqno_from_queue(seqno, _blocks_retry)) {
        _last_response_time = ZV_HAL::millis();
    }
}

// Moves a sent block to the retry queue with its number and data unchanged. A request for a block
// that is not in the sent queue is ignored.
void ZV_Logger_MAVLink::handle_retry(uint32_t seqno)
{
    if (!_initialised || !_sending_to_client) {
        return;
    }
    dm_block *prev = nullptr;
    for (dm_block *b = _blocks_sent.oldest; b != nullptr; prev = b, b = b->next) {
        if (b->seqno != seqno) {
            continue;
        }
        if (prev == nullptr) {
            _blocks_sent.oldest = b->next;
        } else {
            prev->next = b->next;
        }
        if (_blocks_sent.youngest == b) {
            _blocks_sent.youngest = prev;
        }
        enqueue_block(_blocks_retry, b);
        _last_response_time = ZV_HAL::millis();
        return;
    }
}

// Sends without moving the block between queues; that is left to the caller. On failure neither
// the send times nor the packet sequence change, so the block can simply be tried again.
bool ZV_Logger_MAVLink::send_log_block(dm_block &block)
{
    if (!_initialised) {
        return false;
    }
    if (_link == nullptr) {
        INTERNAL_ERROR(ZV_InternalError::error_t::flow_of_ctrl);
        return false;
    }
    mavlink_remote_log_data_block_t pkt{};
    pkt.seqno = block.seqno;
    pkt.target_system = _target_system_id;
    pkt.target_component = _target_component_id;
    memcpy(pkt.data, block.buf, sizeof(pkt.data));
    // Framed and written under the link's send lock, with this stream's own sequence numbers.
    if (!_link->send_remote_log_block(COMPONENT_ID, _packet_seq, pkt)) {
        return false;
    }
    _packet_seq++;
    const uint32_t now = ZV_HAL::millis();
    block.last_sent = now;
    _last_send_time = now;
    return true;
}

bool ZV_Logger_MAVLink::send_log_blocks_from_queue(dm_block_queue &queue)
{
    uint8_t sent = 0;
    while (queue.oldest != nullptr) {
        if (sent++ > MAX_BLOCKS_PER_SEND) {
            break;
        }
        dm_block *b = queue.oldest;
        // The failed block is still the oldest, so the next call starts with it. False tells
        // push_log_blocks() to stop for now.
        if (!send_log_block(*b)) {
            return false;
        }
        queue.sent_count++;
        // The successor is read before enqueue_block() clears the link. An emptied queue needs a
        // null youngest too, or the next append would hang on a block that has left.
        queue.oldest = b->next;
        if (queue.youngest == b) {
            queue.youngest = nullptr;
        }
        enqueue_block(_blocks_sent, b);
    }
    return true;
}

void ZV_Logger_MAVLink::push_log_blocks()
{
    if (!_initialised || !_sending_to_client) {
        return;
    }
    ZV_Logger_Backend::push_log_blocks();
    NowaitHold hold(_sem);
    if (!hold.held()) {
        return;
    }
    if (!send_log_blocks_from_queue(_blocks_retry)) {
        return;
    }
    // New blocks wait until the retry queue is empty, so requested repeats go first.
    if (_blocks_retry.oldest == nullptr) {
        send_log_blocks_from_queue(_blocks_pending);
    }
}

void ZV_Logger_MAVLink::do_resends(uint32_t now)
{
    if (!_sending_to_client) {
        return;
    }
    const uint8_t passes = _blockcount < MAX_RESEND_PASSES ? _blockcount : MAX_RESEND_PASSES;
    for (uint8_t pass = 0; pass < passes; pass++) {
        // Taken anew for each pass, which lets producers in between two walks. Resent blocks stay
        // in the sent queue, so the list does not change under the loop.
        NowaitHold hold(_sem);
        if (!hold.held()) {
            return;
        }
        for (dm_block *b = _blocks_sent.oldest; b != nullptr; b = b->next) {
            // A block sent at 1000 ms is left alone at 1100 and sent again at 1101.
            if (now - b->last_sent <= RESEND_AFTER_MS) {
                continue;
            }
            if (!send_log_block(*b)) {
                return;
            }
            _stats.resends++;
        }
    }
}

void ZV_Logger_MAVLink::periodic_10Hz(const uint32_t now)
{
    do_resends(now);
    stats_collect();
}

uint8_t ZV_Logger_MAVLink::stack_size(const dm_block *stack) const
{
    uint8_t n = 0;
    for (const dm_block *b = stack; b != nullptr; b = b->next) {
        n++;
    }
    return n;
}

uint8_t ZV_Logger_MAVLink::queue_size(const dm_block_queue &queue) const
{
    return stack_size(queue.oldest);
}

// The drop and resend counts run for the whole stream; stats_reset() clears the figures of one
// reporting interval.
void ZV_Logger_MAVLink::stats_init()
{
    _dropped = 0;
    _stats.resends = 0;
    stats_reset();
}

void ZV_Logger_MAVLink::stats_reset()
{
    _stats.state_free = 0;
    // The minima start at the highest 8-bit value and the maxima at 0, so the first sample
    // replaces both.
    _stats.state_free_min = 255;
    _stats.state_free_max = 0;
    _stats.state_pending = 0;
    _stats.state_pending_min = 255;
    _stats.state_pending_max = 0;
    _stats.state_retry = 0;
    _stats.state_sent = 0;
    _stats.state_sent_min = 255;
    _stats.state_sent_max = 0;
    _stats.collection_count = 0;
}

void ZV_Logger_MAVLink::stats_collect()
{
    NowaitHold hold(_sem);
    if (!hold.held()) {
        return;
    }
    if (!_initialised) {
        return;
    }
    const uint8_t pending = queue_size(_blocks_pending);
    const uint8_t sent = queue_size(_blocks_sent);
    const uint8_t retry = queue_size(_blocks_retry);
    const uint8_t sfree = stack_size(_blocks_free);
    // Walks the real list to check the counter that bufferspace_available() depends on.
    if (sfree != _blockcount_free) {
        INTERNAL_ERROR(ZV_InternalError::error_t::blkcnt_bad);
    }
    // Samples of 5, 9 and 7 leave a sum of 21, a minimum of 5 and a maximum of 9; stats_log()
    // later divides by 3 for a mean of 7.
    auto gather = [](uint16_t &sum, uint8_t &min, uint8_t &max, uint8_t value) {
        sum = uint16_t(sum + value);
        min = value < min ? value : min;
        max = value > max ? value : max;
    };
    gather(_stats.state_free, _stats.state_free_min, _stats.state_free_max, sfree);
    gather(_stats.state_pending, _stats.state_pending_min, _stats.state_pending_max, pending);
    gather(_stats.state_sent, _stats.state_sent_min, _stats.state_sent_max, sent);
    _stats.state_retry = uint16_t(_stats.state_retry + retry);
    _stats.collection_count++;
}

void ZV_Logger_MAVLink::stats_log()
{
    // With no samples there is no mean, and the divisions below would be by zero.
    if (!_initialised || _stats.collection_count == 0) {
        return;
    }
    const uint8_t n = _stats.collection_count;
    // Filled by position, so the order has to match the fields of log_DMS.
    const log_DMS pkt{
        LOG_PACKET_HEADER_INIT(LOG_DMS_MSG),
        ZV_HAL::micros64(),
        _blocks_pending.sent_count,
        _dropped,
        _blocks_retry.sent_count,
        _stats.resends,
        uint8_t(_stats.state_free / n),
        _stats.state_free_min,
        _stats.state_free_max,
        uint8_t(_stats.state_pending / n),
        _stats.state_pending_min,
        _stats.state_pending_max,
        uint8_t(_stats.state_sent / n),
        _stats.state_sent_min,
        _stats.state_sent_max,
    };
    WriteBlock(&pkt, sizeof(pkt));
    stats_reset();
}

void ZV_Logger_MAVLink::periodic_1Hz()
{
    create_rate_limiter_if_needed(_front._mav_ratemax);
    // Silence is the time from the last response to the last send, so an idle stream does not time
    // out. A send at 25000 and a response at 14000 give 11000 and stop it. If the response is
    // newer, say 5200 against 5000, the unsigned difference wraps to a huge value and the signed
    // test rejects it.
    if (_sending_to_client && _last_send_time - _last_response_time > SILENCE_STOP_MS &&
        int32_t(_last_send_time - _last_response_time) > 0) {
        _sending_to_client = false;
        return;
    }
    stats_log();
}
