// Sharing DMA streams: who is told to let go and when, the statistics text, and an SPI and
// an I2C bus taking turns on a stream in lock-step time.
#include <string>
#include <vector>

#include "core/common/ExpandingString.h"
#include "core/hal/ZV_HAL.h"
#include "platform/board/I2CDevice.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/shared_dma.h"
#include "sim/chips/TestChip.h"
#include "tests/bus/bus_test_support.h"

using bus_test::run;
using ChibiOS::Shared_DMA;

namespace {

// A peripheral that logs its callbacks as "<name>+" (allocate) and "<name>-" (deallocate).
struct Peripheral {
    std::string name;
    std::vector<std::string> *log;
    Shared_DMA dma;

    Peripheral(const char *n, uint8_t s1, uint8_t s2, std::vector<std::string> *l)
        : name(n), log(l),
          dma(s1, s2, FUNCTOR_BIND(this, &Peripheral::allocate, void, Shared_DMA *),
              FUNCTOR_BIND(this, &Peripheral::deallocate, void, Shared_DMA *))
    {
    }
    void allocate(Shared_DMA *ctx) { log->push_back(name + "+"); }
    void deallocate(Shared_DMA *ctx) { log->push_back(name + "-"); }
    void use()
    {
        dma.lock();
        dma.unlock();
    }
};

class SharedDMATest : public bus_test::BoardFixture {};

TEST_F(SharedDMATest, StreamsAreKeptInAscendingOrder)
{
    std::vector<std::string> log;
    Peripheral p("p", 7, 3, &log);
    EXPECT_EQ(p.dma.stream1(), 3);
    EXPECT_EQ(p.dma.stream2(), 7);
    EXPECT_TRUE(Shared_DMA::is_shared(3));
    EXPECT_TRUE(Shared_DMA::is_shared(7));
    EXPECT_FALSE(Shared_DMA::is_shared(5));
    EXPECT_FALSE(Shared_DMA::is_shared(Shared_DMA::SHARED_DMA_NONE));
}

struct Sequence {
    const char *what;
    uint8_t a1, a2, b1, b2;
    std::vector<char> users;  // 'A' or 'B', in order
    std::vector<std::string> log;
};

void PrintTo(const Sequence &s, std::ostream *os)
{
    *os << s.what;
}

class SharedDMASequence : public SharedDMATest, public testing::WithParamInterface<Sequence> {};

TEST_P(SharedDMASequence, AnOwnerLetsGoOnlyWhenAnotherTakesOneOfItsStreams)
{
    const Sequence &s = GetParam();
    std::vector<std::string> log;
    Peripheral a("A", s.a1, s.a2, &log);
    Peripheral b("B", s.b1, s.b2, &log);
    run([&] {
        for (char u : s.users) {
            (u == 'A' ? a : b).use();
        }
    });
    EXPECT_EQ(log, s.log);
}

const uint8_t NONE = Shared_DMA::SHARED_DMA_NONE;

INSTANTIATE_TEST_SUITE_P(
    Table, SharedDMASequence,
    testing::Values(Sequence{"the same owner twice allocates once", 3, 4, 5, 6, {'A', 'A'}, {"A+"}},
                    Sequence{"one stream in common", 3, 4, 3, 7, {'A', 'B', 'A'}, {"A+", "A-", "B+", "B-", "A+"}},
                    Sequence{"both streams in common: told once", 3, 4, 4, 3, {'A', 'B', 'A'},
                             {"A+", "A-", "B+", "B-", "A+"}},
                    Sequence{"nothing in common", 3, 4, 5, 7, {'A', 'B', 'A', 'B'}, {"A+", "B+"}},
                    Sequence{"no streams at all", NONE, NONE, NONE, NONE, {'A', 'B'}, {}}));

// Stream 3's line of a statistics text, without its TX figure (which never restarts), and
// that figure.
std::string stream3_line(const std::string &text, unsigned &tx)
{
    const size_t at = text.find("DMA=1:3 ");
    if (at == std::string::npos) {
        tx = 0;
        return "";
    }
    const std::string line = text.substr(at, text.find('\n', at) - at);
    tx = unsigned(std::stoul(line.substr(line.find("TX=") + 3)));
    return line.substr(0, line.find("TX=")) + line.substr(line.find(" ULCK"));
}

// A thread holds the streams while the main thread asks for them: three contended locks,
// then six free ones.
TEST_F(SharedDMATest, TheTextCountsLocksFromItsFirstCallAndRestartsAfterEach)
{
    // The statistics live as long as the process: only its first text shows nothing.
    static bool first_in_process = true;
    std::vector<std::string> log;
    Peripheral a("A", 3, NONE, &log);
    Peripheral b("B", 3, NONE, &log);
    std::string first, second, third;
    run([&] {
        a.use();  // not counted the first time
        ExpandingString s1;
        Shared_DMA::dma_info(s1);
        first = s1.get_string();
        std::function<void()> holder = [&] {
            for (int i = 0; i < 3; i++) {
                a.dma.lock();
                zk::sleep_us(100);
                a.dma.unlock();
                zk::sleep_us(100);
            }
        };
        for (int i = 0; i < 3; i++) {
            b.use();
        }
        zk::Thread *t = bus_test::spawn("holder", holder, ChibiOS::PRIO_MAIN + 1);
        ASSERT_NE(t, nullptr);
        for (int i = 0; i < 3; i++) {
            zk::sleep_us(i == 0 ? 50 : 150);  // inside one of the holder's turns
            b.dma.lock();
            EXPECT_TRUE(b.dma.contended());
            b.dma.unlock();
        }
        zk::sleep_us(1000);
        ExpandingString s2;
        Shared_DMA::dma_info(s2);
        second = s2.get_string();
        b.use();
        ExpandingString s3;
        Shared_DMA::dma_info(s3);
        third = s3.get_string();
    });
    if (first_in_process) {
        EXPECT_EQ(first, "DMAV1\n");
    }
    first_in_process = false;
    unsigned tx0 = 0, tx2 = 0, tx3 = 0;
    stream3_line(first, tx0);
    // Six free locks (three by B, three by the holder), three contended; nine transactions.
    EXPECT_EQ(second.substr(0, 6), "DMAV1\n");
    EXPECT_EQ(stream3_line(second, tx2), "DMA=1:3  ULCK=       6 CLCK=       3 CONT=30.0%");
    EXPECT_EQ(tx2 - tx0, 9u);
    EXPECT_EQ(stream3_line(third, tx3), "DMA=1:3  ULCK=       1 CLCK=       0 CONT= 0.0%");
    EXPECT_EQ(tx3 - tx2, 1u);
}

// SPI2 and I2C2 share DMA1 stream 3: every change of hands stops the other peripheral first,
// so no start ever finds its stream taken.
TEST_F(SharedDMATest, AnSPIAndAnI2CBusTakeTurnsOnTheirCommonStream)
{
    zavik::chips::TestChip imu, baro;
    ASSERT_TRUE(imu.attach_spi(mcu::spi::Bus::SPI2, mcu::gpio::line('C', 3)));
    ASSERT_TRUE(baro.attach_i2c(mcu::i2c::Bus::I2C2, 0x76));
    ChibiOS::SPIDeviceManager spi;
    ChibiOS::I2CDeviceManager i2c;
    int good = 0;
    run([&] {
        ZV_HAL::OwnPtr<ZV_HAL::SPIDevice> spi_dev = spi.get_device("icm42688");
        ZV_HAL::OwnPtr<ZV_HAL::I2CDevice> i2c_dev = i2c.get_device(1, 0x76);
        spi_dev->set_read_flag(0x80);
        for (int i = 0; i < 5; i++) {
            for (ZV_HAL::Device *d : {static_cast<ZV_HAL::Device *>(spi_dev.get()),
                                      static_cast<ZV_HAL::Device *>(i2c_dev.get())}) {
                WITH_SEMAPHORE(d->get_semaphore());
                uint8_t v = 0;
                good += d->read_registers(zavik::chips::TestChip::REG_WHOAMI, &v, 1) &&
                        v == zavik::chips::TestChip::WHOAMI;
            }
        }
        EXPECT_FALSE(mcu::spi::is_started(mcu::spi::Bus::SPI2));
    });
    EXPECT_EQ(good, 10);
    EXPECT_EQ(mcu::sim::dma_conflicts(), 0u);
}

} // namespace
