#!/usr/bin/env python3
"""Generates the MAVLink message code of lib/mavlink/ from its compact definitions.

    tools/mavlink_codegen.py                    write lib/mavlink/generated/ from the definitions
    tools/mavlink_codegen.py --check            fail when lib/mavlink/generated/ is not current
    tools/mavlink_codegen.py --compare-xml DIR  fail when the definitions disagree with the
                                                published message set files (*.xml) in DIR

The wire order, the lengths, the CRC extras and the target field offsets are all computed here from
the field lists; nothing of them is typed in by hand.
"""

import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB = os.path.join(ROOT, "lib", "mavlink")
OUT = os.path.join(LIB, "generated")

TYPE_SIZES = {
    "char": 1, "uint8_t": 1, "int8_t": 1, "uint16_t": 2, "int16_t": 2, "uint32_t": 4,
    "int32_t": 4, "float": 4, "uint64_t": 8, "int64_t": 8, "double": 8,
}
TYPE_IDS = {
    "char": "MAVLINK_TYPE_CHAR", "uint8_t": "MAVLINK_TYPE_UINT8_T", "int8_t": "MAVLINK_TYPE_INT8_T",
    "uint16_t": "MAVLINK_TYPE_UINT16_T", "int16_t": "MAVLINK_TYPE_INT16_T",
    "uint32_t": "MAVLINK_TYPE_UINT32_T", "int32_t": "MAVLINK_TYPE_INT32_T",
    "uint64_t": "MAVLINK_TYPE_UINT64_T", "int64_t": "MAVLINK_TYPE_INT64_T",
    "float": "MAVLINK_TYPE_FLOAT", "double": "MAVLINK_TYPE_DOUBLE",
}


class DefError(Exception):
    pass


class Field:
    def __init__(self, type_, name, array_length, extension):
        self.type = type_
        self.name = name
        self.array_length = array_length
        self.extension = extension
        self.wire_offset = 0

    @property
    def size(self):
        return TYPE_SIZES[self.type] * max(1, self.array_length)

    def c_decl(self):
        suffix = "[%d]" % self.array_length if self.array_length else ""
        return "%s %s%s" % (self.type, self.name, suffix)

    def c_param(self):
        if self.array_length:
            return "const %s* %s" % (self.type, self.name)
        return "%s %s" % (self.type, self.name)


class Message:
    def __init__(self, name, msgid):
        self.name = name
        self.id = msgid
        self.fields = []  # declaration order

    @property
    def lower(self):
        return self.name.lower()

    def wire_fields(self):
        # Base fields by element size, largest first, keeping declaration order among equals
        # (a stable sort); extension fields follow in declaration order.
        base = [f for f in self.fields if not f.extension]
        ext = [f for f in self.fields if f.extension]
        return sorted(base, key=lambda f: -TYPE_SIZES[f.type]) + ext

    def layout(self):
        offset = 0
        for f in self.wire_fields():
            f.wire_offset = offset
            offset += f.size

    @property
    def min_len(self):
        return sum(f.size for f in self.fields if not f.extension)

    @property
    def max_len(self):
        return sum(f.size for f in self.fields)

    def crc_extra(self):
        crc = x25_crc((self.name + " ").encode())
        for f in self.wire_fields():
            if f.extension:
                break
            crc = x25_crc((f.type + " ").encode(), crc)
            crc = x25_crc((f.name + " ").encode(), crc)
            if f.array_length:
                crc = x25_crc(bytes([f.array_length]), crc)
        return (crc & 0xFF) ^ (crc >> 8)

    def field(self, name):
        for f in self.fields:
            if f.name == name:
                return f
        return None


def x25_crc(data, crc=0xFFFF):
    for b in data:
        tmp = (b ^ (crc & 0xFF)) & 0xFF
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


def definition_lines(path):
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].rstrip()
            if line.strip():
                yield number, line


