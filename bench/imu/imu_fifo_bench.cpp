// Host time per IMU FIFO callback: each driver alone on its bus, read by the bus thread at its
// chip's rate while the main loop publishes at 50 Hz, in lock-step time. The figure includes
// the simulated bus transfers and the chip model behind them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>

#include "core/hal/ZV_HAL.h"
#include "core/param/ZV_Param.h"
#include "platform/board/HAL_ChibiOS.h"
#include "platform/board/SPIDevice.h"
#include "platform/board/Scheduler.h"
#include "platform/board/shared_dma.h"
#include "platform/kernel/host/host_kernel.h"
#include "platform/mcu/sim/mcu_sim.h"
#include "sensors/imu/ZV_InertialSensor.h"
#include "sim/chips/imu/BMI270.h"
#include "sim/chips/imu/ICM42688.h"

namespace {

constexpr uint32_t KERNEL_SECONDS = 10;

struct Setup {
    uint8_t enable_mask;
    float callbacks_per_s;
};

ZV_InertialSensor *bench_ins;
const ZV_Param::Info root[] = {
    ZV_ROOT_GROUP_PTR("INS_", 1, bench_ins, ZV_InertialSensor),
    ZV_ROOT_END,
};

void set_param(const char *name, float value)
{
    zv_var_type type;
    ZV_Param *p = ZV_Param::find(name, &type);
    if (p != nullptr) {
        p->set_float(value, type);
    }
}

void call_function(void *arg)
{
    (*static_cast<std::function<void()> *>(arg))();
}

// Host seconds for KERNEL_SECONDS of the main loop, start-up excluded.
double run_loop(uint8_t enable_mask)
{
    std::string error;
    if (!mcu::sim::init("", error)) {
        return -1.0;
    }
    ChibiOS::Shared_DMA::init();
    zavik::chips::BMI270 bmi270;
    zavik::chips::ICM42688 icm42688;
    bmi270.attach_spi(mcu::spi::Bus::SPI1, mcu::gpio::line('B', 4));
    icm42688.attach_spi(mcu::spi::Bus::SPI2, mcu::gpio::line('C', 3));
    ChibiOS::SPIDeviceManager spi_mgr;
    Empty::UARTDriver console;
    ZV_HAL::HAL &h = ZV_HAL::get_HAL_mutable();
    h.spi = &spi_mgr;
    h.console = &console;

    double host_s = 0.0;
    // Both outlive the run: the bus threads may call into the drivers until it ends.
    ZV_Param loader(root);
    ZV_InertialSensor ins;
    bench_ins = &ins;
    set_param("INS_ENABLE_MASK", enable_mask);
    set_param("INS_GYR_CAL", 0);
    std::function<void()> body = [&] {
        set_main_thread_to_self();
        ins.init(50);
        for (int i = 0; i < 50; i++) {
            ins.update();
        }
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < KERNEL_SECONDS * 50; i++) {
            ins.update();
        }
        host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        zk::host::stop(0);
    };
    zk::host::Config config;
    config.mode = zk::host::Mode::LOCKSTEP;
    zk::host::run(config, call_function, &body, 64 * 1024, ChibiOS::PRIO_MAIN);
    bench_ins = nullptr;
    bmi270.detach();
    icm42688.detach();
    return host_s;
}

void BM_FifoCallback(benchmark::State &state, Setup setup)
{
    for (auto _ : state) {
        const double host_s = run_loop(setup.enable_mask);
        if (host_s < 0.0) {
            state.SkipWithError("simulated chip did not start");
            return;
        }
        state.counters["us_per_fifo_callback"] = host_s * 1e6 / (setup.callbacks_per_s * KERNEL_SECONDS);
    }
}

// Each run builds the board afresh; one is enough for the figure.
BENCHMARK_CAPTURE(BM_FifoCallback, bmi270_1600Hz, Setup{ZV_InertialSensor::DRIVER_BMI270, 1600.0f})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_FifoCallback, icm42688_1kHz, Setup{ZV_InertialSensor::DRIVER_INVENSENSE, 1000.0f})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

// The link layer's, in the firmware.
void ZV_HAL::send_status_text(uint8_t severity, const char *fmt, ...) {}

BENCHMARK_MAIN();
