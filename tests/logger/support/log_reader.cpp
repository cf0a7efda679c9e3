/*
 * Cuts a log into records in one forward pass. parse takes each record's length from an FMT seen
 * earlier, checks FMT and FMTU records as they arrive, and stops at the first fault with a reason,
 * keeping the records before it. Column lookups on a record then walk its format string to find
 * the offset. Records point to formats held by the reader, so they are good only while that reader
 * lives and until it parses again.
 */
#include "tests/logger/support/log_reader.h"

#include <string.h>

#include <sstream>

namespace logger_test {

namespace {

// The self-description every reader starts from: FMT's own layout.
constexpr uint8_t FMT_TYPE = 128;
// Three header bytes plus the widths of "BBnNZ": 3 + 1 + 1 + 4 + 16 + 64 = 89.
constexpr uint8_t FMT_LENGTH = 89;

// An empty string gives no items, and a trailing comma adds none: "a,b," gives two. An empty item
// between two commas is kept.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, ',')) {
        out.push_back(item);
    }
    return out;
}

// The limit n matters for a field filled to its last byte, which has no terminating zero.
std::string field_text(const uint8_t *p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len] != 0) {
        len++;
    }
    return std::string(reinterpret_cast<const char *>(p), len);
}

// Columns are packed without padding, so a value may sit at an unaligned address; memcpy reads it
// where a pointer cast could not do so portably.
template <typename T>
T get(const uint8_t *p)
{
    T v;
    memcpy(&v, p, sizeof(v));
    return v;
}

// Offset and letter of a column, or false.
bool locate(const LogRecord &r, const std::string &label, size_t &offset, char &letter)
{
    // A record that did not come from parse has no format, and then no column is found.
    if (r.format == nullptr) {
        return false;
    }
    // Columns start after the three header bytes, and each earlier letter adds its width. In an
    // FMT record "Format" follows B, B and n: 3 + 1 + 1 + 4 = 9.
    offset = 3;
    for (size_t i = 0; i < r.format->format.size(); i++) {
        letter = r.format->format[i];
        if (i < r.format->labels.size() && r.format->labels[i] == label) {
            return true;
        }
        offset += size_t(LogReader::letter_width(letter));
    }
    return false;
}

} // namespace

// Every offset and length check in this reader rests on these widths. Zero marks an unknown
// letter, for which parse rejects the FMT.
int LogReader::letter_width(char c)
{
    switch (c) {
    case 'b': case 'B': case 'M':
        return 1;
    case 'h': case 'H': case 'c': case 'C':
        return 2;
    case 'i': case 'I': case 'e': case 'E': case 'L': case 'f': case 'n':
        return 4;
    case 'q': case 'Q': case 'd':
        return 8;
    case 'N':
        return 16;
    case 'Z': case 'a':
        return 64;
    default:
        return 0;
    }
}

double LogRecord::num(const std::string &label) const
{
    size_t o;
    char c;
    if (!locate(*this, label, o, c)) {
        // The marker for a missing column, also returned below for letters that hold text or
        // arrays.
        return -1e300;
    }
    const uint8_t *p = &bytes[o];
    switch (c) {
    // The letter decides the sign and size of the read. Values come back as stored, with no
    // scaling applied, so a latitude stays a whole number such as 515000002.
    case 'b': return get<int8_t>(p);
    case 'B': case 'M': return get<uint8_t>(p);
    case 'h': case 'c': return get<int16_t>(p);
    case 'H': case 'C': return get<uint16_t>(p);
    case 'i': case 'e': case 'L': return get<int32_t>(p);
    case 'I': case 'E': return get<uint32_t>(p);
    case 'f': return get<float>(p);
    case 'd': return get<double>(p);
    // A double holds whole numbers exactly only up to 2^53; for larger ones u64 gives every bit.
    case 'q': return double(get<int64_t>(p));
    case 'Q': return double(get<uint64_t>(p));
    default: return -1e300;
    }
}

uint64_t LogRecord::u64(const std::string &label) const
{
    size_t o;
    char c;
    if (!locate(*this, label, o, c)) {
        // A missing column cannot be told from a stored zero here.
        return 0;
    }
    uint64_t v = 0;
    // Copies at most eight bytes into a zeroed value. Narrow columns are not sign-extended: on a
    // little-endian host a 16-bit -1 reads as 65535.
    memcpy(&v, &bytes[o], size_t(LogReader::letter_width(c)) < 8 ? size_t(LogReader::letter_width(c)) : 8);
    return v;
}

std::string LogRecord::text(const std::string &label) const
{
    size_t o;
    char c;
    if (!locate(*this, label, o, c)) {
        // Ordinary text, so a search over mixed records can compare it like any other value and
        // move on.
        return "<no column>";
    }
    return field_text(&bytes[o], size_t(LogReader::letter_width(c)));
}

std::vector<uint8_t> LogRecord::raw(const std::string &label) const
{
    size_t o;
    char c;
    if (!locate(*this, label, o, c)) {
        return {};
    }
    return std::vector<uint8_t>(bytes.begin() + long(o), bytes.begin() + long(o) + LogReader::letter_width(c));
}

// FMT's layout is built in, because the first FMT record has to be read before any record has
// described it.
LogReader::LogReader()
{
    _fmt_self.type = FMT_TYPE;
    _fmt_self.length = FMT_LENGTH;
    _fmt_self.name = "FMT";
    _fmt_self.format = "BBnNZ";
    _fmt_self.labels = split("Type,Length,Name,Format,Columns");
}

