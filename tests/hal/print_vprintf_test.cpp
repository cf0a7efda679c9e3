/*
 * Pins down the project's own printf formatting, including the places where it departs from the C
 * library. Formats go through F or raw into vformat, which prints into a fixed buffer and checks
 * the returned length against the text. Tables of Case rows are formatted while they are built and
 * compared afterwards by check. The last tests call the layers underneath directly: truncation in
 * snprintf, and the helpers that turn integers and floats into digits.
 */
#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/hal/Util.h"
#include "core/hal/print_vprintf.h"

namespace {

// Takes the arguments as a va_list, so that F and raw can share it; each of them starts and ends
// its own list.
std::string vformat(const char *fmt, va_list ap)
{
    // Output that does not fit would return a length above strlen and fail the check below, so a
    // test must stay under 512 characters.
    char buf[512];
    const int n = ZV_HAL::Util::vsnprintf(buf, sizeof(buf), fmt, ap);
    EXPECT_EQ(size_t(n), strlen(buf)) << fmt;
    return buf;
}

// Checked against the argument types by the compiler.
std::string F(const char *fmt, ...) ZV_FORMAT_PRINTF(1, 2);
std::string F(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// For formats the compiler would reject.
std::string raw(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    return s;
}

// The actual text is a std::string, which makes the comparison with the expected literal go by
// content and not by pointer.
struct Case {
    const char *expected;
    std::string actual;
};

void check(const Case *cases, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // The row number counts from 0 in the table of the calling test; it is what leads back to
        // the failing format.
        EXPECT_EQ(cases[i].expected, cases[i].actual) << "row " << i;
    }
}

TEST(PrintVprintf, Integers)
{
    // Hex digits are upper case even for %x, where just the prefix stays lower case. A zero gets
    // no 0x prefix. The width includes the prefix, so %#08x of 255 has four padding zeros:
    // 0x0000FF. A precision switches zero padding off, and %05.3d therefore pads 007 with spaces.
    const Case cases[] = {
        {"42", F("%d", 42)},
        {"42    |", F("%-6d|", 42)},
        {"-00042", F("%06d", -42)},
        {"+5", F("%+d", 5)},
        {" 5", F("% d", 5)},
        {"-2147483648", F("%i", INT32_MIN)},
        {"4294967295", F("%u", 4294967295U)},
        {"FF", F("%x", 255)},
        {"0xFF", F("%#x", 255)},
        {"0XFF", F("%#X", 255)},
        {"0", F("%#x", 0)},
        {"    0xFF", F("%#8x", 255)},
        {"0x0000FF", F("%#08x", 255)},
        {"10", F("%o", 8)},
        {"010", F("%#o", 8)},
        {"0010", F("%#.4o", 8)},
        {"007", F("%.3d", 7)},
        {"  007", raw("%05.3d", 7)},
        {"-007", F("%.3d", -7)},
        {"1099511627776", F("%llu", 1ULL << 40)},
        {"-1099511627776", F("%lld", -(1LL << 40))},
        {"123456789ABCDEF", F("%llX", 0x123456789ABCDEFULL)},
        {"-5", F("%ld", -5L)},
        {"4000000000", F("%lu", 4000000000UL)},
        {"12", F("%hd", short(12))},
        {"5", F("%hhu", (unsigned char)5)},
        {"%", F("%%")},
        {"a%b", F("a%%b")},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(PrintVprintf, PointerHasPrefixAndUpperCaseDigits)
{
    EXPECT_EQ("0x20001000", F("%p", reinterpret_cast<void *>(uintptr_t(0x20001000))));
    EXPECT_EQ("0xABC", F("%p", reinterpret_cast<void *>(uintptr_t(0xabc))));
}

TEST(PrintVprintf, CharactersAndStrings)
{
    // There is no terminator, so the precision of 4 must stop the scan before a fifth byte is
    // read.
    const char unterminated[4] = {'A', 'B', 'C', 'D'};
    // The zero flag has no effect on strings, which are padded with spaces. A null pointer prints
    // as text instead of being followed.
    const Case cases[] = {
        {"    A", F("%5c", 'A')},
        {"A  |", F("%-3c|", 'A')},
        {"abc", F("%.3s", "abcdef")},
        {"      ab", F("%8s", "ab")},
        {"ab  |", F("%-4s|", "ab")},
        {"   ab", raw("%05s", "ab")},
        {"", F("%.0s", "abc")},
        {"[ABCD]", F("[%.4s]", unterminated)},
        {"(null)", raw("%s", static_cast<const char *>(nullptr))},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(PrintVprintf, Floats)
{
    // From ten million on, %f changes to exponent form: 9999999 is printed in full and 10000000 as
    // 1.000000e+07. Halves round away from zero, so 2.5 gives 3 where a C library commonly gives
    // 2. A carry can add a digit, as in 9.96 to 10.0. nan and inf are padded with spaces even when
    // zeros are asked for.
    const Case cases[] = {
        {" 3.14", F("%5.2f", 3.14159)},
        {"1.234568e+08", F("%f", 123456789.0)},
        {"1.500000", F("%f", 1.5)},
        {"0.000000", F("%f", 0.0)},
        {"3", F("%.0f", 2.5)},
        {"0.01", F("%.2f", 0.006)},
        {"0.00", F("%.2f", 0.004)},
        {"-0.01", F("%.2f", -0.006)},
        {"10.0", F("%.1f", 9.96)},
        {"0.10", F("%.2f", 0.0996)},
        {"0.43", F("%.2f", 0.4349958)},
        {"0.3", F("%.1f", 0.2999)},
        {"0.000", F("%.3f", 1e-10)},
        {"-003.142", F("%08.3f", -3.14159)},
        {"+2.0", F("%+.1f", 2.0)},
        {"9999999.000000", F("%f", 9999999.0)},
        {"1.000000e+07", F("%f", 10000000.0)},
        {"0.3333333000", F("%.10f", double(1.0f / 3.0f))},
        {"1.234568e+04", F("%e", 12345.678)},
        {"1.230000E-04", F("%E", 0.000123)},
        {"1.00000e-00", F("%.5e", double(0.99999994f))},
        {"3.3333334000e-01", F("%.10e", double(1.0f / 3.0f))},
        {"0.000000e+00", F("%e", 0.0)},
        {"2e+00", F("%.0e", 1.5)},
        {"1.401298e-45", F("%e", double(1.4e-45f))},
        {"3.402823e+38", F("%e", double(FLT_MAX))},
        {"1.000e-40", F("%.3e", double(1e-40f))},
        {"100000", F("%g", 100000.0)},
        {"1e+06", F("%g", 1e6)},
        {"0.0001", F("%g", 0.0001)},
        {"1e-05", F("%g", 0.00001)},
        {"3.14159", F("%g", 3.14159)},
        {"0.5", F("%g", 0.5)},
        {"0", F("%g", 0.0)},
        {"1.5E-10", F("%G", 1.5e-10)},
        {"  1.5", F("%5g", 1.5)},
        {"nan", F("%f", double(NAN))},
        {"-INF", F("%F", double(-INFINITY))},
        {"  inf", F("%5f", double(INFINITY))},
        {"+inf", F("%+f", double(INFINITY))},
        {"  nan", F("%05f", double(NAN))},
        {"inf  |", F("%-5e|", double(INFINITY))},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(PrintVprintf, FloatsAreSinglePrecision)
{
    // The double argument is narrowed first: at most eight significant digits, then zeros.
    EXPECT_EQ("1.0000000e+00", F("%.7e", 1.00000005));
    // One third narrows to a float with the eight digits 3.3333334; the last two places are filled
    // with zeros, not with digits of the double.
    EXPECT_EQ("3.333333400e-01", F("%.9e", 1.0 / 3.0));
    // 2^24 + 1 has no float of its own and narrows to 16777216. That is above the limit for plain
    // %f, hence the exponent.
    EXPECT_EQ("1.677722e+07", F("%f", 16777217.0));
}

// Text before the bad conversion is kept, and everything from its percent sign on is dropped. In
// the last row 7 and the space come out, but the second %d is never reached. Repeated precisions,
// flags after the width and a third l count as unknown too.
TEST(PrintVprintf, UnknownOrCutConversionStopsTheOutput)
{
    // None of these may take an argument or read past the format.
    const Case cases[] = {
        {"abc", raw("abc%zd tail")},
        {"ab", raw("ab%y tail")},
        {"100", raw("100%")},
        {"x", raw("x%5")},
        {"x", raw("x%.2")},
        {"x", raw("x%l")},
        {"x", raw("x%.2.3f tail")},
        {"x", raw("x%5-d tail")},
        {"x", raw("x%n tail")},
        {"x", raw("x%*d tail")},
        {"x", raw("x%a tail")},
        {"x", raw("x%llld tail")},
        {"7 ", raw("%d %q %d", 7, 8)},
    };
    check(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(PrintVprintf, WidthAndPrecisionAreCappedAt255)
{
    // The width is cut from 999 to 255: 254 spaces and one digit.
    EXPECT_EQ(255U, F("%999d", 1).size());
    // The cap applies to the decimal places alone, so the 1 and the point come on top: 2 + 255 =
    // 257.
    EXPECT_EQ(257U, F("%.999f", 1.0).size());
}

TEST(Vsnprintf, TruncatesAndTerminates)
{
    char buf[16];
    // The Z filling marks bytes that snprintf has not touched.
    memset(buf, 'Z', sizeof(buf));
    // The result is the length the full text needs, whatever the size. With a size of 0 not even a
    // terminator is written.
    EXPECT_EQ(10, ZV_HAL::Util::snprintf(buf, 0, "%s", "0123456789"));
    EXPECT_EQ('Z', buf[0]);

    memset(buf, 'Z', sizeof(buf));
    // The size includes the terminator, so 4 leaves room for three characters and buf[4] keeps its
    // Z.
    EXPECT_EQ(10, ZV_HAL::Util::snprintf(buf, 4, "%s", "0123456789"));
    EXPECT_STREQ("012", buf);
    EXPECT_EQ('Z', buf[4]);

    memset(buf, 'Z', sizeof(buf));
    // A size equal to the text length is one short: the terminator takes the place of the 9.
    EXPECT_EQ(10, ZV_HAL::Util::snprintf(buf, 10, "%s", "0123456789"));
    EXPECT_STREQ("012345678", buf);

    memset(buf, 'Z', sizeof(buf));
    // Eleven bytes are the smallest size that holds the text whole; the terminator goes to
    // buf[10].
    EXPECT_EQ(10, ZV_HAL::Util::snprintf(buf, 11, "%s", "0123456789"));
    EXPECT_STREQ("0123456789", buf);
    EXPECT_EQ('Z', buf[11]);

    EXPECT_EQ(0, ZV_HAL::Util::snprintf(buf, sizeof(buf), "%s", ""));
    EXPECT_STREQ("", buf);
}

TEST(FormattingHelpers, IntegerDigitsLeastSignificantFirst)
{
    // The digits come out reversed, ready for a caller that prints from the end: 1234 gives 4321.
    // Zero still yields one digit.
    struct Row {
        uint64_t value;
        uint8_t base;
        const char *digits;
    } rows[] = {
        {0, 10, "0"}, {255, 16, "FF"}, {8, 8, "01"}, {1234, 10, "4321"}, {0xABCDEF, 16, "FEDCBA"},
        {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"}, {1ULL << 40, 10, "6777261159901"},
    };
    for (const Row &r : rows) {
        char buf[32];
        // The 32-bit helper cannot take the larger values. Both return the end of the digits, and
        // the string is built up to there without relying on a terminator.
        char *end = r.value > UINT32_MAX ? ulltoa_invert(r.value, buf, r.base)
                                         : ultoa_invert(uint32_t(r.value), buf, r.base);
        EXPECT_EQ(r.digits, std::string(buf, end)) << r.value;
    }
}

TEST(FormattingHelpers, FloatDigitsFlagsAndExponent)
{
    // The exponent belongs to the first digit, and max_digits counts the digits after it, so 2
    // gives three digits. fixed_fraction is the number of decimal places plus one, with 0 turning
    // it off: 123.456 with 3 becomes 12346 and exponent 2, that is 123.46. Rounding 0.006 to two
    // places lifts the exponent from -3 to -2 and sets FTOA_CARRY. If nothing is left at the last
    // place, as with 0.004, the digit string is empty.
    struct Row {
        float value;
        uint8_t max_digits;
        uint8_t fixed_fraction;
        uint8_t flags;
        const char *digits;
        int exponent;
    } rows[] = {
        {0.0f, 3, 0, FTOA_ZERO, "0000", 0},
        {-1.5f, 7, 0, FTOA_MINUS, "15000000", 0},
        {0.99999994f, 5, 0, FTOA_CARRY, "100000", 0},
        {3.14159f, 7, 3, 0, "314", 0},
        {123.456f, 7, 3, 0, "12346", 2},
        {123.456f, 2, 0, 0, "123", 2},
        {0.00123f, 7, 0, 0, "12300001", -3},
        {1e30f, 7, 0, 0, "10000000", 30},
        // Fixed fractions end the digits at the last place, also below 1.
        {0.4349958f, 7, 3, 0, "43", -1},
        {0.006f, 7, 3, FTOA_CARRY, "1", -2},
        {0.004f, 7, 3, 0, "", -3},
        {0.0004f, 7, 3, 0, "", -4},
    };
    for (const Row &r : rows) {
        char buf[16];
        const int exp = ftoa_engine(r.value, buf, r.max_digits, r.fixed_fraction);
        // The first byte holds the flags and the digits start at the second, ended by a zero byte.
        EXPECT_EQ(r.flags, uint8_t(buf[0])) << r.value;
        EXPECT_STREQ(r.digits, &buf[1]) << r.value;
        EXPECT_EQ(r.exponent, exp) << r.value;
    }

    char buf[16];
    ftoa_engine(NAN, buf, 7, 0);
    // Masked, because the other flag bits are left open for NaN; for infinity the whole byte has
    // to match.
    EXPECT_EQ(FTOA_NAN, buf[0] & FTOA_NAN);
    ftoa_engine(-INFINITY, buf, 7, 0);
    EXPECT_EQ(FTOA_INF | FTOA_MINUS, uint8_t(buf[0]));
}

} // namespace