def read_messages(path):
    messages, current, extension = [], None, False
    for number, line in definition_lines(path):
        where = "%s:%d" % (os.path.basename(path), number)
        if not line[0].isspace():
            m = re.fullmatch(r"([A-Z][A-Z0-9_]*)\s+(\d+)", line)
            if not m:
                raise DefError("%s: expected 'NAME ID'" % where)
            current, extension = Message(m.group(1), int(m.group(2))), False
            messages.append(current)
            continue
        if current is None:
            raise DefError("%s: field outside a message" % where)
        text = line.strip()
        if text == "extensions":
            if extension:
                raise DefError("%s: second 'extensions' line" % where)
            extension = True
            continue
        m = re.fullmatch(r"(\w+)\s+([A-Za-z_]\w*)(?:\[(\d+)\])?", text)
        if not m or m.group(1) not in TYPE_SIZES:
            raise DefError("%s: expected 'type name' or 'type name[N]'" % where)
        length = int(m.group(3)) if m.group(3) else 0
        if m.group(3) is not None and not 1 <= length <= 255:
            raise DefError("%s: array length out of range" % where)
        if current.field(m.group(2)):
            raise DefError("%s: field %s repeated" % (where, m.group(2)))
        current.fields.append(Field(m.group(1), m.group(2), length, extension))
    seen_names, seen_ids = set(), set()
    for msg in messages:
        if msg.name in seen_names or msg.id in seen_ids:
            raise DefError("message %s (%d) defined twice" % (msg.name, msg.id))
        seen_names.add(msg.name)
        seen_ids.add(msg.id)
        if not msg.fields or msg.max_len > 255 or msg.id > 0xFFFFFF:
            raise DefError("message %s: no fields, payload above 255 bytes or id too large" % msg.name)
        msg.layout()
    return sorted(messages, key=lambda m: m.id)


def read_enums(path):
    enums, current, names = [], None, set()
    for number, line in definition_lines(path):
        where = "%s:%d" % (os.path.basename(path), number)
        if not line[0].isspace():
            if not re.fullmatch(r"[A-Z][A-Z0-9_]*", line):
                raise DefError("%s: expected an enumeration name" % where)
            current = (line, [])
            enums.append(current)
            continue
        m = re.fullmatch(r"([A-Z][A-Z0-9_]*)\s+(\d+)", line.strip())
        if current is None or not m:
            raise DefError("%s: expected 'ENTRY_NAME value' inside an enumeration" % where)
        if m.group(1) in names:
            raise DefError("%s: entry %s defined twice" % (where, m.group(1)))
        names.add(m.group(1))
        current[1].append((m.group(1), int(m.group(2))))
    return enums


# --- code generation ---------------------------------------------------------------------------

HEADER_NOTE = "// Generated by tools/mavlink_codegen.py from lib/mavlink/%s: do not edit.\n"


def gen_enums(enums):
    out = [HEADER_NOTE % "enums.def", "#pragma once\n\n"]
    for name, entries in enums:
        out.append("typedef enum %s {\n" % name)
        for entry, value in entries:
            out.append("    %s = %d,\n" % (entry, value))
        end = max(v for _, v in entries) + 1 if entries else 0
        out.append("    %s_ENUM_END = %d,\n" % (name, end))
        out.append("} %s;\n\n" % name)
    return "".join(out).rstrip("\n") + "\n"


def wrap(items, indent="    "):
    """Comma-separated items, wrapped to lines of at most 100 characters."""
    lines, line = [], ""
    for item in items:
        if line and len(indent) + len(line) + len(item) + 3 > 100:
            lines.append(line + ",")
            line = ""
        line = line + ", " + item if line else item
    lines.append(line)
    return ("\n" + indent).join(lines)


def signature(result, name, params):
    """A function head, its parameters on following lines when one line would pass 100 columns."""
    one_line = "%s %s(%s)" % (result, name, ", ".join(params))
    if len(one_line) <= 100:
        return one_line
    return "%s %s(\n    %s)" % (result, name, wrap(params))


def field_params(msg):
    return [f.c_param() for f in msg.fields]


def functions(msg):
    """Head of every function of a message, by role."""
    n = msg.lower
    struct = "mavlink_%s_t" % n
    fn = "mavlink_msg_%s_" % n
    return {
        "pack_chan": signature("uint16_t", fn + "pack_chan", [
            "uint8_t system_id", "uint8_t component_id", "mavlink_channel_t chan",
            "mavlink_message_t* msg"] + field_params(msg)),
        "encode_chan": signature("uint16_t", fn + "encode_chan", [
            "uint8_t system_id", "uint8_t component_id", "mavlink_channel_t chan",
            "mavlink_message_t* msg", "const %s* %s" % (struct, n)]),
        "encode_status": signature("uint16_t", fn + "encode_status", [
            "uint8_t system_id", "uint8_t component_id", "mavlink_status_t* status",
            "mavlink_message_t* msg", "const %s* %s" % (struct, n)]),
        "decode": signature("void", fn + "decode", [
            "const mavlink_message_t* msg", "%s* %s" % (struct, n)]),
        "send": signature("void", fn + "send", ["mavlink_channel_t chan"] + field_params(msg)),
        "send_struct": signature("void", fn + "send_struct", [
            "mavlink_channel_t chan", "const %s* %s" % (struct, n)]),
    }


