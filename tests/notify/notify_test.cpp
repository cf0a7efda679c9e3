/*
 * Checks the notification hub: the layout of its shared flags and events, its parameter table,
 * which outputs it creates and keeps, and how updates, messages and texts reach them. TestNotify
 * overrides the hub's factory calls so that each output is a FakeDevice, and factory and devices
 * write to one log, in order. A device test sets parameters and bus masks, calls init(), clears
 * the log, makes the call in question and compares the log. Flags, events and the device list are
 * static, so they outlive a hub.
 */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notify/ZV_Notify.h"
#include "tests/notify/notify_test_hal.h"

namespace {

using Flags = ZV_Notify::notify_flags_and_values_type;

// What the devices did, in order: "create <type>@<bus>", "update <id>", "tune <id> <text>".
std::vector<std::string> g_log;

// Logs its calls under its id, so a test can check their order as well as their reach. The answer
// to init() is fixed at construction, which gives a chip that is created but does not respond.
class FakeDevice : public NotifyDevice {
public:
    FakeDevice(std::string id, bool answers) : _id(std::move(id)), _answers(answers) {}
    bool init() override { return _answers; }
    void update() override
    {
        g_log.push_back("update " + _id);
        // An event raised in the middle of a pass. compass_cal_saved is bit 10, so it shows as 1
        // << 10 in events.value.
        if (raise_during_update) {
            ZV_Notify::events.compass_cal_saved = 1;
        }
    }
    void play_tune(const char *tune) override { g_log.push_back("tune " + _id + " " + tune); }
    void handle_led_control(const mavlink_message_t &) override { g_log.push_back("led " + _id); }
    bool raise_during_update = false;

private:
    std::string _id;
    bool _answers;
};

// The hub with fake outputs: every LED kind exists; a chip answers unless listed as absent.
class TestNotify : public ZV_Notify {
public:
    uint32_t ext_mask = 0;
    uint32_t int_mask = 0;
    std::vector<std::string> absent;

    void set(const char *name, float value) { ASSERT_TRUE(notify_test::set_param(this, var_info, name, value)); }

protected:
    NotifyDevice *make(const std::string &id)
    {
        // Logged before init() can be asked, so an output that then does not answer still counts
        // as created. The later "update" lines tell which ones were kept.
        g_log.push_back("create " + id);
        const bool answers = std::find(absent.begin(), absent.end(), id) == absent.end();
        return new FakeDevice(id, answers);
    }
    NotifyDevice *create_led_device(uint32_t led_type, uint8_t bus) override
    {
        char id[32];
        snprintf(id, sizeof(id), "0x%X@%u", unsigned(led_type), unsigned(bus));
        return make(id);
    }
    NotifyDevice *create_buzzer() override { return make("buzzer"); }
    NotifyDevice *create_tone_alarm() override { return make("tone"); }
    uint32_t i2c_bus_mask(bool external) const override { return external ? ext_mask : int_mask; }
};

class NotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        notify_test::reset();
        g_log.clear();
        memset(&ZV_Notify::flags, 0, sizeof(ZV_Notify::flags));
        ZV_Notify::events.value = 0;
    }
    std::vector<std::string> registered() const
    {
        std::vector<std::string> out;
        for (const std::string &s : g_log) {
            // rfind from position 0 can match only at the start, which makes this a prefix test.
            // "update " is seven characters, so "update buzzer" yields "buzzer".
            if (s.rfind("update ", 0) == 0) {
                out.push_back(s.substr(7));
            }
        }
        return out;
    }
};

