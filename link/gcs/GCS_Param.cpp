// The parameter protocol: list downloads in the send step, single reads looked up in the IO
// thread, writes applied at once.
#include <math.h>
#include <string.h>

#include "core/math/zv_math.h"
#include "link/gcs/GCS.h"

// Answers parameter traffic on a ground link along three paths. A list request sets a cursor that
// queued_param_send moves on by a few parameters per step, within a share of the bandwidth. A
// single read waits in param_requests, is looked up by param_io_timer in the IO thread and comes
// back through param_replies to the send step; the links share both queues, so an entry carries
// its own channel. A write is checked, applied and saved within its handler. The cached count is
// used from both threads, hence the atomic accesses.
ObjectBuffer<GCS_MAVLINK::pending_param_request> GCS_MAVLINK::param_requests(20);
ObjectBuffer<GCS_MAVLINK::pending_param_reply> GCS_MAVLINK::param_replies(5);
bool GCS_MAVLINK::param_timer_registered;
uint32_t GCS_MAVLINK::reserve_param_space_start_ms;
uint16_t GCS_MAVLINK::_cached_param_count;

namespace {

constexpr uint8_t MAX_ASYNC_REPLIES_PER_STEP = 5;
constexpr uint8_t MAX_PARAMS_PER_STEP_NO_FLOW_CONTROL = 5;
constexpr uint32_t PARAM_STEP_MAX_US = 1000;
// Bytes per second times milliseconds over this is 30 % of the link.
constexpr uint32_t BANDWIDTH_SHARE_DIVISOR = 3333;
// Boards with this BRD_OPTIONS bit may write parameters meant for internal use.
constexpr uint32_t BOARD_OPTION_WRITE_INTERNAL_PARAMS = 1U << 2;

uint32_t reserve_stamp(uint32_t now_ms)
{
    // 0 means "no reserve".
    return now_ms == 0 ? 1 : now_ms;
}

} // namespace

// Types other than the three integer widths are reported as REAL32. This is only a label for the
// stored type; the value itself travels as a float.
MAV_PARAM_TYPE GCS_MAVLINK::mav_param_type(zv_var_type t)
{
    switch (t) {
    case ZV_PARAM_INT8:
        return MAV_PARAM_TYPE_INT8;
    case ZV_PARAM_INT16:
        return MAV_PARAM_TYPE_INT16;
    case ZV_PARAM_INT32:
        return MAV_PARAM_TYPE_INT32;
    default:
        return MAV_PARAM_TYPE_REAL32;
    }
}

// 0 stands for not counted yet, so the first caller pays for the count and later ones reuse it
// until handle_param_set resets it.
uint16_t GCS_MAVLINK::cached_param_count()
{
    uint16_t count = __atomic_load_n(&_cached_param_count, __ATOMIC_ACQUIRE);
    if (count == 0) {
        count = ZV_Param::count_parameters();
        __atomic_store_n(&_cached_param_count, count, __ATOMIC_RELEASE);
    }
    return count;
}

void GCS_MAVLINK::refresh_param_count()
{
    __atomic_store_n(&_cached_param_count, ZV_Param::count_parameters(), __ATOMIC_RELEASE);
}