def gen_messages_header(messages):
    out = [HEADER_NOTE % "messages.def", "#pragma once\n\n",
           '#include "lib/mavlink/mavlink_helpers.h"\n\n']
    for msg in messages:
        n, u = msg.lower, msg.name
        out.append("// %s (%d)\n" % (u, msg.id))
        out.append("#define MAVLINK_MSG_ID_%s %d\n" % (u, msg.id))
        out.append("#define MAVLINK_MSG_ID_%s_LEN %d\n" % (u, msg.max_len))
        out.append("#define MAVLINK_MSG_ID_%s_MIN_LEN %d\n" % (u, msg.min_len))
        out.append("#define MAVLINK_MSG_ID_%s_CRC %d\n\n" % (u, msg.crc_extra()))
        out.append("struct mavlink_%s_t {\n" % n)
        for f in msg.wire_fields():
            out.append("    %s;%s\n" % (f.c_decl(), "  // extension" if f.extension else ""))
        out.append("};\n\n")
        for head in functions(msg).values():
            out.append(head + ";\n")
        for f in msg.fields:
            getter = "mavlink_msg_%s_get_%s" % (n, f.name)
            if f.array_length:
                out.append(signature("inline uint16_t", getter, [
                    "const mavlink_message_t* msg", "%s* %s" % (f.type, f.name)]))
                out.append("\n{\n    return mavlink_get_array(msg, %d, %s, %d);\n}\n"
                           % (f.wire_offset, f.name, f.array_length))
            else:
                out.append(signature("inline " + f.type, getter, ["const mavlink_message_t* msg"]))
                out.append("\n{\n    return mavlink_get_field<%s>(msg, %d);\n}\n" % (f.type, f.wire_offset))
        out.append("\n")
    return "".join(out).rstrip("\n") + "\n"


def gen_messages_source(messages):
    out = [HEADER_NOTE % "messages.def",
           '#include "lib/mavlink/generated/mavlink_messages.h"\n\n']
    for msg in messages:
        n, u = msg.lower, msg.name
        out.append("// %s\n\nnamespace {\n\n" % u)
        out.append(signature("void", "put_%s" % n, ["uint8_t* buf", "const mavlink_%s_t* packet" % n]))
        out.append("\n{\n")
        for f in msg.wire_fields():
            out.append("    mavlink_put(buf, %d, packet->%s);\n" % (f.wire_offset, f.name))
        out.append("}\n\n")
        out.append(signature("mavlink_%s_t" % n, "make_%s" % n, field_params(msg)))
        out.append("\n{\n    mavlink_%s_t packet{};\n" % n)
        for f in msg.fields:
            if f.type == "char" and f.array_length:
                out.append("    mavlink_set_chars(packet.%s, %s);\n" % (f.name, f.name))
            elif f.array_length:
                out.append("    mavlink_set_array(packet.%s, %s);\n" % (f.name, f.name))
            else:
                out.append("    packet.%s = %s;\n" % (f.name, f.name))
        out.append("    return packet;\n}\n\n")
        out.append("}  // namespace\n\n")
        heads = functions(msg)
        make = "    const mavlink_%s_t packet = make_%s(\n        %s);\n" % (
            n, n, wrap((f.name for f in msg.fields), " " * 8))
        sizes = "MAVLINK_MSG_ID_%s_MIN_LEN, MAVLINK_MSG_ID_%s_LEN,\n        MAVLINK_MSG_ID_%s_CRC" % (u, u, u)
        out.append(heads["pack_chan"] + "\n{\n" + make)
        out.append("    return mavlink_msg_%s_encode_chan(system_id, component_id, chan, msg, &packet);\n}\n\n"
                   % n)
        out.append(heads["encode_chan"] + "\n{\n")
        out.append("    return mavlink_msg_%s_encode_status(system_id, component_id,\n"
                   "        mavlink_get_channel_status(chan), msg, %s);\n}\n\n" % (n, n))
        out.append(heads["encode_status"] + "\n{\n")
        out.append("    msg->msgid = MAVLINK_MSG_ID_%s;\n" % u)
        out.append("    put_%s(mavlink_payload(msg), %s);\n" % (n, n))
        out.append("    return mavlink_finalize_message_buffer(msg, system_id, component_id, status,\n")
        out.append("        %s);\n}\n\n" % sizes)
        out.append(heads["decode"] + "\n{\n")
        out.append("    uint8_t copy[MAVLINK_MSG_ID_%s_LEN];\n" % u)
        out.append("    const uint8_t* p = mavlink_payload_full_length(msg, copy, sizeof(copy));\n")
        for f in msg.wire_fields():
            out.append("    mavlink_get(p, %d, %s->%s);\n" % (f.wire_offset, n, f.name))
        out.append("}\n\n")
        out.append(heads["send"] + "\n{\n" + make)
        out.append("    mavlink_msg_%s_send_struct(chan, &packet);\n}\n\n" % n)
        out.append(heads["send_struct"] + "\n{\n")
        out.append("    uint8_t buf[MAVLINK_MSG_ID_%s_LEN];\n" % u)
        out.append("    put_%s(buf, %s);\n" % (n, n))
        out.append("    mavlink_finalize_message_chan_send(chan, MAVLINK_MSG_ID_%s, buf,\n" % u)
        out.append("        %s);\n}\n\n" % sizes)
    return "".join(out).rstrip("\n") + "\n"