bool LogReader::parse(const std::vector<uint8_t> &log, std::string &error)
{
    // A reader can be used again, but clearing here ends the life of the records and formats that
    // earlier results pointed to.
    _formats.clear();
    _records.clear();
    format_units.clear();
    size_t pos = 0;
    while (pos < log.size()) {
        // Subtracting from the size cannot wrap, since pos is below it, and it ensures that the
        // three header bytes can be read.
        if (log.size() - pos < 3) {
            error = "short record at " + std::to_string(pos);
            return false;
        }
        if (log[pos] != 0xA3 || log[pos + 1] != 0x95) {
            error = "bad header at " + std::to_string(pos);
            return false;
        }
        const uint8_t type = log[pos + 2];
        size_t length;
        if (type == FMT_TYPE) {
            length = FMT_LENGTH;
        } else {
            // A record can be measured only if its FMT came earlier, so the order of the log is
            // checked along the way.
            auto it = _formats.find(type);
            if (it == _formats.end()) {
                error = "type " + std::to_string(type) + " at " + std::to_string(pos) + " has no FMT before it";
                return false;
            }
            length = it->second.length;
        }
        if (log.size() - pos < length) {
            error = "record cut short at " + std::to_string(pos);
            return false;
        }
        LogRecord r;
        r.type = type;
        r.offset = pos;
        r.bytes.assign(log.begin() + long(pos), log.begin() + long(pos + length));
        if (type == FMT_TYPE) {
            LogFormat f;
            // The fixed offsets follow "BBnNZ": type at 3, length at 4, name at 5, format at 5 + 4
            // = 9, labels at 9 + 16 = 25.
            f.type = r.bytes[3];
            f.length = r.bytes[4];
            f.name = field_text(&r.bytes[5], 4);
            f.format = field_text(&r.bytes[9], 16);
            f.labels = split(field_text(&r.bytes[25], 64));
            // Starts with the header's three bytes. As the stated length has to equal this sum, no
            // stored length is below 3 and pos moves forward with every record.
            int expect = 3;
            for (char c : f.format) {
                const int w = letter_width(c);
                if (w == 0) {
                    error = "FMT of " + f.name + " has unknown letter " + std::string(1, c);
                    return false;
                }
                expect += w;
            }
            if (expect != f.length) {
                error = "FMT of " + f.name + " gives length " + std::to_string(f.length) + ", its format " +
                        std::to_string(expect);
                return false;
            }
            if (f.labels.size() != f.format.size()) {
                error = "FMT of " + f.name + " has " + std::to_string(f.labels.size()) + " labels for " +
                        std::to_string(f.format.size()) + " letters";
                return false;
            }
            if (!check_format(f, error)) {
                return false;
            }
            // Stored only after all checks. A repeated FMT overwrites its entry in place, so
            // pointers held by earlier records stay valid.
            _formats[f.type] = f;
        }
        // The entry exists by now, so the brackets do not create one. Elements of a std::map do
        // not move when others are added, which is what lets records keep this address.
        r.format = type == FMT_TYPE ? &_fmt_self : &_formats[type];
        r.name = r.format->name;
        // Comes after r.format is set, because the check reads r's columns through it.
        if (r.name == "FMTU" && !check_format_units(r, error)) {
            return false;
        }
        _records.push_back(std::move(r));
        pos += length;
    }
    return true;
}

bool LogReader::check_format(const LogFormat &f, std::string &error) const
{
    // FMT describes itself only as the format's description has it.
    if (f.type == FMT_TYPE && (f.length != FMT_LENGTH || f.format != _fmt_self.format || f.name != "FMT")) {
        error = "FMT record describes FMT as " + f.name + " " + f.format;
        return false;
    }
    const auto same = _formats.find(f.type);
    // The same type may be described again, but only with the same length, format and name.
    if (same != _formats.end() && (same->second.length != f.length || same->second.format != f.format ||
                                   same->second.name != f.name)) {
        error = "type " + std::to_string(f.type) + " described twice: " + same->second.name + " and " + f.name;
        return false;
    }
    for (const auto &kv : _formats) {
        // Names have to be unique across types because named and format_of search by name alone.
        // The type's own entry is left out, so a repeated FMT does not clash with itself.
        if (kv.first != f.type && kv.second.name == f.name) {
            error = "name " + f.name + " taken by types " + std::to_string(kv.first) + " and " +
                    std::to_string(f.type);
            return false;
        }
    }
    return true;
}

bool LogReader::check_format_units(const LogRecord &r, std::string &error)
{
    const uint8_t type = uint8_t(r.num("FmtType"));
    const auto f = _formats.find(type);
    const std::string units = r.text("UnitIds");
    const std::string mults = r.text("MultIds");
    if (f == _formats.end() && type != FMT_TYPE) {
        error = "FMTU for type " + std::to_string(type) + " before its FMT";
        return false;
    }
    // FMT may have no entry in _formats, so its columns are counted from the built-in layout and
    // the iterator is not touched.
    const size_t columns = type == FMT_TYPE ? _fmt_self.format.size() : f->second.format.size();
    // One unit and one multiplier per column.
    if (units.size() != columns || mults.size() != columns) {
        error = "FMTU of type " + std::to_string(type) + " has " + std::to_string(units.size()) + " units and " +
                std::to_string(mults.size()) + " multipliers for " + std::to_string(columns) + " columns";
        return false;
    }
    format_units[type] = {units, mults};
    return true;
}

// The pointers lead into the reader's own list, in log order, and end with the next parse.
std::vector<const LogRecord *> LogReader::named(const std::string &name) const
{
    std::vector<const LogRecord *> out;
    for (const LogRecord &r : _records) {
        if (r.name == name) {
            out.push_back(&r);
        }
    }
    return out;
}

// Gives nullptr for a name that no FMT has described.
const LogFormat *LogReader::format_of(const std::string &name) const
{
    for (const auto &kv : _formats) {
        if (kv.second.name == name) {
            return &kv.second;
        }
    }
    return nullptr;
}

} // namespace logger_test
