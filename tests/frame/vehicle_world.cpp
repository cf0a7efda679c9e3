/*
 * Builds a small vehicle in a child process and runs it under the host kernel, while a scripted
 * peer on the serial device plays the ground station. run_vehicle fills a Session, points the
 * file-level pointers at the vehicle's members and starts the kernel with session_main, which
 * starts the script thread and hands the vehicle to hal.run. Once the kernel returns, the
 * scenario's check examines what the peer recorded. The helpers at the end serve both stages: some
 * pace and send requests, others turn the recorded messages into texts and times.
 */
#include "tests/frame/vehicle_world.h"

#include <stdio.h>
#include <string.h>

#include <memory>

#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace {

// The tree reaches the vehicle's groups through pointers, so the vehicle is built only in the
// child process that runs it.
ZV_Int16 format_version;
ZV_Int8 seventeen_characters;
// These stay null until run_vehicle sets them, which it does before it constructs the ZV_Param
// loader over a table that refers to them.
FrameVehicle *vehicle_ptr;
ZV_Scheduler *scheduler_ptr;
ZV_BoardConfig *board_config_ptr;
ZV_SerialManager *serial_manager_ptr;

const ZV_Param::Info var_info[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_GROUP_PTR("SCHED_", 111, scheduler_ptr, ZV_Scheduler),
    ZV_ROOT_GROUP_PTR("BRD_", 124, board_config_ptr, ZV_BoardConfig),
    ZV_ROOT_GROUP_PTR("SERIAL", 144, serial_manager_ptr, ZV_SerialManager),
    ZV_ROOT_GROUP_PTR("", 257, vehicle_ptr, ZV_Vehicle),
    ZV_ROOT_END,
};

// SEVENTEEN_LETTERS counts 9 + 1 + 7 = 17 characters, one more than the 16 bytes of a MAVLink
// param_id.
const ZV_Param::Info bad_var_info[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_SCALAR("SEVENTEEN_LETTERS", 1, seventeen_characters, 0),
    ZV_ROOT_GROUP_PTR("SCHED_", 111, scheduler_ptr, ZV_Scheduler),
    ZV_ROOT_END,
};

constexpr uint8_t SCRIPT_PRIORITY = 100;

struct Session {
    const VehicleScenario *scenario;
    ScriptedPeer peer{255, 190};
    std::unique_ptr<FrameVehicle> vehicle;
    std::function<void()> script_body;
};

void session_main(void *arg)
{
    Session &s = *static_cast<Session *>(arg);
    // The script thread gets only a pointer to this function object, so it lives in the Session
    // and not on this stack frame.
    s.script_body = [&s] {
        // The ground station makes itself known first: texts go only to links that are heard.
        sleep_until_ms(100);
        mavlink_heartbeat_t hb{};
        hb.type = MAV_TYPE_GCS;
        hb.autopilot = MAV_AUTOPILOT_INVALID;
        s.peer.send(mavlink_msg_heartbeat_encode_status, hb);
        if (s.scenario->script) {
            s.scenario->script(s.peer);
        }
    };
    zk::thread_create("script", 64 * 1024, SCRIPT_PRIORITY, frame_test::call_function, &s.script_body);
    hal.run(0, nullptr, s.vehicle.get());
}

} // namespace

void FrameVehicle::get_scheduler_tasks(const ZV_Scheduler::Task *&tasks, uint8_t &task_count, uint32_t &log_bit)
{
    GCS *g = &gcs;
    // The caller receives a pointer to the member array, so the table lives as long as the
    // vehicle. The count below must match the entries filled here.
    _tasks[0] = pass_probe.task(50, 100, 10);
    _tasks[1] = {Functor<void>::bind<GCS, &GCS::update_receive>(g), "update_receive", 50, 1700, 45};
    _tasks[2] = {Functor<void>::bind<GCS, &GCS::update_send>(g), "update_send", 50, 3000, 50};
    tasks = _tasks;
    task_count = 3;
    log_bit = 0xFFFFFFFF;
}