void GCS_MAVLINK::handle_common_param_message(const mavlink_message_t &msg)
{
    switch (msg.msgid) {
    case MAVLINK_MSG_ID_PARAM_REQUEST_LIST:
        handle_param_request_list(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_SET:
        handle_param_set(msg);
        break;
    case MAVLINK_MSG_ID_PARAM_REQUEST_READ:
        handle_param_request_read(msg);
        break;
    default:
        break;
    }
}

void GCS_MAVLINK::handle_param_request_list(const mavlink_message_t &msg)
{
    // Before the parameters are ready, the request is dropped without an answer.
    if (!params_ready()) {
        return;
    }
    send_banner();
    // A list request during a download starts it again.
    _queued_parameter = ZV_Param::first(&_queued_parameter_token, &_queued_parameter_type);
    _queued_parameter_index = 0;
    // Taken once per download, so its packets carry the same total even if the IO thread refreshes
    // the cached count midway.
    _queued_parameter_count = cached_param_count();
    // Starts the bandwidth allowance now; an old stamp would credit the idle time before the
    // request and allow a burst.
    _queued_parameter_send_time_ms = ZV_HAL::millis();
}

void GCS_MAVLINK::queued_param_send()
{
    const uint8_t async_replies_sent_count = send_parameter_async_replies();
    if (_queued_parameter == nullptr) {
        return;
    }
    // Read after the async replies, because they move _queued_parameter_send_time_ms forward; an
    // earlier reading could make the unsigned difference wrap to a huge value.
    const uint32_t tnow = ZV_HAL::millis();
    const uint32_t tstart_us = ZV_HAL::micros();

    const uint32_t size_for_one = uint32_t(packet_overhead()) + MAVLINK_MSG_ID_PARAM_VALUE_LEN;
    // At 11520 bytes per second and 100 ms since the last send, 11520 * 100 / 3333 allows 345
    // bytes; at 37 bytes per packet that is 9 parameters, or 5 without flow control. The product
    // is 64-bit because 1000000 bytes per second would overflow 32 bits after about 4.3 seconds.
    uint64_t bytes_allowed =
        uint64_t(_port->bw_in_bytes_per_second()) * (tnow - _queued_parameter_send_time_ms) / BANDWIDTH_SHARE_DIVISOR;
    if (bytes_allowed < size_for_one) {
        bytes_allowed = size_for_one;
    }
    // Applied after the one-packet floor, so a link with less room than that gets a count of 0 and
    // sends nothing. The stamp then stays as it is and the allowance keeps growing.
    if (bytes_allowed > txspace()) {
        bytes_allowed = txspace();
    }
    uint32_t count = uint32_t(bytes_allowed / size_for_one);
    if (!have_flow_control() && count > MAX_PARAMS_PER_STEP_NO_FLOW_CONTROL) {
        count = MAX_PARAMS_PER_STEP_NO_FLOW_CONTROL;
    }
    if (async_replies_sent_count >= count) {
        return;
    }
    count -= async_replies_sent_count;

    while (count > 0 && _queued_parameter != nullptr) {
        char param_name[ZV_MAX_NAME_SIZE + 1];
        _queued_parameter->copy_name_token(_queued_parameter_token, param_name, sizeof(param_name), true);
        mavlink_msg_param_value_send(chan, param_name, _queued_parameter->cast_to_float(_queued_parameter_type),
                                     uint8_t(mav_param_type(_queued_parameter_type)), _queued_parameter_count,
                                     _queued_parameter_index);
        // A null result ends the download, and later steps return early.
        _queued_parameter = ZV_Param::next_scalar(&_queued_parameter_token, &_queued_parameter_type);
        _queued_parameter_index++;
        // Tested after a send, so a slow step still gets at least one parameter out.
        if (ZV_HAL::micros() - tstart_us > PARAM_STEP_MAX_US) {
            break;
        }
        count--;
    }
    _queued_parameter_send_time_ms = tnow;
}

// Besides telling whether one PARAM_VALUE fits on reply_chan, a probe that finds no room restarts
// the reserve from now, while one that finds room puts the earlier stamp back.
bool GCS_MAVLINK::param_space_probe(mavlink_channel_t reply_chan)
{
    GCS_MAVLINK *link = gcs().chan(reply_chan);
    if (link == nullptr) {
        return false;
    }
    // Measured without the reserve: the reserve exists for exactly this packet.
    const uint32_t saved = __atomic_load_n(&reserve_param_space_start_ms, __ATOMIC_RELAXED);
    __atomic_store_n(&reserve_param_space_start_ms, 0, __ATOMIC_RELAXED);
    const bool room = link->txspace() >= unsigned(link->packet_overhead()) + MAVLINK_MSG_ID_PARAM_VALUE_LEN;
    if (!room) {
        link->out_of_space_to_send();
        __atomic_store_n(&reserve_param_space_start_ms, reserve_stamp(ZV_HAL::millis()), __ATOMIC_RELAXED);
        return false;
    }
    __atomic_store_n(&reserve_param_space_start_ms, saved, __ATOMIC_RELAXED);
    return true;
}

uint8_t GCS_MAVLINK::send_parameter_async_replies()
{
    uint8_t sent = 0;
    while (sent < MAX_ASYNC_REPLIES_PER_STEP) {
        pending_param_reply reply;
        // The reply is only popped after the send, so one that finds no room stays at the head for
        // the next step.
        if (!param_replies.peek(reply)) {
            break;
        }
        if (!param_space_probe(reply.chan)) {
            // Later replies wait behind this one.
            break;
        }
        {
            // The reply may belong to a link other than the one running this step, so the lock is
            // that of reply.chan.
            WITH_SEMAPHORE(comm_chan_lock(reply.chan));
            mavlink_msg_param_value_send(reply.chan, reply.param_name, reply.value,
                                         uint8_t(mav_param_type(reply.p_type)), reply.count,
                                         uint16_t(reply.param_index));
        }
        // Charges the reply to this link's own download by restarting its allowance.
        _queued_parameter_send_time_ms = ZV_HAL::millis();
        param_replies.pop();
        sent++;
    }
    return sent;
}

void GCS_MAVLINK::handle_param_request_read(const mavlink_message_t &msg)
{
    if (param_requests.space() == 0) {
        // The ground station asks again.
        return;
    }
    mavlink_param_request_read_t packet;
    mavlink_msg_param_request_read_decode(&msg, &packet);

    // Without room for the reply now, the reserve keeps some free for it.
    param_space_probe(chan);

    pending_param_request req{};
    req.chan = chan;
    req.param_index = packet.param_index;
    // The id field lacks a terminator when the name takes all 16 characters.
    gcs_copy_param_name(req.param_name, packet.param_id);
    param_requests.push(req);

    // One registration serves the links: the flag and the queues are static, and the callback
    // takes the channel from the request, not from the object it is bound to.
    if (!param_timer_registered) {
        param_timer_registered = true;
        hal.scheduler->register_io_process(FUNCTOR_BIND_MEMBER(&GCS_MAVLINK::param_io_timer, void));
    }
}

void GCS_MAVLINK::param_io_timer()
{
    refresh_param_count();

    // Checked before the pop, so a request is not taken off its queue while there is no slot for
    // its reply.
    if (param_replies.space() == 0) {
        return;
    }
    pending_param_request req;
    // One request per pass bounds the lookup time spent in the IO thread.
    if (!param_requests.pop(req)) {
        return;
    }

    ZV_Param *vp = nullptr;
    zv_var_type param_type = ZV_PARAM_NONE;
    ZV_Param::ParamToken token{};
    // An index of -1 asks by name; 0 and up ask by position.
    if (req.param_index == -1) {
        vp = ZV_Param::find_by_name(req.param_name, &param_type, &token);
    } else if (req.param_index >= 0) {
        vp = ZV_Param::find_by_index(uint16_t(req.param_index), &param_type, &token);
    }
    // Indices below -1 name nothing.
    if (vp == nullptr) {
        return;
    }

    pending_param_reply reply{};
    reply.chan = req.chan;
    reply.value = vp->cast_to_float(param_type);
    reply.p_type = param_type;
    // Kept as requested: -1 becomes 65535 when the send step casts it to 16 bits, the same index
    // send_parameter_value uses.
    reply.param_index = req.param_index;
    reply.count = cached_param_count();
    if (req.param_index == -1) {
        memcpy(reply.param_name, req.param_name, sizeof(reply.param_name));
    } else {
        vp->copy_name_token(token, reply.param_name, sizeof(reply.param_name), true);
    }
    param_replies.push(reply);
}

void GCS_MAVLINK::handle_param_set(const mavlink_message_t &msg)
{
    mavlink_param_set_t packet;
    mavlink_msg_param_set_decode(&msg, &packet);

    char key[ZV_MAX_NAME_SIZE + 1];
    gcs_copy_param_name(key, packet.param_id);

    zv_var_type var_type;
    uint16_t flags = 0;
    ZV_Param *vp = ZV_Param::find(key, &var_type, &flags);
    // NaN and infinity are turned away before anything changes, so they can't be stored and saved.
    if (vp == nullptr || isnan(packet.param_value) || isinf(packet.param_value)) {
        return;
    }

    // Read before set_float overwrites it; both the denial reply and the force_save test need it.
    const float old_value = vp->cast_to_float(var_type);
    const bool internal_only = (flags & ZV_PARAM_FLAG_INTERNAL_USE_ONLY) != 0;
    // The board option opens internal parameters, but a read-only one stays denied either way.
    if ((internal_only && !(gcs().board_options() & BOARD_OPTION_WRITE_INTERNAL_PARAMS)) || vp->is_read_only()) {
        // The name is data here, never a format.
        gcs().send_text(MAV_SEVERITY_WARNING, "Param write denied (%s)", key);
        // Sends back the unchanged value, so the ground station can drop the one it tried to set.
        send_parameter_value(key, var_type, old_value);
        return;
    }

    vp->set_float(packet.param_value, var_type);
    // Compares against the value asked for, not the one stored: 3.4 sent to an integer holding 3
    // still forces the save.
    const bool force_save = !is_equal(packet.param_value, old_value);
    // The store announces the saved value to the ground stations.
    vp->save(force_save);
    // Changing an enable parameter can alter how many parameters are listed, so the count is
    // dropped; the next cached_param_count call finds 0 and counts again.
    if (force_save && (flags & ZV_PARAM_FLAG_ENABLE)) {
        ZV_Param::invalidate_count();
        __atomic_store_n(&_cached_param_count, 0, __ATOMIC_RELEASE);
    }
    const GCS_Hooks &hooks = gcs().hooks();
    if (hooks.log_parameter != nullptr) {
        // Logs the value read back in the parameter's own type, which may differ from the one
        // requested.
        hooks.log_parameter(key, vp->cast_to_float(var_type));
    }
}

void GCS_MAVLINK::send_parameter_value(const char *param_name, zv_var_type param_type, float param_value)
{
    WITH_SEMAPHORE(comm_chan_lock(chan));
    if (!check_payload_size(MAVLINK_MSG_ID_PARAM_VALUE_LEN)) {
        return;
    }
    // UINT16_MAX as the index marks a value sent outside a list download.
    mavlink_msg_param_value_send(chan, param_name, param_value, uint8_t(mav_param_type(param_type)),
                                 cached_param_count(), UINT16_MAX);
}