// A flag moved or resized shifts the offsets behind it and fails here. The table has no row for
// bytes 3 and 16. The size of 29 with gyro_calibrated at 28 shows that nothing follows the last
// flag.
TEST(NotifyLayout, FlagsAreTwentyNineBytesInFixedOrder)
{
    struct Row {
        size_t offset;
        size_t byte;
    };
    const Row rows[] = {
        {offsetof(Flags, initialising), 0},        {offsetof(Flags, gps_status), 1},
        {offsetof(Flags, gps_num_sats), 2},        {offsetof(Flags, armed), 4},
        {offsetof(Flags, flying), 5},              {offsetof(Flags, pre_arm_check), 6},
        {offsetof(Flags, pre_arm_gps_check), 7},   {offsetof(Flags, flag_byte_8), 8},
        {offsetof(Flags, flag_byte_9), 9},         {offsetof(Flags, failsafe_radio), 10},
        {offsetof(Flags, failsafe_battery), 11},   {offsetof(Flags, failsafe_gcs), 12},
        {offsetof(Flags, failsafe_ekf), 13},       {offsetof(Flags, parachute_release), 14},
        {offsetof(Flags, ekf_bad), 15},            {offsetof(Flags, firmware_update), 17},
        {offsetof(Flags, compass_cal_running), 18}, {offsetof(Flags, flag_byte_19), 19},
        {offsetof(Flags, gps_fusion), 20},         {offsetof(Flags, gps_glitching), 21},
        {offsetof(Flags, have_pos_abs), 22},       {offsetof(Flags, vehicle_lost), 23},
        {offsetof(Flags, flag_byte_24), 24},       {offsetof(Flags, powering_off), 25},
        {offsetof(Flags, flag_byte_26), 26},       {offsetof(Flags, flag_byte_27), 27},
        {offsetof(Flags, gyro_calibrated), 28},
    };
    EXPECT_EQ(sizeof(Flags), 29u);
    for (const Row &r : rows) {
        EXPECT_EQ(r.offset, r.byte);
    }
}

TEST(NotifyLayout, EventsAreBitsOfOneWord)
{
    using Events = ZV_Notify::notify_events_type;
    struct Row {
        void (*raise)(Events &);
        uint32_t value;
    };
    const Row rows[] = {
        {[](Events &e) { e.event_0 = 1; }, 1U << 0},
        {[](Events &e) { e.event_8 = 1; }, 1U << 8},
        {[](Events &e) { e.compass_cal_started = 1; }, 1U << 9},
        {[](Events &e) { e.compass_cal_saved = 1; }, 1U << 10},
        {[](Events &e) { e.compass_cal_failed = 1; }, 1U << 11},
        {[](Events &e) { e.compass_cal_canceled = 1; }, 1U << 12},
        {[](Events &e) { e.event_13 = 1; }, 1U << 13},
        {[](Events &e) { e.event_count = 5; }, 5U << 14},
        {[](Events &e) { e.event_count = 7; }, 7U << 14},
        {[](Events &e) { e.event_17 = 1; }, 1U << 17},
        {[](Events &e) { e.event_21 = 1; }, 1U << 21},
    };
    EXPECT_EQ(sizeof(Events), 4u);
    for (const Row &r : rows) {
        Events e;
        // Without a zeroed word, the bits a row does not raise would be indeterminate. event_count
        // is three bits wide: 5 lands as 5 << 14 = 81920, and 7 fills bits 14 to 16, right up to
        // event_17.
        e.value = 0;
        r.raise(e);
        EXPECT_EQ(e.value, r.value);
    }
}

TEST_F(NotifyTest, ParametersHaveTheirIndicesAndDefaults)
{
    struct Row {
        const char *name;
        uint8_t idx;
        float def;
    };
    const Row rows[] = {
        {"LED_BRIGHT", 0, 3},  {"BUZZ_TYPES", 1, 0},  {"LED_OVERRIDE", 2, 0},  {"BUZZ_PIN", 5, -1},
        {"LED_TYPES", 6, 122887}, {"BUZZ_ON_LVL", 7, 1}, {"BUZZ_VOLUME", 8, 100}, {"LED_LEN", 9, 1},
    };
    // Counts entries up to the ZV_PARAM_NONE end mark. The ASSERT must leave the test on a
    // different count, since the loop below indexes rows with the same n.
    size_t n = 0;
    for (; ZV_Notify::var_info[n].type != ZV_PARAM_NONE; n++) {
    }
    ASSERT_EQ(n, sizeof(rows) / sizeof(rows[0]));
    for (size_t i = 0; i < n; i++) {
        EXPECT_STREQ(ZV_Notify::var_info[i].name, rows[i].name);
        EXPECT_EQ(ZV_Notify::var_info[i].idx, rows[i].idx);
        EXPECT_EQ(ZV_Notify::var_info[i].def.def_value, rows[i].def);
    }
    TestNotify notify;
    EXPECT_EQ(notify.get_led_types(), 0x1E007u);
    EXPECT_EQ(notify.get_buzz_pin(), -1);
    EXPECT_EQ(&ZV::notify(), &notify);
}

