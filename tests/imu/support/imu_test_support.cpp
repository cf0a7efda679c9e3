/*
 * Builds the simulated board around each IMU test and takes it down again. SetUp starts the
 * simulator, attaches the two chip models to their buses and points the HAL at the fixture's own
 * SPI manager and console; TearDown puts the saved pointers back. Parameters are reached by
 * walking the front end's group table to an address inside the object, so make_ins must come
 * before any parameter call. Status texts gather in one static list that has_text searches.
 */
#include "tests/imu/support/imu_test_support.h"

#include <stdarg.h>
#include <string.h>

#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/Scheduler.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "tests/board/support/main_thread.h"

namespace imu_test {

namespace {

// The member of a group table (and its sub-groups) with that name, as its address in object.
bool find_member(const ZV_Param::GroupInfo *table, uint8_t *object, const std::string &name, void *&ptr,
                 zv_var_type &type)
{
    for (const ZV_Param::GroupInfo *g = table; g->type != ZV_PARAM_NONE; g++) {
        const std::string member = g->name;
        if (g->type == ZV_PARAM_GROUP) {
            // A group's name is a prefix of its members' names: group "A_" with member "B" answers
            // to "A_B". When the rest isn't found inside, the loop goes on, so a later entry
            // sharing the prefix can still match.
            if (name.compare(0, member.size(), member) == 0 &&
                find_member(g->def.group_info, object + g->offset, name.substr(member.size()), ptr, type)) {
                return true;
            }
        } else if (member == name) {
            ptr = object + g->offset;
            type = zv_var_type(g->type);
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> &status_texts()
{
    static std::vector<std::string> texts;
    return texts;
}

bool has_text(const std::string &text)
{
    for (const std::string &t : status_texts()) {
        // Matches anywhere in "severity:text", so a search may include the severity.
        if (t.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

int run(std::function<void()> body)
{
    return board_main::run(body, 64 * 1024);
}

uint64_t now_us()
{
    return zk::now_us64();
}

zk::Thread *spawn(const char *name, std::function<void()> &fn, zk::prio_t prio)
{
    return board_main::spawn(name, fn, prio, 16 * 1024);
}

void ImuFixture::SetUp()
{
    std::string error;
    ASSERT_TRUE(mcu::sim::init("", error)) << error;
    ChibiOS::Shared_DMA::init();
    // The list is static and outlives the fixture; without this a test would see its predecessor's
    // texts.
    status_texts().clear();
    ASSERT_TRUE(bmi270.attach_spi(mcu::spi::Bus::SPI1, mcu::gpio::line('B', 4)));
    ASSERT_TRUE(icm42688.attach_spi(mcu::spi::Bus::SPI2, mcu::gpio::line('C', 3)));
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    _saved_spi = h.spi;
    _saved_console = h.console;
    h.spi = &spi_mgr;
    h.console = &console;
}

void ImuFixture::TearDown()
{
    // The front end goes first, while the HAL still points at the fixture's objects and the models
    // are attached. Deleting null does nothing when a test made none.
    delete ins;
    ins = nullptr;
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    h.spi = _saved_spi;
    h.console = _saved_console;
    bmi270.detach();
    icm42688.detach();
}

ZV_InertialSensor &ImuFixture::make_ins(bool gyro_cal_at_start)
{
    ins = new ZV_InertialSensor();
    ins->set_hooks(&hooks);
    // set_param works on ins, so ins must be assigned before this.
    set_param("GYR_CAL", gyro_cal_at_start ? 1.0f : 0.0f);
    return *ins;
}

void ImuFixture::set_param(const char *name, float value)
{
    void *ptr = nullptr;
    zv_var_type type = ZV_PARAM_NONE;
    ASSERT_TRUE(find_member(ZV_InertialSensor::var_info, reinterpret_cast<uint8_t *>(ins), name, ptr, type))
        << name;
    ASSERT_NE(type, ZV_PARAM_VECTOR3F) << name;
    ZV_Param::set_value(type, ptr, value);
}

float ImuFixture::get_param(const char *name)
{
    void *ptr = nullptr;
    zv_var_type type = ZV_PARAM_NONE;
    EXPECT_TRUE(find_member(ZV_InertialSensor::var_info, reinterpret_cast<uint8_t *>(ins), name, ptr, type))
        << name;
    // ASSERT macros need a void function, so a failed lookup is recorded by EXPECT and -1 is
    // returned instead of reading through null.
    return ptr != nullptr ? static_cast<ZV_Param *>(ptr)->cast_to_float(type) : -1.0f;
}

void ImuFixture::set_vector_param(const char *name, const Vector3f &value)
{
    void *ptr = nullptr;
    zv_var_type type = ZV_PARAM_NONE;
    ASSERT_TRUE(find_member(ZV_InertialSensor::var_info, reinterpret_cast<uint8_t *>(ins), name, ptr, type))
        << name;
    ASSERT_EQ(type, ZV_PARAM_VECTOR3F) << name;
    memcpy(ptr, &value, sizeof(value));
}

} // namespace imu_test

// The link layer's, in the firmware.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...)
{
    char text[128];
    va_list ap;
    va_start(ap, fmt);
    ZV_HAL::Util::vsnprintf(text, sizeof(text), fmt, ap);
    va_end(ap);
    // to_string writes the severity as a number: severity 4 with "abc" is kept as "4:abc".
    imu_test::status_texts().push_back(std::to_string(severity) + ":" + text);
}
