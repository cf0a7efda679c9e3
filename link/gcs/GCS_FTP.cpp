/*
 * File transfer over MAVLink: requests from every link are queued and served one at a time
 * by the "FTP" thread, so that slow card operations never hold up the main loop. One open
 * file (one session) serves the whole system.
 */
#include <string.h>

#include "core/filesystem/ZV_Filesystem.h"
#include "core/frame/ZV_BoardConfig.h"
#include "link/gcs/GCS.h"

namespace {

// Requests that can wait while the worker is busy with one; as a burst or a slow reply can hold it
// for seconds, further requests can find the queue full.
constexpr uint8_t FTP_QUEUE_LENGTH = 5;
// Both pending_ftp records of ftp_worker, each with 239 data bytes, stay on this stack while the
// thread runs, and a directory listing adds a 239-byte line. Larger buffers belong elsewhere, as
// with the static path in gen_dir_entry.
constexpr uint32_t FTP_STACK_BYTES = 2560;
// The IO class as it is (kernel priority 58).
constexpr int8_t FTP_PRIORITY_OFFSET = 0;
constexpr uint16_t FTP_IDLE_SLEEP_MS = 2;
constexpr uint16_t FTP_RETRY_SLEEP_MS = 2;
// A reply the channel never takes room for is dropped after this: the ground station asks
// again, and other links' requests are not held up for ever.
constexpr uint32_t FTP_REPLY_GIVE_UP_MS = 3000;
// Once the last reply is this old, an open file may be taken over, either by a request of another
// session or by a new OpenFileRO of the same one.
constexpr uint32_t FTP_SESSION_TIMEOUT_MS = 3000;
constexpr uint16_t FTP_BURST_PACKETS = 500;
// Data bytes of one packet: the 251-byte payload less its 12-byte header. A path or name pair must
// fit in here together with its terminator.
constexpr uint8_t FTP_MAX_DATA = 239;
constexpr uint8_t FTP_PAYLOAD_BYTES = 251;
// The 251 payload bytes plus one byte each for target network, system and component. The packet
// overhead comes on top and depends on the channel.
constexpr uint8_t FTP_MESSAGE_BYTES = 254;
constexpr uint8_t FTP_PAUSE_EXTRA_BYTES = 15;
constexpr uint16_t FTP_PAUSE_FACTOR = 3000;
constexpr uint32_t BOARD_OPTION_NO_FTP = 1U << 1;
constexpr char BANNER_PATH[] = "@PARAM/param.pck";
// A directory path of a request, "/", and a name from the directory.
constexpr size_t ZV_FTP_PATH_MAX = 239 + 1 + 255 + 1;

enum class FtpMode : uint8_t { Read, Write };

// State shared by every link. After ftp_init only the FTP thread changes the file fields, so they
// need no lock. fd and current_session change together: both are set by a successful open and both
// return to -1 in close_open_file.
struct FtpState {
    ObjectBuffer<GCS_MAVLINK::pending_ftp> *requests;
    int fd;
    FtpMode mode;
    // Wider than the 8-bit session of a request, so that -1 means no session and equals none of
    // the values 0 to 255 a request can carry.
    int16_t current_session;
    uint32_t last_send_ms;  // read by the stream scheduler of every link
    // One bit per channel, set when the parameter file is opened and cleared by send_ftp_reply
    // just before it sends the banner.
    uint8_t need_banner_send_mask;
    bool thread_started;
};

FtpState ftp = {nullptr, -1, FtpMode::Read, -1, 0, 0, false};

using Op = GCS_MAVLINK::FTP_OP;
using Err = GCS_MAVLINK::FTP_ERROR;

// The length of a text, looking at no more than max characters.
size_t text_length(const char *s, size_t max)
{
    // A result equal to max means that no terminator was found, which callers use to reject
    // unterminated text without reading past the data.
    const void *end = memchr(s, 0, max);
    return end != nullptr ? size_t(static_cast<const char *>(end) - s) : max;
}

uint8_t op(Op o)
{
    return uint8_t(o);
}

// Does nothing to the file system when no file is open, so it can be called in either state.
// Forgetting the session as well lets the next open come from any session.
void close_open_file()
{
    if (ftp.fd != -1) {
        ZV::FS().close(ftp.fd);
        ftp.fd = -1;
    }
    ftp.current_session = -1;
}

// A path of the request: terminated inside the data, as long as the size says, not empty.
bool path_length_ok(const GCS_MAVLINK::pending_ftp &request)
{
    // The size counts the characters without the terminator: "/LOG" followed by a zero passes with
    // size 4 and fails with size 5. A length of 239 means the data holds no terminator, and the
    // path could not be used as a C string.
    const size_t len = text_length(reinterpret_cast<const char *>(request.data), FTP_MAX_DATA);
    return len < FTP_MAX_DATA && len == request.size && len > 0;
}

// No ".." component: a path stays below the card's root or its virtual prefix.
bool path_confined(const char *path)
{
    const char *p = path;
    while (*p != 0) {
        const char *end = strchr(p, '/');
        const size_t len = end != nullptr ? size_t(end - p) : strlen(p);
        // Compares whole components, so "a/../b" is refused while "a/..b" passes, its second
        // component being three characters long. The test comes before the end check below so that
        // a trailing ".." as in "logs/.." is caught too.
        if (len == 2 && p[0] == '.' && p[1] == '.') {
            return false;
        }
        if (end == nullptr) {
            break;
        }
        p = end + 1;
    }
    return true;
}

const char *path_of(const GCS_MAVLINK::pending_ftp &request)
{
    return reinterpret_cast<const char *>(request.data);
}

void put_u32(uint8_t *p, uint32_t v)
{
    // Copies bytes instead of storing through a cast pointer, because p may point anywhere in a
    // byte array and need not be aligned for a 32-bit store.
    memcpy(p, &v, sizeof(v));
}

// Milliseconds to wait between burst packets so that a port without flow control is not
// flooded; 0 when it has flow control or no known bandwidth.
uint32_t burst_pause_ms(mavlink_channel_t chan, uint32_t chunk)
{
    GCS *g = GCS::get_singleton();
    GCS_MAVLINK *link = g != nullptr ? g->chan(chan) : nullptr;
    ZV_HAL::UARTDriver *port = link != nullptr ? link->get_uart() : nullptr;
    if (port == nullptr || port->get_flow_control() == ZV_HAL::UARTDriver::FLOW_CONTROL_ENABLE) {
        return 0;
    }
    const uint32_t bw = port->bw_in_bytes_per_second();
    if (bw == 0) {
        return 0;
    }
    // Three times the sending time of the packet, in whole milliseconds. With a chunk of 239, an
    // overhead of 12 and 11520 bytes per second this is 3000 * 266 / 11520 = 69 ms. A fast port
    // rounds down to 0, which means no pause.
    return FTP_PAUSE_FACTOR * (chunk + GCS_MAVLINK::packet_overhead_chan(chan) + FTP_PAUSE_EXTRA_BYTES) / bw;
}

} // namespace

