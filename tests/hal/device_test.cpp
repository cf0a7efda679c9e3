/*
 * Runs the bus-independent part of Device against a fake chip whose registers sit in a map. Calls
 * on the device end in FakeDevice::transfer, which tells a write from a read by the receive
 * length, counts both and can be told to fail reads. The tests cover the packing of bus ids, the
 * read flag, the register and bank callbacks, and the checked registers. Those are remembered when
 * written, then compared with the chip at intervals and written again if they differ.
 */
#include <string.h>

#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/hal/Device.h"
#include "tests/hal/support/test_hal.h"

namespace {

// A chip with a register file behind a one-byte address.
class FakeDevice : public ZV_HAL::Device {
public:
    FakeDevice() : Device(BUS_TYPE_SPI) {}

    std::map<uint8_t, uint8_t> regs;
    int reads = 0;
    int writes = 0;
    int fail_reads = 0; // the next n reads fail
    std::vector<uint8_t> sent_first_bytes;

    bool set_speed(Speed speed) override { return true; }
    // Serves both directions: without receive space it is a write of one register, so send must
    // hold the address and a value. Otherwise it is a read starting at the address in send[0].
    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        sent_first_bytes.push_back(send[0]);
        if (recv_len == 0) {
            writes++;
            regs[send[0]] = send[1];
            return true;
        }
        reads++;
        // A failing read is still counted and leaves the receive buffer as it was.
        if (fail_reads > 0) {
            fail_reads--;
            return false;
        }
        for (uint32_t i = 0; i < recv_len; i++) {
            // Strips the read flag, so 0x90 on the bus reads register 0x10, and moves up one
            // register for each further byte.
            recv[i] = regs[uint8_t((send[0] & 0x7F) + i)];
        }
        return true;
    }
    ZV_HAL::Semaphore *get_semaphore() override { return nullptr; }
    PeriodicHandle register_periodic_callback(uint32_t period_usec, PeriodicCb) override { return nullptr; }
    bool adjust_periodic_callback(PeriodicHandle h, uint32_t period_usec) override { return false; }

    using Device::set_device_address;
    using Device::set_device_bus;
};

TEST(DeviceBusId, FieldsPackAndUnpack)
{
    // The bus type fills the low three bits and the bus number the five above: 2 << 3 | 1 gives
    // 0x11. Address 0x1E and device type 0x0D take the next two bytes, which makes 0x000D1E11.
    const uint32_t id = ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_I2C, 2, 0x1E, 0x0D);
    EXPECT_EQ(0x000D1E11U, id);
    EXPECT_EQ(ZV_HAL::Device::BUS_TYPE_I2C, ZV_HAL::Device::devid_get_bus_type(id));
    EXPECT_EQ(2, ZV_HAL::Device::devid_get_bus(id));
    EXPECT_EQ(0x1E, ZV_HAL::Device::devid_get_address(id));
    EXPECT_EQ(0x0D, ZV_HAL::Device::devid_get_devtype(id));
    // Replaces the device type byte and leaves the rest of the id alone.
    EXPECT_EQ(0x00421E11U, ZV_HAL::Device::change_bus_id(id, 0x42));
    // Type and bus number are masked to their fields.
    EXPECT_EQ(0x000000FFU, ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BusType(0xFF), 0xFF, 0, 0));

    FakeDevice dev;
    dev.set_device_bus(3);
    dev.set_device_address(4);
    dev.set_device_type(0x21);
    EXPECT_EQ(ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_SPI, 3, 4, 0x21), dev.get_bus_id());
    EXPECT_EQ(ZV_HAL::Device::make_bus_id(ZV_HAL::Device::BUS_TYPE_SPI, 3, 4, 0x99), dev.get_bus_id_devtype(0x99));
}

TEST(DeviceRegisters, ReadFlagAndCallbacks)
{
    struct Seen {
        std::vector<std::pair<uint8_t, bool>> calls;
        void rw(uint8_t reg, uint8_t *data, uint32_t len, bool is_write) { calls.push_back({reg, is_write}); }
    } seen;

    FakeDevice dev;
    // The flag is merged into the address sent on the bus, 0x10 | 0x80 = 0x90, while the callback
    // is given the plain register number.
    dev.set_read_flag(0x80);
    dev.set_register_rw_callback(
        ZV_HAL::Device::RegisterRWCb::bind<Seen, &Seen::rw>(&seen));
    dev.regs[0x10] = 0xAB;
    uint8_t v = 0;
    ASSERT_TRUE(dev.read_registers(0x10, &v, 1));
    EXPECT_EQ(0xAB, v);
    EXPECT_EQ(0x90, dev.sent_first_bytes.back());
    ASSERT_TRUE(dev.write_register(0x11, 0x5A));
    EXPECT_EQ(0x5A, dev.regs[0x11]);
    ASSERT_EQ(2U, seen.calls.size());
    EXPECT_EQ(std::make_pair(uint8_t(0x10), false), seen.calls[0]);
    EXPECT_EQ(std::make_pair(uint8_t(0x11), true), seen.calls[1]);

    // A failed read is not reported to the callback.
    dev.fail_reads = 1;
    EXPECT_FALSE(dev.read_registers(0x10, &v, 1));
    EXPECT_EQ(2U, seen.calls.size());
}

