/*
 * Reads a JSON text into a tree of Value objects by recursive descent. parse starts a Reader at
 * the beginning of the text, and value looks at the first character to choose a branch, calling
 * itself for members and elements. The reading steps share one index that moves forward, and a
 * false result is handed straight up, so the index shows roughly where reading stopped. Numbers
 * stay as text, which leaves the conversion to the user, who knows the wanted type.
 */
#include "tests/mavlink/mini_json.h"

#include <cctype>
#include <cstdlib>

namespace mini_json {

namespace {

// Keeps a reference to the text and no copy, so the text must outlive the reader.
struct Reader {
    const std::string& s;
    size_t i = 0;

    void skip_space()
    {
        // The cast matters because isspace is undefined for negative values, which a plain char
        // can have for bytes above 127.
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) {
            i++;
        }
    }

    bool literal(const char* word)
    {
        const std::string w(word);
        // compare stops at the end of the text, so a cut-off word such as "tr" simply does not
        // match. The index moves on a match alone, which lets the caller try one word after
        // another.
        if (s.compare(i, w.size(), w) != 0) {
            return false;
        }
        i += w.size();
        return true;
    }

    // Four hex digits give at most FFFF, which fits in three bytes. For example E9 becomes C3 A9:
    // E9 >> 6 is 3, and its low six bits are 29.
    static void append_utf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += char(code);
        } else if (code < 0x800) {
            out += char(0xC0 | (code >> 6));
            out += char(0x80 | (code & 0x3F));
        } else {
            out += char(0xE0 | (code >> 12));
            out += char(0x80 | ((code >> 6) & 0x3F));
            out += char(0x80 | (code & 0x3F));
        }
    }

    // The caller must make sure that i is inside the text. Characters are appended to out, and on
    // success i stands just after the closing quote.
    bool string(std::string& out)
    {
        if (s[i] != '"') {
            return false;
        }
        i++;
        while (i < s.size() && s[i] != '"') {
            char c = s[i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i >= s.size()) {
                return false;
            }
            c = s[i++];
            switch (c) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (i + 4 > s.size()) {
                    return false;
                }
                append_utf8(out, unsigned(std::strtoul(s.substr(i, 4).c_str(), nullptr, 16)));
                i += 4;
                break;
            }
            // Covers the quote, backslash and slash, which stand for themselves after a backslash.
            default: out += c; break;
            }
        }
        // The loop also ends when the text runs out, which means the closing quote is absent.
        if (i >= s.size()) {
            return false;
        }
        i++;
        return true;
    }

    bool value(Value& v)
    {
        skip_space();
        if (i >= s.size()) {
            return false;
        }
        const char c = s[i];
        if (c == '{') {
            v.kind = Value::Kind::object;
            i++;
            skip_space();
            // The empty object is handled before the loop, because the loop demands a key. For the
            // same reason a comma before the closing brace is an error.
            if (i < s.size() && s[i] == '}') {
                i++;
                return true;
            }
            for (;;) {
                skip_space();
                std::string key;
                if (i >= s.size() || !string(key)) {
                    return false;
                }
                skip_space();
                if (i >= s.size() || s[i++] != ':') {
                    return false;
                }
                // The member is created first and filled in place, so after a failure the tree
                // still holds what was read up to that point.
                if (!value(v.members[key])) {
                    return false;
                }
                skip_space();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == '}') {
                    i++;
                    return true;
                }
                return false;
            }
        }
        if (c == '[') {
            v.kind = Value::Kind::array;
            i++;
            skip_space();
            if (i < s.size() && s[i] == ']') {
                i++;
                return true;
            }
            for (;;) {
                // The new element is filled through a reference into items. This stays valid
                // because the nested call adds to the element's own lists and not to this one.
                v.items.emplace_back();
                if (!value(v.items.back())) {
                    return false;
                }
                skip_space();
                if (i < s.size() && s[i] == ',') {
                    i++;
                    continue;
                }
                if (i < s.size() && s[i] == ']') {
                    i++;
                    return true;
                }
                return false;
            }
        }
        if (c == '"') {
            v.kind = Value::Kind::string;
            return string(v.text);
        }
        if (literal("true") || literal("false")) {
            v.kind = Value::Kind::boolean;
            // The index is already past the word: four characters back is 't' for true but 'a' for
            // false.
            v.boolean = s[i - 4] == 't';
            return true;
        }
        if (literal("null")) {
            // The kind is not set for null, so v keeps the one it was constructed with.
            return true;
        }
        const size_t start = i;
        while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                                s[i] == '+' || s[i] == '.' || s[i] == 'e' || s[i] == 'E')) {
            i++;
        }
        // No number character was found, so this is no value at all, for example the bracket after
        // the comma in [1,].
        if (i == start) {
            return false;
        }
        v.kind = Value::Kind::number;
        // The digits are kept as written because a double could not hold a large 64-bit integer
        // such as 18446744073709551615 exactly.
        v.text = s.substr(start, i - start);
        return true;
    }
};

}  // namespace

const Value& Value::operator[](const std::string& key) const
{
    // A reference is returned, so the value for an absent key has to outlive the call. It has no
    // members itself, so chained lookups also end here.
    static const Value none;
    const auto it = members.find(key);
    return it == members.end() ? none : it->second;
}

bool parse(const std::string& text, Value* out, size_t* error_at)
{
    Reader r{text};
    *out = Value();
    bool ok = r.value(*out);
    r.skip_space();
    // Text left over after the first value is an error, so "1 2" fails with the index at the 2.
    ok = ok && r.i == text.size();
    if (!ok && error_at != nullptr) {
        *error_at = r.i;
    }
    return ok;
}

}  // namespace mini_json