uint32_t GCS_MAVLINK::ftp_last_reply_ms()
{
    // The FTP thread writes this value while other threads read it, hence the atomic access.
    // Relaxed order is enough because no other data is read on the strength of it.
    return __atomic_load_n(&ftp.last_send_ms, __ATOMIC_RELAXED);
}

// Called for each incoming request, so the queue and the thread come into being with the first one
// and later calls return at once. After a failure everything is undone, and the next request tries
// again.
bool GCS_MAVLINK::ftp_init()
{
    if (ftp.thread_started) {
        return true;
    }
    ZV_BoardConfig *bc = ZV::boardConfig();
    if (bc == nullptr || (bc->get_options() & BOARD_OPTION_NO_FTP) != 0) {
        return false;
    }
    // The queue must exist before the thread is created, since the worker pops from it straight
    // away. The thread is bound to the link that got the first request but serves all links
    // through the shared state.
    ftp.requests = new (std::nothrow) ObjectBuffer<pending_ftp>(FTP_QUEUE_LENGTH);
    ftp.thread_started = ftp.requests != nullptr && ftp.requests->space() != 0 &&
                         hal.scheduler->thread_create(FUNCTOR_BIND_MEMBER(&GCS_MAVLINK::ftp_worker, void), "FTP",
                                                      FTP_STACK_BYTES, ZV_HAL::Scheduler::PRIORITY_IO,
                                                      FTP_PRIORITY_OFFSET);
    if (!ftp.thread_started) {
        delete ftp.requests;
        ftp.requests = nullptr;
        gcs().send_text(MAV_SEVERITY_WARNING, "failed to initialize MAVFTP");
    }
    return ftp.thread_started;
}

