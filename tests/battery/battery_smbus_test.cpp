/*
 * Runs the SMBus battery backends against a simulated pack and checks what the monitor reports. A
 * test fills the pack's registers, start() attaches the pack and initialises the monitor for one
 * type, and run_ms() moves the clock and calls read() in turn. The fake looks its registers up on
 * every transfer, so a test can add or remove them between runs and see the monitor react.
 */
#include <map>
#include <vector>

#include "sensors/battery/ZV_BattMonitor_SMBus.h"
#include "sensors/battery/ZV_BattMonitor_SMBus_Generic.h"
#include "tests/battery/battery_support.h"

using batt_test::BatteryFixture;

namespace {

constexpr uint8_t ADDR = 0x0B;

// A smart battery: each command answers with its own bytes (a word, or a length-prefixed
// block), with the packet error code after a whole answer when pec is on.
class SmartBatteryFake : public cb_test::Target {
public:
    // A command missing from this map fails its transfer, so clearing the map makes the pack fall
    // silent.
    std::map<uint8_t, std::vector<uint8_t>> regs;
    // Counts answered transfers only. To prove that a command is never asked for, its register
    // must be present while the count stays at 0.
    std::map<uint8_t, uint32_t> reads;
    bool pec = false;

    // Words go out low byte first: 16400 is 0x4010 and is stored as 0x10, 0x40.
    void word(uint8_t cmd, uint16_t v) { regs[cmd] = {uint8_t(v & 0xFF), uint8_t(v >> 8)}; }
    // The text goes in without its terminator: "ACME" becomes 4, 'A', 'C', 'M', 'E'.
    void block(uint8_t cmd, const char *text)
    {
        std::vector<uint8_t> b{uint8_t(strlen(text))};
        b.insert(b.end(), text, text + strlen(text));
        regs[cmd] = b;
    }

    bool transfer(const uint8_t *send, uint32_t send_len, uint8_t *recv, uint32_t recv_len) override
    {
        // Only a lone command byte is served; a longer send, such as a register write, fails.
        if (send_len != 1) {
            return false;
        }
        auto it = regs.find(send[0]);
        if (it == regs.end()) {
            return false;
        }
        reads[send[0]]++;
        std::vector<uint8_t> out = it->second;
        const size_t data_len = out.size();
        // Fits the answer to the length asked for: a short read is cut and a long one is padded
        // with zeros. With pec off, the checking byte of a word read is therefore 0.
        out.resize(recv_len, 0);
        // The checking byte follows a whole answer.
        if (pec && recv_len == data_len + 1) {
            out[data_len] = ZV_BattMonitor_SMBus::get_PEC(ADDR, send[0], out.data(), uint8_t(data_len));
        }
        memcpy(recv, out.data(), recv_len);
        return true;
    }
};

class SmbusBattery : public BatteryFixture {
protected:
    // Type 7 gets the pack on bus 1, any other type on bus 0. The pack is attached and the type
    // set before init() runs.
    void start(int8_t type)
    {
        cb_test::set_i2c_buses(0x3, 0);
        cb_test::attach_i2c(type == 7 ? 1 : 0, ADDR, &pack);
        mon->params(0)._type.set(type);
        mon->init();
    }
    // Steps are whole 100 ms, so a time that is not a multiple is rounded up: 250 makes three
    // steps.
    void run_ms(uint32_t ms)
    {
        for (uint32_t t = 0; t < ms; t += 100) {
            cb_test::advance_ms(100);
            mon->read();
        }
    }

