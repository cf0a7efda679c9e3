// The logger on the board in lock-step kernel time: a small parameter tree, main-loop passes
// of 20 ms that run the logger's task, and the in-memory backend.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "link/logger/LoggerMessageWriter.h"
#include "link/logger/ZV_Logger.h"
#include "tests/logger/support/log_reader.h"
#include "tests/logger/support/memory_backend.h"

namespace logger_test {

// Status texts the logger sent.
std::vector<std::string> &sent_texts();

// Runs body in a child process as the board's main thread in lock-step kernel time (the
// logger is one object per process and owns a thread that runs for ever); a failure in the
// child fails the calling test.
void run_in_child(const std::function<void()> &body);

// The vehicle's table: the common rows, then two rows of the vehicle's own.
extern const LogStructure test_log_structure[];
extern const uint8_t test_log_structure_count;

void set_param(const char *name, float value);
float get_param(const char *name);

// The names, values and defaults of the tree's parameters in listing order.
struct ParamEntry {
    std::string name;
    float value;
    float default_value;
};
std::vector<ParamEntry> parameter_list();

class Harness {
public:
    // Parameters of the LOG group may be set before init.
    Harness();
    ~Harness();

    // The logger's Init with the test table; the memory backend for file-system bit 1.
    void init(uint32_t capacity = 1 << 20);
    // Main-loop passes of 20 ms: the logger's task, then each_pass.
    void passes(uint32_t count);
    static constexpr uint32_t PASS_US = 20000;
    uint16_t ticks() const { return _ticks; }
    // Passes until the start-up writer of backend 0 is done (at most limit passes).
    bool run_until_started(uint32_t limit = 2000);
    void arm(bool armed);

    std::function<void()> each_pass;
    ZV_Logger &logger() { return *_logger; }
    MemoryBackend *memory() const { return _memory; }
    // Parses backend 0's log; a parse failure fails the test.
    const LogReader &read();

private:
    ZV_Logger *_logger = nullptr;
    MemoryBackend *_memory = nullptr;
    LogReader _reader;
    uint16_t _ticks = 0;
};

} // namespace logger_test
