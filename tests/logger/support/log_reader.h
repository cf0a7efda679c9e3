// Splits a binary log into records using nothing but the log's own FMT records.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace logger_test {

struct LogFormat {
    uint8_t type = 0;
    uint8_t length = 0;
    std::string name;
    std::string format;
    std::vector<std::string> labels;
};

struct LogRecord {
    uint8_t type = 0;
    std::string name;
    size_t offset = 0;
    std::vector<uint8_t> bytes;
    const LogFormat *format = nullptr;

    // The column's value; numbers of every integer and float letter as a double.
    double num(const std::string &label) const;
    uint64_t u64(const std::string &label) const;
    // Character columns up to the first zero byte.
    std::string text(const std::string &label) const;
    // The column's raw bytes.
    std::vector<uint8_t> raw(const std::string &label) const;
};

class LogReader {
public:
    LogReader();

    // False with a reason at the first record that breaks the format.
    bool parse(const std::vector<uint8_t> &log, std::string &error);

    const std::vector<LogRecord> &records() const { return _records; }
    std::vector<const LogRecord *> named(const std::string &name) const;
    const LogFormat *format_of(const std::string &name) const;
    const std::map<uint8_t, LogFormat> &formats() const { return _formats; }
    // The FMTU record's units and multipliers by described type.
    std::map<uint8_t, std::pair<std::string, std::string>> format_units;

    // Width of a format letter as the format's description gives it; 0 when unknown.
    static int letter_width(char c);

private:
    // False with a reason when an FMT contradicts the format's own description or an earlier FMT.
    bool check_format(const LogFormat &f, std::string &error) const;
    // False with a reason when an FMTU does not give one unit and multiplier per column.
    bool check_format_units(const LogRecord &r, std::string &error);

    LogFormat _fmt_self;
    std::map<uint8_t, LogFormat> _formats;
    std::vector<LogRecord> _records;
};

} // namespace logger_test