    SmartBatteryFake pack;
};

TEST_F(SmbusBattery, GenericPackWithCheckingReportsItsReadings)
{
    pack.pec = true;
    pack.word(ZV_BattMonitor_SMBus::SPECIFICATION_INFO, 0x0031); // version 3
    pack.block(ZV_BattMonitor_SMBus::MANUFACTURE_NAME, "ACME");
    pack.word(ZV_BattMonitor_SMBus::VOLTAGE, 16400);
    // The register holds a two's complement value; -2500 mA has to come out as +2.5 A, with the
    // sign turned round.
    pack.word(ZV_BattMonitor_SMBus::CURRENT, uint16_t(int16_t(-2500)));
    pack.word(ZV_BattMonitor_SMBus::FULL_CHARGE_CAPACITY, 5000);
    pack.word(ZV_BattMonitor_SMBus::REMAINING_CAPACITY, 4000);
    pack.word(ZV_BattMonitor_SMBus::TEMP, 2981); // 25 deg C
    pack.word(ZV_BattMonitor_SMBus::SERIAL, 1234);
    pack.word(ZV_BattMonitor_SMBus::CYCLE_COUNT, 17);
    for (uint8_t i = 0; i < 4; i++) {
        // Cell registers run downwards from 0x3F, so four cells fill 0x3F to 0x3C and a fifth
        // would be 0x3B.
        pack.word(uint8_t(0x3F - i), uint16_t(4100));
    }
    start(7);
    // Long enough to pass the 15 s of health after which the cell count is fixed.
    run_ms(16500);

    ASSERT_TRUE(mon->healthy(0));
    EXPECT_NEAR(mon->voltage(0), 16.4f, 1e-4f);
    float amps = 0, mah = 0, temp = 0;
    ASSERT_TRUE(mon->current_amps(amps, 0));
    EXPECT_NEAR(amps, 2.5f, 1e-4f);
    ASSERT_TRUE(mon->consumed_mah(mah, 0));
    // Full charge less remaining: 5000 - 4000 = 1000 mAh.
    EXPECT_NEAR(mah, 1000.0f, 1e-3f);
    ASSERT_TRUE(mon->get_temperature(temp, 0));
    // The register counts tenths of a kelvin: 298.1 - 273.15 = 24.95.
    EXPECT_NEAR(temp, 24.95f, 1e-3f);
    EXPECT_EQ(mon->pack_capacity_mah(0), 5000);
    EXPECT_EQ(mon->params(0)._serial_number.get(), 1234);
    uint16_t cycles = 0;
    ASSERT_TRUE(mon->backend(0)->get_cycle_count(cycles));
    EXPECT_EQ(cycles, 17);
    uint8_t pct = 0;
    ASSERT_TRUE(mon->capacity_remaining_pct(pct, 0));
    // 4000 of 5000 mAh is 80 %.
    EXPECT_EQ(pct, 80);
    ASSERT_TRUE(mon->has_cell_voltages(0));
    const ZV_BattMonitor::cells &cells = mon->get_cell_voltages(0);
    EXPECT_EQ(cells.cells[3], 4100);
    EXPECT_EQ(cells.cells[4], ZV_BattMonitor::CELL_UNKNOWN);

    // After 15 s of health the count is fixed at 4: cell 5's register is left alone.
    auto *generic = static_cast<ZV_BattMonitor_SMBus_Generic *>(mon->backend(0));
    // The cast is unchecked and relies on type 7 having made a generic backend.
    EXPECT_TRUE(generic->cell_count_fixed());
    EXPECT_EQ(generic->cell_count(), 4);
    // With the register now present, a read of cell 5 would be answered and counted.
    pack.word(0x3B, 4000);
    run_ms(1000);
    EXPECT_EQ(pack.reads.count(0x3B), 0u);
    EXPECT_FALSE(mon->reset_remaining_mask(1, 50.0f));

    // A pack that stops answering is unhealthy after 5 s.
    pack.regs.clear();
    run_ms(5500);
    EXPECT_FALSE(mon->healthy(0));
}

TEST_F(SmbusBattery, NoSpecificationInfoMeansNothingIsRead)
{
    // The voltage is there to be read, so a count of 0 below shows that the backend did not get as
    // far as reading it.
    pack.word(ZV_BattMonitor_SMBus::VOLTAGE, 12000);
    start(7);
    run_ms(2000);
    EXPECT_FALSE(mon->healthy(0));
    EXPECT_EQ(mon->voltage(0), 0.0f);
    EXPECT_EQ(pack.reads.count(ZV_BattMonitor_SMBus::VOLTAGE), 0u);
}

TEST_F(SmbusBattery, CorruptedCheckingByteIsRejected)
{
    pack.word(ZV_BattMonitor_SMBus::SPECIFICATION_INFO, 0x0031);
    pack.block(ZV_BattMonitor_SMBus::MANUFACTURE_NAME, "ACME");
    pack.word(ZV_BattMonitor_SMBus::VOLTAGE, 12000);
    start(7); // the fake sends no checking byte, so every word read fails its check
    run_ms(1000);
    EXPECT_FALSE(mon->healthy(0));
    EXPECT_EQ(mon->voltage(0), 0.0f);
}

TEST_F(SmbusBattery, SixCellPackWithoutPackVoltageQuartersTheBlock)
{
    // Length 8, then four words low byte first: 0x1068 is 4200. They add up to 16800, and a
    // quarter of that, 4200, is expected for cells 5 and 6, giving 6 x 4.2 = 25.2 V.
    const uint8_t block[] = {8, 0x68, 0x10, 0x68, 0x10, 0x68, 0x10, 0x68, 0x10}; // 4 x 4200 mV
    pack.regs[0x28] = std::vector<uint8_t>(block, block + sizeof(block));
    // Four bytes, low byte first: 0xFFFFFC18 is -1000, reported as +1.0 A.
    pack.regs[0x2A] = {0x18, 0xFC, 0xFF, 0xFF}; // -1000 mA
    start(14);
    run_ms(1000);
    ASSERT_TRUE(mon->healthy(0));
    const ZV_BattMonitor::cells &cells = mon->get_cell_voltages(0);
    EXPECT_EQ(cells.cells[4], 4200);
    EXPECT_EQ(cells.cells[5], 4200);
    EXPECT_NEAR(mon->voltage(0), 25.2f, 1e-3f);
    float amps = 0;
    ASSERT_TRUE(mon->current_amps(amps, 0));
    EXPECT_NEAR(amps, 1.0f, 1e-4f);
}

} // namespace