def gen_entries(messages):
    out = [HEADER_NOTE % "messages.def",
           '#include "lib/mavlink/mavlink_helpers.h"\n\n',
           "namespace {\n\n",
           "// Sorted by message id for the binary search below.\n",
           "const mavlink_msg_entry_t entries[] = {\n",
           "    // msgid, crc_extra, min_len, max_len, flags, target_system_ofs, target_component_ofs\n"]
    for msg in messages:
        flags, sys_ofs, comp_ofs = [], 0, 0
        ts, tc = msg.field("target_system"), msg.field("target_component")
        if ts is not None:
            flags.append("MAV_MSG_ENTRY_FLAG_HAVE_TARGET_SYSTEM")
            sys_ofs = ts.wire_offset
        if tc is not None:
            flags.append("MAV_MSG_ENTRY_FLAG_HAVE_TARGET_COMPONENT")
            comp_ofs = tc.wire_offset
        out.append("    {%d, %d, %d, %d, %s, %d, %d},  // %s\n" % (
            msg.id, msg.crc_extra(), msg.min_len, msg.max_len, " | ".join(flags) or "0",
            sys_ofs, comp_ofs, msg.name))
    out.append("};\n\n}  // namespace\n\n")
    out.append("""const mavlink_msg_entry_t* mavlink_get_msg_entry(uint32_t msgid)
{
    size_t low = 0, high = sizeof(entries) / sizeof(entries[0]);
    while (low < high) {
        const size_t mid = (low + high) / 2;
        if (entries[mid].msgid == msgid) {
            return &entries[mid];
        }
        if (entries[mid].msgid < msgid) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    return nullptr;
}
""")
    return "".join(out)


def gen_info(messages):
    out = [HEADER_NOTE % "messages.def",
           '#include "lib/mavlink/mavlink_message_info.h"\n\n',
           "#include <stddef.h>\n#include <string.h>\n\n",
           '#include "lib/mavlink/generated/mavlink_messages.h"\n\n',
           "namespace {\n\n"]
    for msg in messages:
        n = msg.lower
        out.append("const mavlink_field_info_t %s_fields[] = {\n" % n)
        for f in msg.wire_fields():
            out.append('    {"%s", %s, %d, %d, offsetof(mavlink_%s_t, %s), %s},\n' % (
                f.name, TYPE_IDS[f.type], f.array_length, f.wire_offset, n, f.name,
                "true" if f.extension else "false"))
        out.append("};\n\n")
    out.append("// Sorted by message id.\nconst mavlink_message_info_t infos[] = {\n")
    for msg in messages:
        n = msg.lower
        out.append('    {%d, "%s", sizeof(%s_fields) / sizeof(%s_fields[0]), %s_fields, sizeof(mavlink_%s_t),\n'
                   % (msg.id, msg.name, n, n, n, n))
        out.append("     [](const mavlink_message_t* msg, void* s) { mavlink_msg_%s_decode(msg, "
                   "static_cast<mavlink_%s_t*>(s)); },\n" % (n, n))
        out.append("     [](uint8_t system_id, uint8_t component_id, mavlink_channel_t chan, "
                   "mavlink_message_t* msg, const void* s) {\n")
        out.append("         return mavlink_msg_%s_encode_chan(system_id, component_id, chan, msg,\n" % n)
        out.append("             static_cast<const mavlink_%s_t*>(s));\n     },\n" % n)
        out.append("     [](mavlink_channel_t chan, const void* s) { mavlink_msg_%s_send_struct(chan, "
                   "static_cast<const mavlink_%s_t*>(s)); }},\n" % (n, n))
    out.append("};\n\n}  // namespace\n\n")
    out.append("""const mavlink_message_info_t* mavlink_get_message_info_by_id(uint32_t msgid)
{
    for (const mavlink_message_info_t& info : infos) {
        if (info.msgid == msgid) {
            return &info;
        }
    }
    return nullptr;
}

const mavlink_message_info_t* mavlink_get_message_info_by_name(const char* name)
{
    for (const mavlink_message_info_t& info : infos) {
        if (strcmp(info.name, name) == 0) {
            return &info;
        }
    }
    return nullptr;
}

size_t mavlink_message_info_count()
{
    return sizeof(infos) / sizeof(infos[0]);
}

const mavlink_message_info_t* mavlink_get_message_info_by_index(size_t index)
{
    return index < mavlink_message_info_count() ? &infos[index] : nullptr;
}
""")
    return "".join(out)


