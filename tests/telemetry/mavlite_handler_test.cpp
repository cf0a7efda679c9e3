/*
 * Feeds hand-built messages to the MAVlite handler and checks what it answers, reports as text and
 * does to the parameters. Answers go through Radio::send, while the hooks work on variables at
 * file level. Names are looked up through the table root, whose VTX_ entry follows vtx_object, so
 * that pointer must be set before a message is processed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/param/ZV_Param.h"
#include "link/telemetry/ZV_Frsky_MAVliteMsgHandler.h"
#include "link/telemetry/ZV_VideoTX.h"

namespace {

ZV_Int16 format_version;
ZV_VideoTX *vtx_object;

// Holds one parameter that messages may not write; with the prefix from root its name is
// INTERNAL_P.
struct Internal {
    ZV_Int8 value;
    static const ZV_Param::GroupInfo var_info[];
};
const ZV_Param::GroupInfo Internal::var_info[] = {
    ZV_GROUPINFO_FLAGS("P", 1, Internal, value, 3, ZV_PARAM_FLAG_INTERNAL_USE_ONLY),
    ZV_GROUPEND,
};
Internal internal;
ZV_Int8 &internal_value = internal.value;

const ZV_Param::Info root[] = {
    ZV_ROOT_SCALAR("FORMAT_VERSION", 0, format_version, 0),
    ZV_ROOT_GROUP("INTERNAL_", 1, internal, Internal),
    ZV_ROOT_GROUP_PTR("VTX_", 2, vtx_object, ZV_VideoTX),
    ZV_ROOT_END,
};

struct Radio {
    std::vector<ZV_Frsky_MAVlite_Message> answers;
    std::vector<std::string> texts;
    // Static, so the Radio has to come in through the context pointer given to the handler's
    // constructor.
    static bool send(void *context, const ZV_Frsky_MAVlite_Message &msg)
    {
        static_cast<Radio *>(context)->answers.push_back(msg);
        return true;
    }
};

// The hooks capture nothing, so what they read or change has to live outside the fixture.
Radio *current_radio;
bool armed;
int reboots;

class MAVliteHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        current_radio = &radio;
        armed = false;
        reboots = 0;
        vtx_object = &vtx;
        ZV_Frsky_MAVliteMsgHandler::Hooks hooks;
        hooks.is_armed = [] { return armed; };
        // the acknowledgement must be on its way before the unit goes down
        hooks.reboot = [] {
            reboots++;
            EXPECT_FALSE(current_radio->answers.empty());
            EXPECT_EQ(current_radio->answers.back().msgid, ZV_Frsky_MAVliteMsgHandler::MSG_COMMAND_ACK);
        };
        hooks.send_text = [](uint8_t, const char *text) { current_radio->texts.push_back(text); };
        handler.set_hooks(hooks);
        // Internal has no constructor that loads its default, and the object outlives each test,
        // so the 3 is put in place here.
        ZV_Param::setup_object_defaults(&internal, Internal::var_info);
        ZV_Param::invalidate_count();
    }
    void TearDown() override { vtx_object = nullptr; }

    // A write carries the value in bytes 0 to 3 and the name from byte 4; a read request has the
    // name at byte 0 and leaves value unused.
    static ZV_Frsky_MAVlite_Message named(uint8_t msgid, const char *name, float value)
    {
        ZV_Frsky_MAVlite_Message msg;
        msg.msgid = msgid;
        if (msgid == ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET) {
            msg.set_float(value, 0);
            msg.set_string(name, 4);
        } else {
            msg.set_string(name, 0);
        }
        return msg;
    }

    // Puts the command id in bytes 0 and 1, the count in byte 2 and the floats from byte 3 on, so
    // the second float starts at 3 + 4 = 7.
    static ZV_Frsky_MAVlite_Message command(uint16_t cmd, std::vector<float> params)
    {
        ZV_Frsky_MAVlite_Message msg;
        msg.msgid = ZV_Frsky_MAVliteMsgHandler::MSG_COMMAND_LONG;
        msg.set_uint16(cmd, 0);
        msg.set_uint8(uint8_t(params.size()), 2);
        for (size_t i = 0; i < params.size(); i++) {
            msg.set_float(params[i], uint8_t(3 + 4 * i));
        }
        return msg;
    }

    uint8_t last_ack_result()
    {
        EXPECT_FALSE(radio.answers.empty());
        const ZV_Frsky_MAVlite_Message &ack = radio.answers.back();
        EXPECT_EQ(ack.msgid, ZV_Frsky_MAVliteMsgHandler::MSG_COMMAND_ACK);
        // Starts at a result no test expects, since 0 would read as success.
        uint8_t result = 0xFF;
        ack.get_uint8(result, 2);
        return result;
    }

    ZV_Param params{root};
    ZV_VideoTX vtx;
    Radio radio;
    ZV_Frsky_MAVliteMsgHandler handler{&Radio::send, &radio};
};

} // namespace

TEST_F(MAVliteHandlerTest, ReadAndWriteAParameter)
{
    handler.process_message(named(ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET, "VTX_POWER", 200.0f));
    EXPECT_EQ(vtx._power_mw.get(), 200);
    handler.process_message(named(ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_REQUEST_READ, "VTX_MAX_POWER", 0));
    // The write is answered as well as the read, so two messages have arrived.
    ASSERT_EQ(radio.answers.size(), 2u);
    for (const auto &answer : radio.answers) {
        EXPECT_EQ(answer.msgid, ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_VALUE);
    }
    float value;
    char name[17];
    ASSERT_TRUE(radio.answers[0].get_float(value, 0));
    ASSERT_TRUE(radio.answers[0].get_string(name, 4));
    EXPECT_EQ(value, 200.0f);
    EXPECT_STREQ(name, "VTX_POWER");
    ASSERT_TRUE(radio.answers[1].get_float(value, 0));
    EXPECT_EQ(value, 800.0f);
}

TEST_F(MAVliteHandlerTest, RefusedWritesAndUnknownNames)
{
    handler.process_message(named(ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET, "INTERNAL_P", 9.0f));
    EXPECT_EQ(internal_value.get(), 3);
    handler.process_message(named(ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET, "VTX_POWER", NAN));
    handler.process_message(named(ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_SET, "NO_SUCH", 1.0f));
    handler.process_message(named(ZV_Frsky_MAVliteMsgHandler::MSG_PARAM_REQUEST_READ, "NO_SUCH", 0));
    // Only two of the four messages leave a text: the NaN write and the write to an unknown name
    // pass in silence.
    EXPECT_EQ(radio.texts, (std::vector<std::string>{"Param write denied (INTERNAL_P)", "Param read failed (NO_SUCH)"}));
    // the refused write still answers with the unchanged value
    ASSERT_EQ(radio.answers.size(), 1u);
    float value;
    ASSERT_TRUE(radio.answers[0].get_float(value, 0));
    EXPECT_EQ(value, 3.0f);
}

TEST_F(MAVliteHandlerTest, RebootOnlyWhileDisarmed)
{
    struct Case {
        bool armed;
        std::vector<float> params;
        uint8_t result;
        int reboots;
    };
    // Command 246 reboots when disarmed with a first parameter of 1 and a second of 0; the other
    // combinations here are refused with result 4.
    const Case cases[] = {
        {true, {1, 0}, 4, 0},
        {false, {1, 0}, 0, 1},
        {false, {1, 1}, 4, 0},
        {false, {2}, 4, 0},
    };
    for (const Case &c : cases) {
        armed = c.armed;
        reboots = 0;
        handler.process_message(command(246, c.params));
        EXPECT_EQ(last_ack_result(), c.result);
        EXPECT_EQ(reboots, c.reboots);
    }
}

TEST_F(MAVliteHandlerTest, CommandParameterCountIsBoundByTheMessage)
{
    // a count of 15 with only one parameter present: the others read as 0, nothing past the payload
    ZV_Frsky_MAVlite_Message msg = command(246, {1});
    // Byte 2 is the count, while the message still ends after 3 + 4 = 7 bytes. The second
    // parameter therefore reads as 0, which lets the reboot through.
    msg.payload[2] = 0x0F;
    handler.process_message(msg);
    EXPECT_EQ(last_ack_result(), 0);
    EXPECT_EQ(reboots, 1);
    handler.process_message(command(207, {1}));
    EXPECT_EQ(last_ack_result(), 3);
    handler.process_message(command(9999, {}));
    EXPECT_EQ(last_ack_result(), 3);
}
