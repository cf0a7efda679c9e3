/*
 * Boots the simulated board with a scripted peer on three serial ports and runs a test script on
 * the kernel's main thread. run_world prepares the simulator, storage and peers, then hands a
 * Session to session_main, which brings up parameters and links before it calls the script. The
 * script drives the links itself through run_for, since no other code here calls their receive and
 * send steps. Small helpers at the end build the messages that scripts send.
 */
#include "tests/gcs/support/world.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>

#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/hal/support/hal_doubles.h"

namespace {

constexpr uint32_t LOOP_PERIOD_US = 20000;

// The storage image in RAM: what the tests read back is what the firmware wrote.
test_hal::RamStorage ram_storage;

struct Session {
    const std::function<void(World &)> *script = nullptr;
    const WorldOptions *options = nullptr;
    World world;
};

void session_main(void *arg)
{
    Session &s = *static_cast<Session *>(arg);
    set_main_thread_to_self();
    ChibiOS::Scheduler *sched = static_cast<ChibiOS::Scheduler *>(hal.scheduler);
    sched->init();
    sched->hal_initialized();

    static ZV_Param loader(TestVehicle::var_info);
    ZV_Param::setup_sketch_defaults();
    ZV_Param::setup();
    ZV_Param::load_all();
    // Runs after load_all, so values set here are not overwritten by the load, and before the
    // ports and links are initialised, so they start with these values.
    if (s.options->before_setup) {
        s.options->before_setup();
    }
    TestVehicle &v = vehicle();
    v.serial_manager.init();
    v.gcs.init();
    v.gcs.setup_console();
    v.gcs.setup_uarts();
    (*s.script)(s.world);
    // Reached when the script returns; the 0 is the code run_scenario expects. A script cut off by
    // limit_us does not get here.
    zk::host::stop(0);
}

} // namespace

int run_world(const std::function<void(World &)> &script, const WorldOptions &options)
{
    std::string error;
    if (!mcu::sim::init("", error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return -1;
    }
    ZV_HAL::get_HAL_mutable().storage = &ram_storage;
    // The attached devices are members of this session, so it has to live until the kernel run
    // returns.
    std::unique_ptr<Session> s(new Session);
    s->script = &script;
    s->options = &options;
    mcu::sim::attach_serial_device(mcu::SerialId::USB_OTG1, &s->world.gcs_peer);
    mcu::sim::attach_serial_device(mcu::SerialId::USART6, &s->world.vehicle_peer);
    mcu::sim::attach_serial_device(mcu::SerialId::USART3, &s->world.gcs2_peer);
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    config.duration_us = options.limit_us;
    return zk::host::run(config, session_main, s.get(), 256 * 1024, ChibiOS::PRIO_MAIN);
}

void World::run_for(uint32_t ms)
{
    const uint64_t end = zk::now_us64() + uint64_t(ms) * 1000u;
    while (zk::now_us64() < end) {
        const uint64_t pass_start = zk::now_us64();
        gcs().update_receive();
        gcs().update_send();
        const uint64_t spent = zk::now_us64() - pass_start;
        // The sleep fills the pass up to 20 ms: after 3000 us of work it lasts 17000 us. A pass
        // that took 20 ms or longer still sleeps 1 us. As passes are not cut short, run_for(50)
        // makes passes at 0, 20 and 40 ms and returns at about 60 ms.
        zk::sleep_us(uint32_t(spent < LOOP_PERIOD_US ? LOOP_PERIOD_US - spent : 1));
    }
}

uint64_t World::now_us() const
{
    return zk::now_us64();
}

void copy_param_id(char (&id)[16], const char *name)
{
    // A 16-character name fills the field without a terminator, as on the wire.
    memset(id, 0, sizeof(id));
    // A name longer than 16 characters is cut to its first 16.
    memcpy(id, name, std::min(strlen(name), sizeof(id)));
}

mavlink_param_set_t param_set(const char *name, float value, uint8_t target_system)
{
    mavlink_param_set_t p{};
    copy_param_id(p.param_id, name);
    p.param_value = value;
    p.target_system = target_system;
    p.target_component = 1;
    // The value travels as a float whatever type the parameter has.
    p.param_type = MAV_PARAM_TYPE_REAL32;
    return p;
}

mavlink_command_long_t command_long(uint16_t command, uint8_t target_system, float p1, float p2)
{
    mavlink_command_long_t c{};
    c.command = command;
    c.target_system = target_system;
    c.target_component = 1;
    c.param1 = p1;
    c.param2 = p2;
    return c;
}

std::vector<std::string> parameter_names()
{
    std::vector<std::string> names;
    // The token holds the place in the listing: first sets it, next_scalar moves it on and
    // copy_name_token needs it to form the name.
    ZV_Param::ParamToken token{};
    zv_var_type type;
    for (ZV_Param *ap = ZV_Param::first(&token, &type); ap != nullptr; ap = ZV_Param::next_scalar(&token, &type)) {
        char name[ZV_MAX_NAME_SIZE + 1];
        ap->copy_name_token(token, name, sizeof(name), true);
        names.push_back(name);
    }
    return names;
}