// Runs in the receive path, so it only unpacks the payload and queues it; checking and file access
// are left to the FTP thread. Header bytes: 0-1 sequence number, 2 session, 3 opcode, 4 size, 5
// requested opcode, 6 burst flag, 8-11 offset; data starts at 12.
void GCS_MAVLINK::handle_file_transfer_protocol(const mavlink_message_t &msg)
{
    if (!ftp_init()) {
        return;
    }
    mavlink_file_transfer_protocol_t packet;
    mavlink_msg_file_transfer_protocol_decode(&msg, &packet);
    pending_ftp request{};
    request.chan = chan;
    // Low byte first: the bytes 0x34 0x12 give 0x1234. send_ftp_reply splits the number the same
    // way.
    request.seq_number = uint16_t(packet.payload[0] | packet.payload[1] << 8);
    request.session = packet.payload[2];
    request.opcode = packet.payload[3];
    request.size = packet.payload[4];
    request.req_opcode = packet.payload[5];
    request.burst_complete = packet.payload[6] != 0;
    memcpy(&request.offset, &packet.payload[8], sizeof(request.offset));
    request.sysid = msg.sysid;
    request.mavlink_id = msg.compid;
    memcpy(request.data, &packet.payload[12], sizeof(request.data));
    // A full queue drops the request: the ground station sends it again.
    ftp.requests->push(request);
}

// Makes one attempt without waiting. False means only that the channel lacks room and the caller
// may try again; true means the reply needs no further attempt.
bool GCS_MAVLINK::send_ftp_reply(const pending_ftp &reply)
{
    GCS *g = GCS::get_singleton();
    GCS_MAVLINK *link = g != nullptr ? g->chan(reply.chan) : nullptr;
    if (link == nullptr) {
        // No link to answer on: nothing will ever take it.
        return true;
    }
    const uint8_t bit = uint8_t(1U << reply.chan);
    if ((ftp.need_banner_send_mask & bit) != 0) {
        // The bit is cleared before sending, so that a retry of this reply for lack of room does
        // not send the banner again.
        ftp.need_banner_send_mask &= uint8_t(~bit);
        link->send_banner();
    }
    // Held from the room check to the send, so that another thread cannot use up the room in
    // between.
    WITH_SEMAPHORE(comm_chan_lock(reply.chan));
    if (comm_get_txspace(reply.chan) < packet_overhead_chan(reply.chan) + FTP_MESSAGE_BYTES) {
        link->out_of_space_to_send();
        return false;
    }
    uint8_t payload[FTP_PAYLOAD_BYTES] = {};
    payload[0] = uint8_t(reply.seq_number);
    payload[1] = uint8_t(reply.seq_number >> 8);
    payload[2] = reply.session;
    payload[3] = reply.opcode;
    payload[4] = reply.size;
    payload[5] = reply.req_opcode;
    payload[6] = reply.burst_complete ? 1 : 0;
    put_u32(&payload[8], reply.offset);
    // The whole data array goes out whatever reply.size says, so its unused tail must have been
    // zeroed beforehand; ftp_worker and the burst loop see to that.
    memcpy(&payload[12], reply.data, sizeof(reply.data));
    mavlink_msg_file_transfer_protocol_send(reply.chan, 0, reply.sysid, reply.mavlink_id, payload);
    // Zero marks the session as ended for readers of ftp_last_reply_ms, instead of leaving a
    // recent time that looks like a running transfer.
    const uint32_t sent_ms = reply.req_opcode == op(Op::TerminateSession) ? 0 : ZV_HAL::millis();
    __atomic_store_n(&ftp.last_send_ms, sent_ms, __ATOMIC_RELAXED);
    return true;
}

// Blocks the FTP thread until the reply is out or given up; no other request is served meanwhile.
// The unsigned difference stays right when the millisecond counter wraps.
void GCS_MAVLINK::ftp_push_replies(pending_ftp &reply)
{
    const uint32_t start_ms = ZV_HAL::millis();
    while (!send_ftp_reply(reply)) {
        if (ZV_HAL::millis() - start_ms > FTP_REPLY_GIVE_UP_MS) {
            return;
        }
        hal.scheduler->delay(FTP_RETRY_SLEEP_MS);
    }
}