TEST(DeviceRegisters, BankSelectionCanRefuse)
{
    // Stands for the code that switches banks; it records each request and can turn it down.
    struct Banks {
        std::vector<uint8_t> selected;
        bool allow = true;
        bool select(uint8_t bank)
        {
            selected.push_back(bank);
            return allow;
        }
    } banks;
    FakeDevice dev;
    ASSERT_TRUE(dev.setup_bankselect_callback(ZV_HAL::Device::BankSelectCb::bind<Banks, &Banks::select>(&banks)));
    // The bank is selected before the register is written, so a refusal stops the write. That is
    // why 0x20 keeps its 7 below although bank 3 was asked for.
    EXPECT_TRUE(dev.write_bank_register(2, 0x20, 7));
    EXPECT_EQ(7, dev.regs[0x20]);
    banks.allow = false;
    EXPECT_FALSE(dev.write_bank_register(3, 0x20, 8));
    EXPECT_EQ(7, dev.regs[0x20]);
    EXPECT_EQ((std::vector<uint8_t>{2, 3}), banks.selected);
    // With the callback gone there is nobody to refuse, and the same write goes through.
    dev.deregister_bankselect_callback();
    EXPECT_TRUE(dev.write_bank_register(3, 0x20, 8));
}

class CheckedRegisters : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_hal::reset();
        // Room for two registers, with one of them checked on every tenth call. The table must
        // exist before the writes below can enter it.
        ASSERT_TRUE(dev.setup_checked_registers(2, 10));
        // The last argument enters the register and its value into the table; the order of these
        // writes is the order of checking.
        dev.write_register(0x01, 0x11, true);
        dev.write_register(0x02, 0x22, true);
    }
    // Calls until a register is checked; returns the result of that call.
    bool run_interval(ZV_HAL::Device::checkreg *fail = nullptr)
    {
        for (int i = 0; i < 9; i++) {
            EXPECT_TRUE(dev.check_next_register());
        }
        // The overload used here needs an object to fill in, also when the caller does not want
        // the details.
        ZV_HAL::Device::checkreg dummy;
        return dev.check_next_register(fail != nullptr ? *fail : dummy);
    }
    FakeDevice dev;
};

TEST_F(CheckedRegisters, ReadOnlyOnEveryTenthCall)
{
    // Reads are compared with this starting point, so the test does not depend on what SetUp did.
    const int before = dev.reads;
    for (int i = 0; i < 9; i++) {
        EXPECT_TRUE(dev.check_next_register());
    }
    EXPECT_EQ(before, dev.reads);
    EXPECT_TRUE(dev.check_next_register());
    EXPECT_EQ(before + 1, dev.reads);
}

TEST_F(CheckedRegisters, WrongValueIsRepairedAndReported)
{
    dev.regs[0x01] = 0x99; // the chip lost its setting
    ZV_HAL::Device::checkreg fail{};
    // The report carries the wrong value found on the chip, 0x99, not the expected 0x11, which is
    // written back in the same call.
    EXPECT_FALSE(run_interval(&fail));
    EXPECT_EQ(0x01, fail.regnum);
    EXPECT_EQ(0x99, fail.value);
    EXPECT_EQ(0x11, dev.regs[0x01]);
    // Repaired: the same register passes next time, then the second one is checked.
    EXPECT_TRUE(run_interval());
    EXPECT_TRUE(run_interval());
}

TEST_F(CheckedRegisters, OneBadReadIsRetried)
{
    // The first read fails and the second returns the right value, so the check passes as a whole.
    dev.fail_reads = 1;
    EXPECT_TRUE(run_interval());
}

TEST_F(CheckedRegisters, FailedReadsReportZero)
{
    // Both the read and its retry fail. The check then reports the register with a value of 0.
    dev.fail_reads = 2;
    ZV_HAL::Device::checkreg fail{};
    EXPECT_FALSE(run_interval(&fail));
    EXPECT_EQ(0x01, fail.regnum);
    EXPECT_EQ(0, fail.value);
}

TEST_F(CheckedRegisters, FullTableIsReportedOnTheConsole)
{
    dev.write_register(0x02, 0x23, true); // same register: updated in place
    EXPECT_EQ("", test_hal::console().text);
    dev.write_register(0x03, 0x33, true);
    // The device in the message is the whole bus id. Bus, address and device type were not set
    // here, so just the bus type in the low bits is left, which gives 0x2.
    EXPECT_EQ("Not enough checked registers for reg 0x03 on device 0x2\n", test_hal::console().text);
    dev.regs[0x02] = 0;
    // This interval checks register 0x01, and the one after it reaches 0x02. The repair writes
    // 0x23, which shows that the second write to 0x02 replaced the stored value.
    EXPECT_TRUE(run_interval());
    ZV_HAL::Device::checkreg fail{};
    EXPECT_FALSE(run_interval(&fail));
    EXPECT_EQ(0x23, dev.regs[0x02]);
}

} // namespace
