/*
 * The system's one printf: a fixed subset of the conversion syntax, integers up to 64 bits,
 * floats at single precision, upper-case hexadecimal digits. A conversion it does not know,
 * or a format cut inside a conversion, ends the output there; nothing past the end of the
 * format is read and no argument is taken for it.
 */

#include <math.h>
#include <stdarg.h>
#include <stdint.h>

#include "core/hal/print_vprintf.h"

namespace {

// The eight flags fill the byte, so another one needs a wider Directive::flags.
enum : uint8_t {
    FL_LEFT = 1 << 0,  // '-'
    FL_PLUS = 1 << 1,  // '+'
    FL_SPACE = 1 << 2, // ' '
    FL_ALT = 1 << 3,   // '#'
    FL_ZERO = 1 << 4,  // '0'
    FL_PREC = 1 << 5,  // a precision was given
    // "ll" sets FL_LONG as well, so test this flag first.
    FL_LONGLONG = 1 << 6,
    FL_LONG = 1 << 7,
};

// A precision of 0 says nothing by itself: FL_PREC tells "%.0f" from "%f".
struct Directive {
    uint8_t flags;
    uint8_t width;
    uint8_t prec;
    char conv;
};

// Writes through the stream and keeps the last result.
class Out {
public:
    explicit Out(ZV_HAL::BetterStream *s) : _s(s) {}
    // Each write replaces the result before it, so last() speaks for the final character only.
    void put(char c) { _last = int(_s->write(uint8_t(c))); }
    // A count of zero or less writes nothing, so callers can pass a computed padding untested.
    void repeat(char c, int n)
    {
        for (; n > 0; n--) {
            put(c);
        }
    }
    int last() const { return _last; }

private:
    ZV_HAL::BetterStream *_s;
    int _last = 0;
};

// Saturates instead of wrapping: in "300" the step from 30 gives 300, which becomes 255, and
// further digits keep it there.
uint8_t add_digit(uint8_t v, char c)
{
    const unsigned next = unsigned(v) * 10U + unsigned(c - '0');
    return next > 255U ? 255 : uint8_t(next);
}

// Parses one conversion after its '%'; returns null when the format stops there.
const char *parse_directive(const char *fmt, Directive &dir)
{
    dir = Directive{0, 0, 0, 0};
    char c = *fmt;
    // Flags may repeat and come in any order. A zero is a flag only before the width: "%010d"
    // gives FL_ZERO and width 10.
    for (;; c = *++fmt) {
        if (c == '-') {
            dir.flags |= FL_LEFT;
        } else if (c == '+') {
            dir.flags |= FL_PLUS;
        } else if (c == ' ') {
            dir.flags |= FL_SPACE;
        } else if (c == '#') {
            dir.flags |= FL_ALT;
        } else if (c == '0') {
            dir.flags |= FL_ZERO;
        } else {
            break;
        }
    }
    for (; c >= '0' && c <= '9'; c = *++fmt) {
        dir.width = add_digit(dir.width, c);
    }
    // A dot without digits leaves prec at 0 with FL_PREC set, so "%.f" equals "%.0f".
    if (c == '.') {
        dir.flags |= FL_PREC;
        for (c = *++fmt; c >= '0' && c <= '9'; c = *++fmt) {
            dir.prec = add_digit(dir.prec, c);
        }
    }
    if (c == 'l') {
        dir.flags |= FL_LONG;
        c = *++fmt;
        if (c == 'l') {
            dir.flags |= FL_LONGLONG;
            c = *++fmt;
        }
    } else {
        // No flag is kept for 'h': a short argument arrives promoted to int and is fetched as one.
        while (c == 'h') {
            c = *++fmt;
        }
    }
    switch (c) {
    case 'c': case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
    case 's': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case '%':
        dir.conv = c;
        return fmt + 1;
    default:
        // Unknown conversion, a second '.', a flag out of place, or the end of the format.
        return nullptr;
    }
}

// Minus wins over '+', and '+' over a space. 0 means no sign is written or counted in the width.
char sign_char(bool negative, uint8_t flags)
{
    if (negative) {
        return '-';
    }
    if (flags & FL_PLUS) {
        return '+';
    }
    if (flags & FL_SPACE) {
        return ' ';
    }
    return 0;
}

// Writes sign, prefix and body padded to the width; zeros (when allowed) go after the prefix.
void emit_padded(Out &out, const Directive &dir, char sign, const char *prefix, int body_len, bool zero_pad,
                 void (*body)(Out &, const void *), const void *ctx)
{
    // body_len must equal the number of characters body writes, because the padding is worked out
    // before it runs.
    int prefix_len = 0;
    while (prefix != nullptr && prefix[prefix_len] != 0) {
        prefix_len++;
    }
    // For "%06d" and -42 the sign and two digits make 3, so pad is 3 and the output is -00042.
    const int len = (sign ? 1 : 0) + prefix_len + body_len;
    const int pad = dir.width > len ? dir.width - len : 0;
    // '-' overrides '0': zeros after the number would change its value, so the padding becomes
    // trailing spaces.
    const bool left = dir.flags & FL_LEFT;
    if (!left && !zero_pad) {
        out.repeat(' ', pad);
    }
    if (sign) {
        out.put(sign);
    }
    for (int i = 0; i < prefix_len; i++) {
        out.put(prefix[i]);
    }
    if (!left && zero_pad) {
        out.repeat('0', pad);
    }
    // ctx must point to the struct this function casts it to; the compiler can't check the
    // pairing.
    body(out, ctx);
    if (left) {
        out.repeat(' ', pad);
    }
}

struct IntBody {
    const char *digits; // least significant first
    int ndigits;
    int zeros; // precision zeros before the digits
};

void write_int_body(Out &out, const void *ctx)
{
    const IntBody &b = *static_cast<const IntBody *>(ctx);
    out.repeat('0', b.zeros);
    for (int i = b.ndigits - 1; i >= 0; i--) {
        out.put(b.digits[i]);
    }
}

// ap is a reference so that the argument taken here also advances the caller's list.
void format_integer(Out &out, const Directive &dir, va_list &ap)
{
    const char conv = dir.conv;
    const bool is_signed = conv == 'd' || conv == 'i';
    const bool wide = (dir.flags & FL_LONGLONG) && conv != 'p';
    bool negative = false;
    uint64_t value;

    if (conv == 'p') {
        value = uintptr_t(va_arg(ap, void *));
    } else if (is_signed) {
        int64_t v;
        if (wide) {
            v = va_arg(ap, long long);
        } else if (dir.flags & FL_LONG) {
            // Cut to 32 bits, so "%ld" prints alike whether long has 32 or 64 bits; wider values
            // need "%lld".
            v = int32_t(va_arg(ap, long));
        } else {
            v = va_arg(ap, int);
        }
        negative = v < 0;
        // Unsigned negation also works for INT64_MIN, giving 2^63, where signed negation would
        // overflow.
        value = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
    } else if (wide) {
        value = va_arg(ap, unsigned long long);
    } else if (dir.flags & FL_LONG) {
        value = uint32_t(va_arg(ap, unsigned long));
    } else {
        value = va_arg(ap, unsigned int);
    }

    const uint8_t base = (conv == 'o') ? 8 : (conv == 'x' || conv == 'X' || conv == 'p') ? 16 : 10;
    // The longest case is a 64-bit value in octal, 22 digits. No terminator is stored; ndigits
    // marks the end.
    char digits[24];
    const int ndigits = int((value > UINT32_MAX ? ulltoa_invert(value, digits, base)
                                                : ultoa_invert(uint32_t(value), digits, base)) -
                            digits);

    const bool has_prec = dir.flags & FL_PREC;
    // "%.5d" of 42 has two digits, so three zeros go in front: 00042.
    const int zeros = has_prec && dir.prec > ndigits ? dir.prec - ndigits : 0;

    const char *prefix = nullptr;
    const bool alt = (dir.flags & FL_ALT) || conv == 'p';
    // Zero gets no prefix, so "%#x" of 0 and "%p" of a null pointer both print a plain 0.
    if (alt && value != 0) {
        if (conv == 'o') {
            // The precision's zeros take the place of the alternate-form zero.
            prefix = zeros > 0 ? nullptr : "0";
        } else if (conv == 'x' || conv == 'p') {
            prefix = "0x";
        } else if (conv == 'X') {
            prefix = "0X";
        }
    }

    const char sign = is_signed ? sign_char(negative, dir.flags) : 0;
    const IntBody body{digits, ndigits, zeros};
    // A precision turns zero padding off: "%08.3d" of 5 gives five spaces and 005.
    emit_padded(out, dir, sign, prefix, zeros + ndigits, (dir.flags & FL_ZERO) && !has_prec, write_int_body, &body);
}

struct TextBody {
    const char *text;
    int len;
};

void write_text_body(Out &out, const void *ctx)
{
    const TextBody &b = *static_cast<const TextBody *>(ctx);
    for (int i = 0; i < b.len; i++) {
        out.put(b.text[i]);
    }
}

void format_text(Out &out, const Directive &dir, va_list &ap)
{
    // Declared out here because body points to it until emit_padded() has written it.
    char c;
    TextBody body;
    if (dir.conv == 'c') {
        c = char(va_arg(ap, int));
        body = TextBody{&c, 1};
    } else {
        const char *s = va_arg(ap, const char *);
        if (s == nullptr) {
            s = "(null)";
        }
        // Never look beyond the precision: the text need not be terminated there.
        const int limit = (dir.flags & FL_PREC) ? dir.prec : INT16_MAX;
        int len = 0;
        // The limit is tested before the character is read; the other order would touch the byte
        // after a text of exactly prec characters.
        while (len < limit && s[len] != 0) {
            len++;
        }
        body = TextBody{s, len};
    }
    emit_padded(out, dir, 0, nullptr, body.len, false, write_text_body, &body);
}

// Digits of a float: digit[i] belongs to the power of ten exp - i.
struct Digits {
    char d[12];
    int n;
    int exp;
    bool carry;