void FrameVehicle::load_parameters()
{
    ZV_Param::setup();
    ZV_Param::load_all();
}

void FrameVehicle::init_zavik()
{
    boardConfig.init();
    if (on_init) {
        on_init();
    }
}

void run_vehicle(const VehicleScenario &scenario)
{
    frame_test::in_child([&] {
        std::string error;
        ASSERT_TRUE(mcu::sim::init("", error)) << error;
        frame_test::install_ram_storage();

        std::unique_ptr<Session> s(new Session);
        s->scenario = &scenario;
        s->vehicle.reset(new FrameVehicle);
        s->vehicle->on_init = scenario.on_init;
        vehicle_ptr = s->vehicle.get();
        scheduler_ptr = &s->vehicle->scheduler;
        board_config_ptr = &s->vehicle->boardConfig;
        serial_manager_ptr = &s->vehicle->serial_manager;
        // A static local is constructed once per process, so the first scenario fixes the table.
        // One child process per scenario makes that enough.
        static ZV_Param loader(scenario.bad_table ? bad_var_info : var_info);

        mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, &s->peer);
        zk::host::Config config;
        config.mode = zk::host::Mode::LOCKSTEP;
        config.duration_us = scenario.duration_us;
        EXPECT_EQ(zk::host::run(config, session_main, s.get(), 256 * 1024, ChibiOS::PRIO_MAIN), 0);
        if (scenario.check) {
            scenario.check(s->peer);
        }
        // The vehicle stays built, as on the board: the process ends next.
        s.release();
    });
}

std::vector<ReceivedText> status_texts(const ScriptedPeer &peer)
{
    std::vector<ReceivedText> texts;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_STATUSTEXT)) {
        mavlink_statustext_t st;
        mavlink_msg_statustext_decode(&r->msg, &st);
        const std::string chunk(st.text, strnlen(st.text, sizeof(st.text)));
        // A non-zero id marks a chunked text and chunk_seq counts from 0. A text of 70 characters
        // comes as 50 and 20: the second part joins the newest entry, which keeps the time and
        // severity of the first.
        if (st.id != 0 && st.chunk_seq > 0 && !texts.empty()) {
            texts.back().text += chunk;
            continue;
        }
        texts.push_back(ReceivedText{r->at_us, st.severity, chunk});
    }
    return texts;
}

std::vector<uint64_t> times_of(const std::vector<ReceivedText> &texts, const std::string &text)
{
    std::vector<uint64_t> times;
    for (const ReceivedText &t : texts) {
        if (t.text == text) {
            times.push_back(t.at_us);
        }
    }
    return times;
}

void sleep_until_ms(uint32_t at_ms)
{
    // Widened before the multiplication: from 4294968 ms on, the product no longer fits in 32
    // bits.
    const uint64_t at_us = uint64_t(at_ms) * 1000u;
    const uint64_t now = zk::now_us64();
    if (at_us > now) {
        zk::sleep_us(uint32_t(at_us - now));
    }
}

void request_parameter(ScriptedPeer &peer, const char *name)
{
    mavlink_param_request_read_t req{};
    // Index -1 asks for the lookup by name. The target system 2 is what GCS_Frame::sysid_this_mav
    // returns.
    req.param_index = -1;
    req.target_system = 2;
    req.target_component = 1;
    memcpy(req.param_id, name, strnlen(name, sizeof(req.param_id)));
    peer.send(mavlink_msg_param_request_read_encode_status, req);
}

std::vector<uint64_t> param_value_times(const ScriptedPeer &peer, const char *name)
{
    std::vector<uint64_t> times;
    for (const Received *r : peer.of(MAVLINK_MSG_ID_PARAM_VALUE)) {
        mavlink_param_value_t v;
        mavlink_msg_param_value_decode(&r->msg, &v);
        // A name of 16 characters fills param_id without a terminator, so the comparison is
        // bounded by the field size.
        if (strncmp(v.param_id, name, sizeof(v.param_id)) == 0) {
            times.push_back(r->at_us);
        }
    }
    return times;
}
