/*
 * Runs a logger inside a forked child, on a simulated board and kernel. run_in_child starts the
 * simulator, runs the test body as the kernel's main thread and turns its failures into the
 * child's exit status. Inside it, a Harness creates the logger, init gives it the record table, a
 * memory backend and time hooks, and passes drives it one loop at a time. The factory and the
 * hooks read their state from file-level variables, so a process can use only one Harness at a
 * time.
 */
#include "tests/logger/support/logger_harness.h"

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/hal/ZV_HAL.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"

namespace logger_test {

namespace {

std::vector<std::string> g_texts;
// The LOG group in root_table is reached through this pointer, so a Harness has to exist before
// LOG_ parameters are set.
ZV_Logger *g_logger;
uint16_t g_ticks;
// Set at the start of each pass and read by the time hook to work out how much of the pass is
// left.
uint32_t g_pass_start_us;
// Passes init's argument to make_memory_backend, whose signature has no place for it.
uint32_t g_capacity;
MemoryBackend *g_memory;

// Sample parameters of several types. With the table's prefix, b becomes TST_B, and the vector is
// listed by element, as in TST_V_Z.
struct TestGroup {
    ZV_Int8 a;
    ZV_Float b;
    ZV_Vector3f v;
    ZV_Int16 c;
    static const ZV_Param::GroupInfo var_info[];
};

const ZV_Param::GroupInfo TestGroup::var_info[] = {
    ZV_GROUPINFO("A", 0, TestGroup, a, 3),
    ZV_GROUPINFO("B", 1, TestGroup, b, 1.5f),
    ZV_GROUPINFO("V", 2, TestGroup, v, 0),
    ZV_GROUPINFO("C", 3, TestGroup, c, -7),
    ZV_GROUPEND,
};

TestGroup g_group;
ZV_Int32 g_log_bitmask;

const ZV_Param::Info root_table[] = {
    ZV_ROOT_SCALAR("LOG_BITMASK", 1, g_log_bitmask, 127),
    ZV_ROOT_GROUP("TST_", 2, g_group, TestGroup),
    ZV_ROOT_GROUP_PTR("LOG", 253, g_logger, ZV_Logger),
    ZV_ROOT_END,
};

// Built on first use and then kept. The functions that look up or list parameters call it first,
// so the table is known by then.
ZV_Param &loader()
{
    static ZV_Param l(root_table);
    return l;
}

// An unknown name fails the test but does not stop it, so callers still have to check for null.
ZV_Param *find(const char *name, zv_var_type &type)
{
    loader();
    ZV_Param *p = ZV_Param::find(name, &type);
    EXPECT_NE(p, nullptr) << name;
    return p;
}

ZV_Logger_Backend *make_memory_backend(ZV_Logger &front, LoggerMessageWriter_DFLogStart *writer)
{
    g_memory = new MemoryBackend(front, writer, g_capacity);
    return g_memory;
}

// The kernel's entry takes a plain function and a void pointer; arg is the address of a
// std::function that has to outlive the run.
void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// The vehicle's own rows.
constexpr LogStructure vehicle_rows[] = {
    {0, 19, "VBAR", "Qff", "TimeUS,Press,AltDiff", "sPm", "F00", true},
    {1, 35, "VPOS", "QLLefff", "TimeUS,Lat,Lng,Alt,VelX,VelY,VelZ", "sddmnnn", "FGGB000", true},
};

} // namespace

// The shared rows come first, so the vehicle's two stand at the end. Their lengths follow from
// their formats: VBAR is 3 + 8 + 4 + 4 = 19 and VPOS 3 + 8 + 6 * 4 = 35.
const LogStructure test_log_structure[] = {
    LOG_COMMON_STRUCTURES,
    vehicle_rows[0],
    vehicle_rows[1],
};
const uint8_t test_log_structure_count = uint8_t(sizeof(test_log_structure) / sizeof(test_log_structure[0]));

std::vector<std::string> &sent_texts()
{
    return g_texts;
}

void run_in_child(const std::function<void()> &body)
{
    // Text still buffered at the fork would be copied into the child and printed twice.
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string error;
        if (!mcu::sim::init("", error)) {
            ADD_FAILURE() << error;
            // _exit skips the exit handlers and static destructors copied from the parent. It does
            // not flush stdio either, hence the fflush before the other exit.
            _exit(1);
        }
        // A failed ASSERT only returns from body, so the kernel is still stopped and run comes
        // back.
        std::function<void()> main = [&] {
            set_main_thread_to_self();
            body();
            zk::host::stop(0);
        };
        zk::host::Config config;
        config.mode = zk::host::Mode::LOCKSTEP;
        zk::host::run(config, call_function, &main, 64 * 1024, ChibiOS::PRIO_MAIN);
        fflush(stdout);
        // Failures recorded in the child are not seen by the parent's copy of GoogleTest; the exit
        // code carries the result across.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WIFEXITED is tested first, so a child killed by a signal counts as failed too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed (messages above)";
}

void set_param(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *p = find(name, type);
    if (p != nullptr) {
        p->set_float(value, type);
    }
}

// An unknown name has already failed the test in find; -1 only lets the caller go on.
float get_param(const char *name)
{
    zv_var_type type;
    ZV_Param *p = find(name, type);
    return p != nullptr ? p->cast_to_float(type) : -1.0f;
}

std::vector<ParamEntry> parameter_list()
{
    loader();
    std::vector<ParamEntry> out;
    ZV_Param::ParamToken token{};
    zv_var_type type;
    float def = log_no_value();
    for (ZV_Param *p = ZV_Param::first(&token, &type, &def); p != nullptr;
         p = ZV_Param::next_scalar(&token, &type, &def)) {
        char name[ZV_MAX_NAME_SIZE + 1];
        p->copy_name_token(token, name, sizeof(name), true);
        out.push_back(ParamEntry{name, p->cast_to_float(type), def});
        // Reset before each step, so a parameter for which no default is filled in does not show
        // the one before it.
        def = log_no_value();
    }
    return out;
}

Harness::Harness()
{
    loader();
    _logger = new ZV_Logger(g_log_bitmask);
    // Has to come before the defaults are set up, as the LOG group is found through this pointer.
    g_logger = _logger;
    ZV_Param::setup_sketch_defaults();
    ZV_Param::setup_object_defaults(&g_group, TestGroup::var_info);
    g_texts.clear();
}

Harness::~Harness()
{
    // The logger's thread runs until the kernel stops; the objects go with the process.
}

void Harness::init(uint32_t capacity)
{
    // Stored before Init, which makes the backend. Afterwards _memory takes what the factory left
    // in g_memory, which stays null if another backend type was chosen.
    g_capacity = capacity;
    _logger->set_backend_factory(ZV_Logger::Backend_Type::FILESYSTEM, make_memory_backend);
    _logger->Init(test_log_structure, test_log_structure_count);
    _memory = g_memory;
    ZV_Logger_Hooks hooks;
    hooks.ticks = [] { return g_ticks; };
    // A pass grants 10 ms to its tasks.
    hooks.time_available_usec = [] {
        const uint32_t used = ZV_HAL::micros() - g_pass_start_us;
        // The comparison keeps the unsigned subtraction from wrapping: 3000 us used leaves 7000,
        // and 12000 used leaves 0.
        return uint16_t(used < 10000 ? 10000 - used : 0);
    };
    _logger->set_hooks(hooks);
}

void Harness::passes(uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t start = ZV_HAL::micros();
        // The start time and the tick are set before periodic_tasks, because the hooks read them
        // while it runs.
        g_pass_start_us = start;
        _ticks++;
        g_ticks = _ticks;
        _logger->periodic_tasks();
        if (each_pass) {
            each_pass();
        }
        const uint32_t used = ZV_HAL::micros() - start;
        // Sleeps for the rest of the pass. A pass that overran still sleeps 1 us, so the main
        // thread always gives way to the logger's thread.
        hal.scheduler->delay_microseconds(uint16_t(used < PASS_US ? PASS_US - used : 1));
    }
}

bool Harness::run_until_started(uint32_t limit)
{
    for (uint32_t i = 0; i < limit; i++) {
        // Looked up on each round and checked for null, so a logger without a backend runs to the
        // limit and gives false.
        ZV_Logger_Backend *b = _logger->backend(0);
        if (b != nullptr && b->startup_writer()->finished()) {
            return true;
        }
        passes(1);
    }
    return false;
}

// The armed state is kept in two places, the board's utilities and the logger, and both have to
// change together.
void Harness::arm(bool armed)
{
    hal.util->set_soft_armed(armed);
    _logger->set_vehicle_armed(armed);
}

const LogReader &Harness::read()
{
    std::string error;
    // Parses the whole log afresh, so records from an earlier read are no longer valid. After a
    // parse error the test fails, but the records before the fault are still returned.
    EXPECT_TRUE(_memory != nullptr && _reader.parse(_memory->bytes(), error)) << error;
    return _reader;
}

} // namespace logger_test

// The link layer's status texts; here they are only recorded.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    // Longer texts are cut to 127 characters, and the result is always terminated.
    vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    logger_test::g_texts.push_back(text);
}