TEST_F(NotifyTest, DevicesAreCreatedByLedTypesThenBuzzerAndToneAlarm)
{
    struct Row {
        const char *what;
        uint32_t led_types;
        // Bit n of a mask is bus n. ext_mask 0x2 puts kinds 0x2000 and 0x8000 on bus 1, and
        // int_mask 0x1 puts 0x4000 and 0x10000 on bus 0.
        uint32_t ext_mask, int_mask;
        std::vector<std::string> absent;
        std::vector<std::string> created;
        std::vector<std::string> kept;
    };
    // The hub holds six devices. With masks of 0x7, kinds 0x2000 and 0x4000 take three buses each,
    // so the other two kinds, the buzzer and the tone alarm are not even created. In the default
    // row eight are created, but the two that do not answer take no slot, so both sound outputs
    // still fit.
    const Row rows[] = {
        {"no LED kinds", 0, 0, 0, {}, {"buzzer", "tone"}, {"buzzer", "tone"}},
        {"bit 0 and unused bits create nothing", 0x1 | 0x10 | 0x80 | 0x20000, 0, 0, {}, {"buzzer", "tone"},
         {"buzzer", "tone"}},
        {"default: Toshiba on 0 and 1, chips on every bus", 0x1E007, 0x2, 0x1, {"0x2@0", "0x8000@1"},
         {"0x2@0", "0x4@0", "0x2000@1", "0x4000@0", "0x8000@1", "0x10000@0", "buzzer", "tone"},
         {"0x4@0", "0x2000@1", "0x4000@0", "0x10000@0", "buzzer", "tone"}},
        {"both NeoPixel bits give two strings", 0x100 | 0x40000, 0, 0, {}, {"0x100@0", "0x40000@0", "buzzer", "tone"},
         {"0x100@0", "0x40000@0", "buzzer", "tone"}},
        {"six chips fill every slot", 0x1E000, 0x7, 0x7, {},
         {"0x2000@0", "0x2000@1", "0x2000@2", "0x4000@0", "0x4000@1", "0x4000@2"},
         {"0x2000@0", "0x2000@1", "0x2000@2", "0x4000@0", "0x4000@1", "0x4000@2"}},
        {"silent outputs are not kept", 0x800, 0, 0, {"buzzer", "tone"}, {"0x800@0", "buzzer", "tone"},
         {"0x800@0"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_log.clear();
        TestNotify notify;
        notify.set("LED_TYPES", float(r.led_types));
        notify.ext_mask = r.ext_mask;
        notify.int_mask = r.int_mask;
        notify.absent = r.absent;
        notify.init();
        notify.init();  // a second call creates nothing
        std::vector<std::string> created;
        for (const std::string &s : g_log) {
            created.push_back(s.substr(7));
        }
        EXPECT_EQ(created, r.created);
        g_log.clear();
        notify.update();
        EXPECT_EQ(registered(), r.kept);
        // The count is static, yet it must match this row alone and not add up from row to row.
        EXPECT_EQ(ZV_Notify::num_devices(), r.kept.size());
    }
}

TEST_F(NotifyTest, NothingEnabledRegistersNothingAndUpdateOnlyClearsEvents)
{
    ZV_Notify notify;
    notify_test::set_param(&notify, ZV_Notify::var_info, "LED_TYPES", 0);
    notify_test::set_param(&notify, ZV_Notify::var_info, "BUZZ_TYPES", 0);
    notify_test::set_param(&notify, ZV_Notify::var_info, "BUZZ_PIN", 5);
    notify.init();
    EXPECT_EQ(ZV_Notify::num_devices(), 0u);
    // Sets bits 0 to 21, up to the highest event the layout test names. update() must clear them
    // even with no device to see them.
    ZV_Notify::events.value = 0x3FFFFF;
    notify.update();
    EXPECT_EQ(ZV_Notify::events.value, 0u);
}

TEST_F(NotifyTest, UpdateRunsEveryDeviceInSlotOrderAndClearsTheEventsItSaw)
{
    TestNotify notify;
    notify.set("LED_TYPES", 0x100 | 0x800);
    notify.init();
    ASSERT_EQ(ZV_Notify::num_devices(), 4u);
    static_cast<FakeDevice *>(ZV_Notify::device(1))->raise_during_update = true;

    // Pending are 1 << 9 and 3 << 14, together 0xC200. Slot 1 adds 0x400 during the pass, so
    // update() has to drop what it saw at the start, not simply zero the word at the end.
    ZV_Notify::events.compass_cal_started = 1;
    ZV_Notify::events.event_count = 3;
    g_log.clear();
    notify.update();
    EXPECT_EQ(registered(), (std::vector<std::string>{"0x100@0", "0x800@0", "buzzer", "tone"}));
    // What was pending at the start is gone; a raise during the pass waits for the next one.
    EXPECT_EQ(ZV_Notify::events.value, 1U << 10);

    static_cast<FakeDevice *>(ZV_Notify::device(1))->raise_during_update = false;
    notify.update();
    EXPECT_EQ(ZV_Notify::events.value, 0u);
}

TEST_F(NotifyTest, MessagesReachEveryDevice)
{
    TestNotify notify;
    notify.set("LED_TYPES", 0x100);
    notify.init();
    mavlink_message_t msg{};
    g_log.clear();
    notify.handle_led_control(msg);
    // The sound outputs get the LED message too: the hub passes it on whatever kind a device is.
    EXPECT_EQ(g_log, (std::vector<std::string>{"led 0x100@0", "led buzzer", "led tone"}));
}

TEST_F(NotifyTest, PlayTuneJoinsBothPartsUpToNinetyNineCharacters)
{
    struct Row {
        const char *what;
        size_t tune_len, tune2_len, payload_len;
        size_t from_tune, from_tune2;
    };
    // Two bytes, a first part of 30 and a second of 200 make 2 + 30 + 200 = 232. The joined text
    // stops at 99, so a first part of 30 leaves room for 69 and one of 20 for 79. A payload of 40
    // ends 8 bytes into the second part, which starts at 32.
    const Row rows[] = {
        {"both full", 30, 200, 232, 30, 69},
        {"short parts", 5, 10, 232, 5, 10},
        {"no second part", 12, 0, 232, 12, 0},
        {"trimmed payload", 30, 200, 40, 30, 8},
        {"second part fills the rest", 20, 200, 232, 20, 79},
    };
    TestNotify notify;
    notify.set("LED_TYPES", 0);
    notify.absent = {"tone"};
    notify.init();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Zeroed, so a part shorter than its field ends at a zero byte instead of at letters left
        // from the previous row.
        mavlink_message_t msg{};
        uint8_t *p = reinterpret_cast<uint8_t *>(msg.payload64);
        p[0] = 1;
        p[1] = 2;
        memset(p + 2, 'A', r.tune_len);
        memset(p + 32, 'B', r.tune2_len);
        msg.len = uint8_t(r.payload_len);
        // Bytes past the length must read as zeros, whatever the buffer holds.
        memset(p + r.payload_len, 'X', sizeof(msg.payload64) - r.payload_len);
        g_log.clear();
        notify.handle_play_tune(msg);
        const std::string expected =
            "tune buzzer " + std::string(r.from_tune, 'A') + std::string(r.from_tune2, 'B');
        EXPECT_EQ(g_log, std::vector<std::string>{expected});
    }
}

TEST_F(NotifyTest, StatusTextKeepsFiftyCharactersAndItsTime)
{
    TestNotify notify;
    notify_test::advance_ms(1234);
    const std::string text(60, 'x');
    notify.send_text(text.c_str());
    EXPECT_EQ(std::string(notify.get_text()), text.substr(0, 50));
    EXPECT_EQ(notify.get_text_updated_millis(), 1234u);
    notify.send_text("short");
    // The shorter text must bring its own terminator, or the old x's would show behind it.
    EXPECT_STREQ(notify.get_text(), "short");
}

} // namespace