def generate():
    messages = read_messages(os.path.join(LIB, "messages.def"))
    enums = read_enums(os.path.join(LIB, "enums.def"))
    return {
        "mavlink_enums.h": gen_enums(enums),
        "mavlink_messages.h": gen_messages_header(messages),
        "mavlink_messages.cpp": gen_messages_source(messages),
        "mavlink_msg_entries.cpp": gen_entries(messages),
        "mavlink_message_info.cpp": gen_info(messages),
    }


# --- comparison with the published definitions -------------------------------------------------

def read_xml_sets(directory):
    """Reads messages and enumerations from the message set files with plain pattern matching, so
    that a file with a stray unclosed tag still gives its fields."""
    messages, enums = {}, {}
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".xml"):
            continue
        with open(os.path.join(directory, name)) as f:
            text = re.sub(r"<!--.*?-->", "", f.read(), flags=re.S)
        for m in re.finditer(r'<message\s+id="(\d+)"\s+name="(\w+)"\s*>(.*?)</message>', text, re.S):
            fields, extension = [], False
            for tok in re.finditer(r"<extensions\s*/>|<field\b([^>]*)>", m.group(3)):
                if tok.group(0).startswith("<extensions"):
                    extension = True
                    continue
                attrs = dict(re.findall(r'(\w+)="([^"]*)"', tok.group(1)))
                fields.append((attrs["type"].replace("_mavlink_version", ""), attrs["name"], extension))
            messages[m.group(2)] = (int(m.group(1)), fields)
        for m in re.finditer(r'<enum\s+name="(\w+)"[^>]*>(.*?)</enum>', text, re.S):
            entries = enums.setdefault(m.group(1), {})
            for e in re.finditer(r"<entry\b([^>]*?)/?>", m.group(2)):
                attrs = dict(re.findall(r'(\w+)="([^"]*)"', e.group(1)))
                entries[attrs["name"]] = int(attrs["value"], 0)
    return messages, enums


def compare_xml(directory):
    xml_messages, xml_enums = read_xml_sets(directory)
    problems = []
    for msg in read_messages(os.path.join(LIB, "messages.def")):
        ref = xml_messages.get(msg.name)
        ours = [(f.type + ("[%d]" % f.array_length if f.array_length else ""), f.name, f.extension)
                for f in msg.fields]
        if ref is None:
            problems.append("%s: not in the published sets" % msg.name)
        elif ref[0] != msg.id or ref[1] != ours:
            problems.append("%s: differs from the published definition" % msg.name)
    for name, entries in read_enums(os.path.join(LIB, "enums.def")):
        ref = xml_enums.get(name)
        if ref is None:
            problems.append("enum %s: not in the published sets" % name)
            continue
        for entry, value in entries:
            if ref.get(entry) != value:
                problems.append("enum %s: %s = %d, published %s" % (name, entry, value, ref.get(entry)))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--check", action="store_true")
    parser.add_argument("--compare-xml", metavar="DIR")
    args = parser.parse_args()
    try:
        if args.compare_xml:
            problems = compare_xml(args.compare_xml)
            for p in problems:
                print(p)
            print("definitions %s the published sets" % ("differ from" if problems else "match"))
            return 1 if problems else 0
        files = generate()
    except DefError as e:
        print("mavlink_codegen: %s" % e, file=sys.stderr)
        return 1
    if args.check:
        stale = []
        for name, text in files.items():
            path = os.path.join(OUT, name)
            if not os.path.exists(path) or open(path).read() != text:
                stale.append(name)
        for name in stale:
            print("not current: lib/mavlink/generated/%s (run tools/mavlink_codegen.py)" % name)
        return 1 if stale else 0
    os.makedirs(OUT, exist_ok=True)
    for name, text in files.items():
        with open(os.path.join(OUT, name), "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