const char *GCS_MAVLINK::ftp_request_path(const pending_ftp &request, pending_ftp &reply)
{
    if (!path_length_ok(request)) {
        ftp_error(reply, Err::InvalidDataSize);
        return nullptr;
    }
    const char *path = path_of(request);
    if (!path_confined(path)) {
        // No file call has failed here, so errno is set by hand for ftp_error to report.
        errno = EACCES;
        ftp_error(reply, Err::FailErrno);
        return nullptr;
    }
    return path;
}

// Every read names its own offset, so the file position left by an earlier request does not matter
// and a read can be repeated.
bool GCS_MAVLINK::ftp_seek_for_read(ZV_Filesystem &fs, uint32_t offset, pending_ftp &reply)
{
    if (ftp.fd == -1) {
        ftp_error(reply, Err::FileNotFound);
        return false;
    }
    if (ftp.mode != FtpMode::Read) {
        ftp_error(reply, Err::Fail);
        return false;
    }
    if (fs.lseek(ftp.fd, int32_t(offset), SEEK_SET) == -1) {
        ftp_error(reply, Err::FailErrno);
        return false;
    }
    return true;
}

// Turns the reply into a Nack whose data holds the error code. For FailErrno it must follow the
// failed call directly, before anything changes errno. ENOENT gives the single byte 10
// (FileNotFound); another errno, such as EACCES, gives two bytes: 2 and the errno number.
void GCS_MAVLINK::ftp_error(pending_ftp &response, FTP_ERROR error)
{
    response.opcode = op(Op::Nack);
    response.data[0] = uint8_t(error);
    response.size = 1;
    if (error == Err::FailErrno) {
        if (errno == ENOENT) {
            response.data[0] = uint8_t(Err::FileNotFound);
        } else if (errno == EEXIST) {
            response.data[0] = uint8_t(Err::FileExists);
        } else {
            response.data[1] = uint8_t(errno);
            response.size = 2;
        }
    }
}

// Writes one listing line and returns its length including the terminating zero, which separates
// lines in the reply. Directory "logs" gives "Dlogs" and a zero, length 6; file "a.bin" of 1234
// bytes gives "Fa.bin", a tab, "1234" and a zero, length 12. Entries that are not listed give -1.
int GCS_MAVLINK::gen_dir_entry(char *dest, size_t space, const char *path, const zv_dirent *entry)
{
    if (entry->d_type == ZV_DT_DIR) {
        return ZV_HAL::Util::snprintf(dest, space, "D%s%c", entry->d_name, 0);
    }
    if (entry->d_type != ZV_DT_REG) {
        return -1;
    }
    // Off the thread's small stack; only the FTP thread lists directories.
    static char full[ZV_FTP_PATH_MAX];
    // The directory entry supplies no size here, so the full path is built to ask stat for it.
    ZV_HAL::Util::snprintf(full, sizeof(full), "%s/%s", path, entry->d_name);
    struct stat st;
    if (ZV::FS().stat(full, &st) != 0) {
        return -1;
    }
    return ZV_HAL::Util::snprintf(dest, space, "F%s\t%u%c", entry->d_name, unsigned(st.st_size), 0);
}