    // The digit for a power of ten, '0' where none was received.
    char at(int pos) const
    {
        // 123.5 has the digits 1235 and exp 2: at(2) is '1', at(-1) is '5', and at(-2) falls past
        // the digits and gives '0'.
        const int i = exp - pos;
        return (i >= 0 && i < n) ? d[i] : '0';
    }
};

Digits get_digits(float value, uint8_t max_digits, uint8_t fixed_fraction, uint8_t &engine_flags)
{
    char buf[12];
    Digits g{};
    g.exp = ftoa_engine(value, buf, max_digits, fixed_fraction);
    // The first byte holds flags, not a digit. They go back separately because NaN and infinity
    // come without digits.
    engine_flags = uint8_t(buf[0]);
    g.carry = engine_flags & FTOA_CARRY;
    for (int i = 1; buf[i] != 0 && g.n < 9; i++) {
        g.d[g.n++] = buf[i];
    }
    return g;
}

struct FixedBody {
    const Digits *g;
    int top;  // highest power of ten written
    int frac; // fraction digits
};

void write_fixed_body(Out &out, const void *ctx)
{
    const FixedBody &b = *static_cast<const FixedBody *>(ctx);
    // The count runs through the units down to -frac: top 2 and frac 1 write three digits, the
    // point and one more digit.
    for (int pos = b.top; pos >= -b.frac; pos--) {
        out.put(b.g->at(pos));
        if (pos == 0 && b.frac > 0) {
            out.put('.');
        }
    }
}

struct ExpBody {
    const Digits *g;
    int frac;
    char e;
};

void write_exp_body(Out &out, const void *ctx)
{
    const ExpBody &b = *static_cast<const ExpBody *>(ctx);
    const Digits &g = *b.g;
    out.put(g.n > 0 ? g.d[0] : '0');
    if (b.frac > 0) {
        out.put('.');
        for (int i = 1; i <= b.frac; i++) {
            // The engine delivers at most eight digits; places beyond them are filled with zeros.
            out.put(i < g.n ? g.d[i] : '0');
        }
    }
    out.put(b.e);
    // A carry into a new leading 1 that lands on exponent 0 keeps the '-' of where it came from.
    const bool minus = g.exp < 0 || (g.exp == 0 && g.carry);
    out.put(minus ? '-' : '+');
    const int mag = g.exp < 0 ? -g.exp : g.exp;
    if (mag >= 100) {
        out.put(char('0' + mag / 100));
    }
    out.put(char('0' + (mag / 10) % 10));
    out.put(char('0' + mag % 10));
}

// Fraction digits left once trailing zeros are dropped.
int trim_fraction(const Digits &g, int frac, bool fixed)
{
    // In fixed form frac names the power of ten -frac, in exponent form the index after the
    // leading digit. For "%g" of 0.5 the fixed fraction starts at 6 places and shrinks to 1.
    while (frac > 0) {
        const char c = fixed ? g.at(-frac) : (frac < g.n ? g.d[frac] : '0');
        if (c != '0') {
            break;
        }
        frac--;
    }
    return frac;
}

void format_float(Out &out, const Directive &dir, va_list &ap)
{
    const float value = float(va_arg(ap, double));
    const char conv = dir.conv;
    const bool upper = conv == 'E' || conv == 'F' || conv == 'G';
    const int prec = (dir.flags & FL_PREC) ? dir.prec : 6;
    const bool is_g = conv == 'g' || conv == 'G';
    const bool zero_pad = dir.flags & FL_ZERO;

    uint8_t eflags;
    Digits g;
    bool exp_form;
    int frac;

    if (is_g) {
        // 'g' counts significant digits, while the engine counts those after the first, hence the
        // minus one. Precision 0 acts like 1.
        int p = prec - 1;
        p = p < 0 ? 0 : (p > 10 ? 10 : p);
        g = get_digits(value, uint8_t(p), 0, eflags);
        // The exponent is the one after rounding: 999999.9 with "%g" rounds up to exponent 6,
        // above p = 5, and prints as 1e+06.
        exp_form = g.exp < -4 || g.exp > p;
        frac = exp_form ? trim_fraction(g, p, false) : trim_fraction(g, p - g.exp, true);
    } else if (conv == 'e' || conv == 'E' || fabsf(value) > 9999999.0f) {
        // 'f' comes here too above 9999999, where the engine's digits would soon run out before
        // the point; 1e8 prints as 1.000000e+08. Infinity also passes through here.
        g = get_digits(value, uint8_t(prec < 10 ? prec : 10), 0, eflags);
        exp_form = true;
        frac = prec;
    } else {
        // The engine rounds at the last printed place (or above it, at seven digits).
        g = get_digits(value, 7, uint8_t(prec + 1 < 60 ? prec + 1 : 60), eflags);
        exp_form = false;
        // Not limited to the digits received: Digits::at() supplies zeros for the remaining
        // places.
        frac = prec;
    }

    const bool negative = eflags & FTOA_MINUS;
    // This has to precede the layouts: without digits, NaN and infinity would print as zeros.
    if (eflags & (FTOA_INF | FTOA_NAN)) {
        const bool inf = eflags & FTOA_INF;
        const char *text = inf ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan");
        // NaN never shows a minus, but '+' and space still apply to it.
        const char sign = sign_char(inf && negative, dir.flags);
        const TextBody body{text, 3};
        emit_padded(out, dir, sign, nullptr, 3, false, write_text_body, &body);
        return;
    }

    const char sign = sign_char(negative, dir.flags);
    if (exp_form) {
        const ExpBody body{&g, frac, upper ? 'E' : 'e'};
        const int mag = g.exp < 0 ? -g.exp : g.exp;
        // Must match write_exp_body(): 1.5e+10 has one digit, two for the point and fraction, two
        // for 'e' and its sign, and two of exponent, 7 in all.
        const int len = 1 + (frac > 0 ? frac + 1 : 0) + 2 + (mag >= 100 ? 3 : 2);
        emit_padded(out, dir, sign, nullptr, len, zero_pad, write_exp_body, &body);
    } else {
        // Values below 1 start at the units, so 0.05 gets its leading zero.
        const int top = g.exp > 0 && g.n > 0 ? g.exp : 0;
        const FixedBody body{&g, top, frac};
        const int len = top + 1 + (frac > 0 ? frac + 1 : 0);
        emit_padded(out, dir, sign, nullptr, len, zero_pad, write_fixed_body, &body);
    }
}

} // namespace

int print_vprintf(ZV_HAL::BetterStream *s, const char *fmt, va_list ap)
{
    Out out(s);
    va_list args;
    // The helpers take a va_list by reference. Where va_list is an array type, the parameter ap
    // has decayed to a pointer and could not bind to that, but a local copy can.
    va_copy(args, ap);
    while (*fmt != 0) {
        const char c = *fmt++;
        if (c != '%') {
            out.put(c);
            continue;
        }
        Directive dir;
        fmt = parse_directive(fmt, dir);
        // Tested before the loop condition reads *fmt again; text already written stays.
        if (fmt == nullptr) {
            break;
        }
        switch (dir.conv) {
        case '%':
            out.put('%');
            break;
        case 'c':
        case 's':
            format_text(out, dir, args);
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
            format_float(out, dir, args);
            break;
        // parse_directive() lets no unknown letter through, so only integer conversions and 'p'
        // are left.
        default:
            format_integer(out, dir, args);
            break;
        }
    }
    va_end(args);
    // The result of the last write, or 0 if there was none; not a character count as in the C
    // library.
    return out.last();
}