// The offset of a listing counts entries, not bytes. No directory stays open between requests:
// each one opens it again, skips the entries already delivered and fills one reply with whole
// lines.
void GCS_MAVLINK::ftp_list_dir(pending_ftp &request, pending_ftp &response)
{
    response.offset = request.offset;
    const char *path = ftp_request_path(request, response);
    if (path == nullptr) {
        return;
    }
    ZV_Filesystem::DirHandle *dir = ZV::FS().opendir(path);
    if (dir == nullptr) {
        ftp_error(response, Err::FailErrno);
        return;
    }
    char *out = reinterpret_cast<char *>(response.data);
    // The last byte stays free for the terminator of the last line.
    const size_t room = sizeof(response.data) - 1;
    // A line longer than this never fits the reply: its text is not needed whole.
    char line[FTP_MAX_DATA];
    for (uint32_t skipped = 0; skipped < request.offset;) {
        const zv_dirent *entry = ZV::FS().readdir(dir);
        if (entry == nullptr) {
            ZV::FS().closedir(dir);
            ftp_error(response, Err::EndOfFile);
            return;
        }
        // Counts only entries that produce a line, by the same test as the loop below. Counting
        // the others too would shift the offset and lose entries between replies.
        if (gen_dir_entry(line, sizeof(line), path, entry) > 0) {
            skipped++;
        }
    }
    size_t used = 0;
    const zv_dirent *entry;
    while ((entry = ZV::FS().readdir(dir)) != nullptr) {
        const int len = gen_dir_entry(line, sizeof(line), path, entry);
        if (len <= 0) {
            continue;
        }
        if (used + size_t(len) > room) {
            // This entry is not lost: the next request, with its offset raised by the lines
            // received, starts with it.
            break;
        }
        memcpy(out + used, line, size_t(len));
        used += size_t(len);
    }
    ZV::FS().closedir(dir);
    // Nothing left to list is reported as EndOfFile, which is how the requester learns that the
    // listing is complete.
    if (used == 0) {
        ftp_error(response, Err::EndOfFile);
        return;
    }
    response.opcode = op(Op::Ack);
    response.size = uint8_t(used);
}

// Endless loop of the FTP thread. The reply outlives its request and serves as a memory of one
// answer, so a repeated request is answered without touching the file system again.
void GCS_MAVLINK::ftp_worker()
{
    pending_ftp request{};
    pending_ftp reply{};
    // Nothing has been answered yet; this keeps a first request of session 0 from matching the
    // empty reply.
    reply.session = 255;
    for (;;) {
        if (!ftp.requests->pop(request)) {
            hal.scheduler->delay(FTP_IDLE_SLEEP_MS);
            continue;
        }
        // A lost reply: the ground station repeats the request, and gets the same answer.
        if (request.session == reply.session && request.sysid == reply.sysid &&
            request.mavlink_id == reply.mavlink_id && uint16_t(request.seq_number + 1) == reply.seq_number) {
            // An answer carries the request's number plus one, wrapping from 65535 to 0: request
            // 41 is answered as 42, and a second 41 gets the stored 42. Without this a repeated
            // rename or removal would run twice and report failure. After a burst that delivered
            // data the stored number has moved on, so a repeated burst request is read afresh.
            ftp_push_replies(reply);
            continue;
        }
        // Starts from zeros so that no data or flags of the previous answer reach the new one.
        reply = pending_ftp{};
        reply.req_opcode = request.opcode;
        reply.chan = request.chan;
        reply.session = request.session;
        reply.sysid = request.sysid;
        reply.mavlink_id = request.mavlink_id;
        reply.seq_number = uint16_t(request.seq_number + 1);
        // Set by ftp_serve when the worker has nothing left to send: after a burst whose last
        // packet went through the push already, or for opcodes that get no answer.
        bool sent = false;
        ftp_serve(request, reply, sent);
        if (!sent) {
            ftp_push_replies(reply);
        }
    }
}

// Checks size and session first, then performs one operation and leaves its result in reply. Past
// the session checks, an open file belongs to the requesting session.
void GCS_MAVLINK::ftp_serve(pending_ftp &request, pending_ftp &reply, bool &sent)
{
    // The size byte can say up to 255, but only 239 data bytes exist. The reads and writes below
    // rely on this limit.
    if (request.size >= FTP_MAX_DATA + 1) {
        ftp_error(reply, Err::InvalidDataSize);
        return;
    }
    const Op opcode = Op(request.opcode);
    if (opcode == Op::TerminateSession || opcode == Op::ResetSessions) {
        // Also taken when no file is open, as current_session is then -1. Ending a session twice
        // is therefore acknowledged both times.
        if (request.session != ftp.current_session) {
            // Another session's end: nothing of ours to close.
            reply.opcode = op(Op::Ack);
            return;
        }
    } else if (ftp.fd != -1 && request.session != ftp.current_session) {
        if (ZV_HAL::millis() - ftp_last_reply_ms() < FTP_SESSION_TIMEOUT_MS) {
            ftp_error(reply, Err::InvalidSession);
            return;
        }
        // The other ground station went quiet: its file is closed.
        close_open_file();
    }

    ZV_Filesystem &fs = ZV::FS();
    switch (opcode) {
    case Op::None:
        reply.opcode = op(Op::Ack);
        break;

    case Op::TerminateSession:
    case Op::ResetSessions:
        close_open_file();
        reply.opcode = op(Op::Ack);
        break;

    case Op::ListDirectory:
        ftp_list_dir(request, reply);
        break;

    case Op::OpenFileRO: {
        if (ftp.fd != -1) {
            // Only the session that owns the file gets here with one open. Within the time-out its
            // second open is refused; after it, the old file is closed and the open goes ahead.
            if (ZV_HAL::millis() - ftp_last_reply_ms() <= FTP_SESSION_TIMEOUT_MS) {
                ftp_error(reply, Err::Fail);
                break;
            }
            close_open_file();
        }
        const char *path = ftp_request_path(request, reply);
        if (path == nullptr) {
            break;
        }
        struct stat st;
        // Comes before the open because the Ack must carry the file size; a failure here leaves
        // nothing to close.
        if (fs.stat(path, &st) != 0) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        const int fd = fs.open(path, O_RDONLY);
        if (fd == -1) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        ftp.fd = fd;
        ftp.mode = FtpMode::Read;
        ftp.current_session = request.session;
        reply.opcode = op(Op::Ack);
        reply.size = sizeof(uint32_t);
        put_u32(reply.data, uint32_t(st.st_size));
        // Compares only the length of BANNER_PATH, so a path with further text after it matches as
        // well. The banner then goes out ahead of the Ack of this open.
        if (strncmp(path, BANNER_PATH, strlen(BANNER_PATH)) == 0) {
            ftp.need_banner_send_mask |= uint8_t(1U << reply.chan);
        }
        break;
    }

    case Op::ReadFile: {
        if (!ftp_seek_for_read(fs, request.offset, reply)) {
            break;
        }
        const int32_t n = fs.read(ftp.fd, reply.data, request.size < FTP_MAX_DATA ? request.size : FTP_MAX_DATA);
        if (n < 0) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        // Reading at or past the end gives no bytes and is answered with EndOfFile, not with an
        // empty Ack.
        if (n == 0) {
            ftp_error(reply, Err::EndOfFile);
            break;
        }
        reply.opcode = op(Op::Ack);
        reply.offset = request.offset;
        reply.size = uint8_t(n);
        break;
    }

    case Op::CreateFile:
    case Op::OpenFileWO: {
        // Unlike OpenFileRO, there is no time-out here: the session has to end its open file
        // before it can open one for writing.
        if (ftp.fd != -1) {
            ftp_error(reply, Err::Fail);
            break;
        }
        const char *path = ftp_request_path(request, reply);
        if (path == nullptr) {
            break;
        }
        // CreateFile makes the file or empties an existing one. OpenFileWO does neither, so the
        // file must exist and bytes not written over are kept.
        const int flags = opcode == Op::CreateFile ? (O_WRONLY | O_CREAT | O_TRUNC) : O_WRONLY;
        const int fd = fs.open(path, flags);
        if (fd == -1) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        ftp.fd = fd;
        ftp.mode = FtpMode::Write;
        ftp.current_session = request.session;
        reply.opcode = op(Op::Ack);
        break;
    }

    case Op::WriteFile:
        if (ftp.fd == -1) {
            ftp_error(reply, Err::FileNotFound);
            break;
        }
        if (ftp.mode != FtpMode::Write) {
            ftp_error(reply, Err::Fail);
            break;
        }
        // Seeking to the request's own offset makes a repeated write put the same bytes in the
        // same place instead of appending them.
        if (fs.lseek(ftp.fd, int32_t(request.offset), SEEK_SET) == -1 ||
            fs.write(ftp.fd, request.data, request.size) == -1) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        reply.opcode = op(Op::Ack);
        reply.offset = request.offset;
        break;

    case Op::RemoveFile:
    case Op::RemoveDirectory:
    case Op::CreateDirectory: {
        const char *path = ftp_request_path(request, reply);
        if (path == nullptr) {
            break;
        }
        // Files and directories are both removed through unlink.
        const int r = opcode == Op::CreateDirectory ? fs.mkdir(path) : fs.unlink(path);
        if (r == -1) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        reply.opcode = op(Op::Ack);
        break;
    }

    case Op::Rename: {
        // The data holds both names with a zero between them, and the size counts that zero but no
        // final one: "a.txt" to "b.txt" is 5 + 1 + 5 = 11. The first name may have at most 236
        // characters, which leaves room for one character and a terminator of the second.
        char *from = reinterpret_cast<char *>(request.data);
        const size_t len1 = text_length(from, FTP_MAX_DATA - 2);
        if (len1 >= size_t(FTP_MAX_DATA - 2)) {
            ftp_error(reply, Err::InvalidDataSize);
            break;
        }
        char *to = from + len1 + 1;
        // The limit is what remains of the 239 bytes after the first name and its zero, so the
        // search stays inside the data.
        const size_t len2 = text_length(to, FTP_MAX_DATA - 1 - len1);
        if (len1 + 1 + len2 != request.size || request.size == 0 || len1 == 0 || len2 == 0) {
            ftp_error(reply, Err::InvalidDataSize);
            break;
        }
        request.data[FTP_MAX_DATA - 1] = 0;
        if (!path_confined(from) || !path_confined(to)) {
            errno = EACCES;
            ftp_error(reply, Err::FailErrno);
            break;
        }
        if (fs.rename(from, to) == -1) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        reply.opcode = op(Op::Ack);
        break;
    }

    case Op::CalcFileCRC32: {
        const char *path = ftp_request_path(request, reply);
        if (path == nullptr) {
            break;
        }
        uint32_t crc = 0;
        if (!fs.crc32(path, crc)) {
            ftp_error(reply, Err::FailErrno);
            break;
        }
        reply.opcode = op(Op::Ack);
        reply.size = sizeof(uint32_t);
        put_u32(reply.data, crc);
        break;
    }

    // Answers one request with a run of packets, seeking once and then reading on from there. The
    // run ends after 500 packets, or earlier with a Nack at the end of the file or on an error;
    // that Nack is sent by ftp_worker.
    case Op::BurstReadFile: {
        if (!ftp_seek_for_read(fs, request.offset, reply)) {
            break;
        }
        // A size of zero asks for full packets of 239 bytes.
        const uint32_t chunk = request.size != 0 ? request.size : FTP_MAX_DATA;
        const uint32_t pause_ms = burst_pause_ms(request.chan, chunk);
        uint32_t offset = request.offset;
        for (uint16_t i = 0; i < FTP_BURST_PACKETS; i++) {
            if (i > 0) {
                // The worker has already numbered the first packet; each later one takes the next
                // number. Request 10 is answered by 11, 12, 13 and so on, and a closing Nack
                // continues the count.
                reply.seq_number++;
            }
            // A short read would otherwise leave bytes of the previous packet behind the new data.
            memset(reply.data, 0, sizeof(reply.data));
            const int32_t n = fs.read(ftp.fd, reply.data, chunk < FTP_MAX_DATA ? chunk : FTP_MAX_DATA);
            if (n < 0) {
                ftp_error(reply, Err::FailErrno);
                break;
            }
            if (n == 0) {
                reply.offset = offset;
                ftp_error(reply, Err::EndOfFile);
                break;
            }
            reply.opcode = op(Op::Ack);
            reply.offset = offset;
            reply.size = uint8_t(n);
            // Only the 500th packet carries the flag, after at most 500 * 239 = 119500 bytes. The
            // file stays open, so the requester can ask for another burst from the next offset.
            reply.burst_complete = i == FTP_BURST_PACKETS - 1;
            ftp_push_replies(reply);
            // Advances by the bytes really read, so each packet states its true place: with full
            // packets 0, 239, 478 and so on from a start at 0.
            offset += uint32_t(n);
            if (reply.burst_complete) {
                sent = true;
                break;
            }
            if (pause_ms > 0) {
                hal.scheduler->delay(uint16_t(pause_ms));
            }
        }
        break;
    }

    case Op::Ack:
    case Op::Nack:
        // Replies of a ground station's own server: nothing to answer.
        sent = true;
        break;

    case Op::TruncateFile:
    default:
        gcs().send_text(MAV_SEVERITY_DEBUG, "Unsupported FTP: %d", int(request.opcode));
        ftp_error(reply, Err::Fail);
        break;
    }
}
