#!/usr/bin/env python3
"""Writes lib/dronecan/generated/ from the DSDL definitions of the types the firmware uses.

The types are listed in lib/dronecan/types.def (one full name per line, optionally followed
by a fixed data type signature for vendor types that keep the signature of their published
name). The definitions are read from the reference DSDL folders.

    python3 tools/dronecan_codegen.py            # write the generated files
    python3 tools/dronecan_codegen.py --check    # exit 1 when they are not current
    python3 tools/dronecan_codegen.py --signatures  # print every listed type's signature
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def default_dsdl():
    # The shared folder sits beside the main checkout; worktrees are one level further down.
    for up in (('..',), ('..', '..')):
        ref = os.path.join(ROOT, *up, 'shared', 'reference')
        if os.path.isdir(ref):
            return [os.path.join(ref, 'dsdl'), os.path.join(ref, 'dsdl-vendor')]
    return []


TYPES_DEF = os.path.join(ROOT, 'lib', 'dronecan', 'types.def')
OUT_DIR = os.path.join(ROOT, 'lib', 'dronecan', 'generated')

CPP_KEYWORDS = {'default', 'union', 'register', 'class', 'struct', 'new', 'delete', 'operator', 'private',
                'public', 'protected', 'template', 'this', 'int', 'float', 'double', 'bool', 'char', 'case',
                'switch', 'for', 'while', 'do', 'if', 'else', 'return', 'static', 'const', 'auto', 'signed',
                'unsigned', 'short', 'long', 'void', 'volatile', 'enum', 'namespace', 'using', 'typedef',
                'goto', 'break', 'continue', 'true', 'false', 'mode_t', 'errno'}


def crc64we(data, crc=None):
    mask = 0xFFFFFFFFFFFFFFFF
    crc = mask if crc is None else (crc & mask) ^ mask
    for b in data:
        crc ^= (b << 56) & mask
        for _ in range(8):
            crc = ((crc << 1) & mask) ^ 0x42F0E1EBA9EA3693 if crc & (1 << 63) else (crc << 1) & mask
    return crc ^ mask


def signature_extend(value, other):
    saved = value
    value = crc64we(other.to_bytes(8, 'little'), value)
    return crc64we(saved.to_bytes(8, 'little'), value)


class Primitive:
    def __init__(self, kind, bits, cast):
        self.kind, self.bits, self.cast = kind, bits, cast

    def normalized(self):
        return '%s %s' % (self.cast, 'bool' if self.kind == 'bool' else '%s%d' % (self.kind, self.bits))

    def min_bits(self):
        return self.bits

    def max_bits(self):
        return self.bits

    def ctype(self):
        if self.kind == 'bool':
            return 'bool'
        if self.kind == 'float':
            return 'double' if self.bits == 64 else 'float'
        width = next(w for w in (8, 16, 32, 64) if self.bits <= w)
        return '%sint%d_t' % ('u' if self.kind == 'uint' else '', width)


class Void:
    def __init__(self, bits):
        self.bits = bits

    def normalized(self):
        return 'void%d' % self.bits

    def min_bits(self):
        return self.bits

    def max_bits(self):
        return self.bits


class Array:
    def __init__(self, item, size, dynamic):
        self.item, self.size, self.dynamic = item, size, dynamic

    def normalized(self):
        return '%s[%s%d]' % (self.item.normalized(), '<=' if self.dynamic else '', self.size)

    def len_bits(self):
        return self.size.bit_length()

    def min_bits(self):
        return self.len_bits() if self.dynamic else self.item.min_bits() * self.size

    def max_bits(self):
        return (self.len_bits() if self.dynamic else 0) + self.item.max_bits() * self.size


class Field:
    def __init__(self, ftype, name):
        self.type, self.name = ftype, name

    def normalized(self):
        return self.type.normalized() + (' ' + self.name if self.name else '')

    @property
    def cname(self):
        return self.name + '_' if self.name in CPP_KEYWORDS else self.name


class Section:
    def __init__(self):
        self.fields, self.constants, self.union = [], [], False

    def data_fields(self):
        return [f for f in self.fields if not isinstance(f.type, Void)]

    def tag_bits(self):
        return (len(self.fields) - 1).bit_length()

    def min_bits(self):
        if self.union:
            return self.tag_bits() + min(f.type.min_bits() for f in self.fields)
        return sum(f.type.min_bits() for f in self.fields)

    def max_bits(self):
        if self.union:
            return self.tag_bits() + max(f.type.max_bits() for f in self.fields)
        return sum(f.type.max_bits() for f in self.fields)


class Compound:
    def __init__(self, full_name, type_id, sections, service):
        self.full_name, self.type_id, self.sections, self.service = full_name, type_id, sections, service
        self.fixed_signature = None

    def normalized(self):
        return self.full_name

    def dsdl_normalized(self):
        out = [self.full_name]
        for i, s in enumerate(self.sections):
            if i == 1:
                out.append('---')
            if s.union:
                out.append('@union')
            out.extend(f.normalized() for f in s.fields)
        return '\n'.join(out)

    def signature(self):
        if self.fixed_signature is not None:
            return self.fixed_signature
        sig = crc64we(self.dsdl_normalized().encode())
        for s in self.sections:
            for f in s.fields:
                t = f.type.item if isinstance(f.type, Array) else f.type
                if isinstance(t, Compound):
                    sig = signature_extend(sig, t.signature())
        return sig

    def min_bits(self):
        return self.sections[0].min_bits()

    def max_bits(self):
        return self.sections[0].max_bits()


class Loader:
    def __init__(self, roots):
        self.paths = {}
        for root in roots:
            for dirpath, _, files in os.walk(root):
                for fn in files:
                    if not fn.endswith('.uavcan'):
                        continue
                    ns = os.path.relpath(dirpath, root).replace(os.sep, '.')
                    parts = fn[:-len('.uavcan')].split('.')
                    type_id = int(parts[0]) if len(parts) == 2 else None
                    self.paths[ns + '.' + parts[-1]] = (os.path.join(dirpath, fn), type_id)
        self.types = {}

    def get(self, full_name):
        if full_name not in self.types:
            if full_name not in self.paths:
                raise SystemExit('unknown DSDL type ' + full_name)
            path, type_id = self.paths[full_name]
            self.types[full_name] = self.parse(full_name, path, type_id)
        return self.types[full_name]

    def parse_type(self, text, namespace):
        cast = 'saturated'
        tokens = text.split()
        if tokens[0] in ('saturated', 'truncated'):
            cast = tokens.pop(0)
        t = tokens[0]
        m = re.match(r'^([\w.]+)(?:\[(<=|<)?(\d+)\])?$', t)
        base, op, size = m.group(1), m.group(2), m.group(3)
        pm = re.match(r'^(uint|int|float)(\d+)$', base)
        if pm:
            item = Primitive(pm.group(1), int(pm.group(2)), cast)
        elif base == 'bool':
            item = Primitive('bool', 1, cast)
        elif re.match(r'^void\d+$', base):
            item = Void(int(base[4:]))
        else:
            item = self.get(base if '.' in base else namespace + '.' + base)
        if size is None:
            return item
        n = int(size) - (1 if op == '<' else 0)
        return Array(item, n, op is not None)

    def parse(self, full_name, path, type_id):
        namespace = full_name.rsplit('.', 1)[0]
        sections = [Section()]
        with open(path) as f:
            for raw in f:
                line = raw.split('#', 1)[0].strip()
                if not line or line.startswith('@assert') or line.startswith('@print'):
                    continue
                if line == '---':
                    sections.append(Section())
                elif line == '@union':
                    sections[-1].union = True
                elif '=' in re.sub(r'\[[^\]]*\]', '', line):
                    decl, value = [x.strip() for x in re.split(r'(?<![<\[])=', line, maxsplit=1)]
                    tokens = decl.split()
                    sections[-1].constants.append((self.parse_type(' '.join(tokens[:-1]), namespace), tokens[-1], value))
                else:
                    tokens = line.split()
                    if re.match(r'^void\d+$', tokens[-1]):
                        sections[-1].fields.append(Field(self.parse_type(tokens[-1], namespace), ''))
                    else:
                        sections[-1].fields.append(Field(self.parse_type(' '.join(tokens[:-1]), namespace), tokens[-1]))
        return Compound(full_name, type_id, sections, len(sections) == 2)


def cpp_name(full_name):
    return full_name.replace('.', '_')


def struct_name(t, section_index):
    base = cpp_name(t.full_name)
    if not t.service:
        return base
    return base + ('_Request' if section_index == 0 else '_Response')


def cpp_constant(ctype, name, value):
    v = value.strip()
    if re.match(r"^'.'$", v):
        v = str(ord(v[1]))
    if ctype in ('float', 'double'):
        num = float(v)
        return 'static constexpr %s %s = %r%s;' % (ctype, name, num, 'f' if ctype == 'float' else '')
    if ctype == 'bool':
        return 'static constexpr bool %s = %s;' % (name, 'true' if v in ('1', 'true') else 'false')
    return 'static constexpr %s %s = %s;' % (ctype, name, v)


class Emitter:
    def __init__(self):
        self.structs = []  # (name, Compound, section_index)
        self.seen = set()

    def add(self, t):
        for si, s in enumerate(t.sections):
            for f in s.fields:
                it = f.type.item if isinstance(f.type, Array) else f.type
                if isinstance(it, Compound) and it.full_name not in self.seen:
                    self.add(it)
        if t.full_name in self.seen:
            return
        self.seen.add(t.full_name)
        for si in range(len(t.sections)):
            self.structs.append((struct_name(t, si), t, si))

    def member(self, f):
        t = f.type
        if isinstance(t, Array):
            ctype = self.value_ctype(t.item)
            if t.dynamic:
                lt = 'uint8_t' if t.size < 256 else 'uint16_t'
                return '    struct {\n        %s len;\n        %s data[%d];\n    } %s;' % (lt, ctype, t.size, f.cname)
            return '    %s %s[%d];' % (ctype, f.cname, t.size)
        return '    %s %s;' % (self.value_ctype(t), f.cname)

    def value_ctype(self, t):
        return struct_name(t, 0) if isinstance(t, Compound) else t.ctype()

    def header(self, types):
        out = ['// Written by tools/dronecan_codegen.py from lib/dronecan/types.def; do not edit.',
               '#pragma once', '', '#include <stdint.h>', '', '#include "lib/dronecan/transport.h"', '',
               'namespace dsdl {', '']
        for name, t, si in self.structs:
            s = t.sections[si]
            out.append('struct %s {' % name)
            if t.type_id is not None:
                out.append('    static constexpr uint16_t ID = %d;' % t.type_id)
            out.append('    static constexpr uint64_t SIGNATURE = 0x%016XULL;' % t.signature())
            out.append('    static constexpr uint16_t MAX_SIZE = %d;' % ((s.max_bits() + 7) // 8))
            for ctype_t, cname, value in s.constants:
                out.append('    ' + cpp_constant(ctype_t.ctype(), cname, value))
            if s.union:
                out.append('    uint8_t union_tag;')
            for f in s.data_fields():
                out.append(self.member(f))
            out.append('};')
            out.append('uint32_t encode(const %s &msg, uint8_t *buffer, bool tao = true);' % name)
            out.append('// True when the payload does not decode to this type.')
            out.append('bool decode(const CanardRxTransfer *transfer, %s &msg);' % name)
            out.append('')
        out.append('} // namespace dsdl')
        out.append('')
        out.append('// Every generated structure, for code that handles them all alike.')
        out.append('#define DSDL_FOR_EACH_TYPE(X) \\')
        out += ['    X(%s) \\' % name for name, _, _ in self.structs]
        out.append('    /* end */')
        out.append('')
        return '\n'.join(out)

    # Encoding of one value; tao tells whether it is the last thing of the top-level stream.
    def enc_value(self, t, expr, tao_expr, indent):
        p = ' ' * indent
        if isinstance(t, Void):
            return [p + 'encode_scalar(buffer, bit, %d, 0);' % t.bits, p + 'bit += %d;' % t.bits]
        if isinstance(t, Compound):
            return [p + 'encode_into(%s, buffer, bit, %s);' % (expr, tao_expr)]
        if isinstance(t, Primitive):
            return [p + 'encode_scalar(buffer, bit, %d, %s);' % (t.bits, self.prim_bits(t, expr)),
                    p + 'bit += %d;' % t.bits]
        lines = []
        item = t.item
        if t.dynamic:
            tao_ok = item.min_bits() >= 8
            count = expr + '.len'
            data = expr + '.data'
            lines.append(p + 'const uint32_t len_%d = %s;' % (indent, count))
            lines.append(p + 'const uint32_t n_%d = len_%d > %d ? %d : len_%d;' % (indent, indent, t.size, t.size, indent))
            if tao_ok:
                lines.append(p + 'if (!(%s)) {' % tao_expr)
                lines.append(p + '    encode_scalar(buffer, bit, %d, n_%d);' % (t.len_bits(), indent))
                lines.append(p + '    bit += %d;' % t.len_bits())
                lines.append(p + '}')
            else:
                lines.append(p + 'encode_scalar(buffer, bit, %d, n_%d);' % (t.len_bits(), indent))
                lines.append(p + 'bit += %d;' % t.len_bits())
            n = 'n_%d' % indent
        else:
            data = expr
            n = str(t.size)
        iv = 'i_%d' % indent
        lines.append(p + 'for (uint32_t %s = 0; %s < %s; %s++) {' % (iv, iv, n, iv))
        item_tao = '(%s) && %s + 1 == %s' % (tao_expr, iv, n) if isinstance(item, (Compound, Array)) else 'false'
        if t.dynamic and isinstance(item, Compound) and item.min_bits() >= 8:
            item_tao = 'false'
        lines += self.enc_value(item, '%s[%s]' % (data, iv), item_tao, indent + 4)
        lines.append(p + '}')
        return [p + '{'] + ['    ' + l for l in lines] + [p + '}']

    def prim_bits(self, t, expr):
        if t.kind == 'bool':
            return '%s ? 1u : 0u' % expr
        if t.kind == 'float':
            if t.bits == 16:
                return 'float16_from_float(%s, %s)' % (expr, 'true' if t.cast == 'saturated' else 'false')
            if t.bits == 32:
                return 'float_bits(%s)' % expr
            return 'double_bits(%s)' % expr
        native = int(t.ctype().replace('uint', '').replace('int', '').replace('_t', ''))
        if t.kind == 'uint':
            if t.cast == 'saturated' and t.bits < native:
                return 'saturate_unsigned(%s, %d)' % (expr, t.bits)
            return 'uint64_t(%s)' % expr
        if t.cast == 'saturated' and t.bits < native:
            return 'uint64_t(saturate_signed(%s, %d))' % (expr, t.bits)
        return 'uint64_t(int64_t(%s))' % expr

    def dec_value(self, t, expr, tao_expr, indent):
        p = ' ' * indent
        if isinstance(t, Void):
            return [p + 'bit += %d;' % t.bits]
        if isinstance(t, Compound):
            return [p + 'if (!decode_from(transfer, bit, %s, %s)) {' % (expr, tao_expr), p + '    return false;', p + '}']
        if isinstance(t, Primitive):
            signed = 'true' if t.kind == 'int' else 'false'
            lines = [p + '{', p + '    uint64_t v;',
                     p + '    if (!decode_scalar(transfer, bit, %d, %s, v)) {' % (t.bits, signed),
                     p + '        return false;', p + '    }', p + '    bit += %d;' % t.bits]
            if t.kind == 'bool':
                lines.append(p + '    %s = v != 0;' % expr)
            elif t.kind == 'float':
                conv = {16: 'float_from_float16(uint16_t(v))', 32: 'float_from_bits(uint32_t(v))',
                        64: 'double_from_bits(v)'}[t.bits]
                lines.append(p + '    %s = %s;' % (expr, conv))
            else:
                lines.append(p + '    %s = %s(v);' % (expr, t.ctype()))
            lines.append(p + '}')
            return lines
        lines = []
        item = t.item
        iv = 'i_%d' % indent
        if t.dynamic:
            tao_ok = item.min_bits() >= 8
            lt = 'uint8_t' if t.size < 256 else 'uint16_t'
            if tao_ok:
                lines.append(p + 'if (%s) {' % tao_expr)
                lines.append(p + '    %s.len = 0;' % expr)
                # Padding to the byte is shorter than an item, so what is left holds whole items.
                lines.append(p + '    while (bit + %d <= uint32_t(transfer->payload_len) * 8u) {' % item.min_bits())
                lines.append(p + '        if (%s.len >= %d) {' % (expr, t.size))
                lines.append(p + '            return false;')
                lines.append(p + '        }')
                lines += self.dec_value(item, '%s.data[%s.len]' % (expr, expr), 'false', indent + 8)
                lines.append(p + '        %s.len++;' % expr)
                lines.append(p + '    }')
                lines.append(p + '} else {')
                inner = indent + 4
            else:
                inner = indent
            q = ' ' * inner
            lines += [q + '{', q + '    uint64_t v;',
                      q + '    if (!decode_scalar(transfer, bit, %d, false, v) || v > %d) {' % (t.len_bits(), t.size),
                      q + '        return false;', q + '    }', q + '    bit += %d;' % t.len_bits(),
                      q + '    %s.len = %s(v);' % (expr, lt), q + '}']
            n = '%s.len' % expr
            item_tao = '(%s) && %s + 1 == %s' % (tao_expr, iv, n) if isinstance(item, (Compound, Array)) and not tao_ok else 'false'
            lines.append(q + 'for (uint32_t %s = 0; %s < %s; %s++) {' % (iv, iv, n, iv))
            lines += self.dec_value(item, '%s.data[%s]' % (expr, iv), item_tao, inner + 4)
            lines.append(q + '}')
            if tao_ok:
                lines.append(p + '}')
            return lines
        n = str(t.size)
        item_tao = '(%s) && %s + 1 == %s' % (tao_expr, iv, n) if isinstance(item, (Compound, Array)) else 'false'
        lines.append(p + 'for (uint32_t %s = 0; %s < %s; %s++) {' % (iv, iv, n, iv))
        lines += self.dec_value(item, '%s[%s]' % (expr, iv), item_tao, indent + 4)
        lines.append(p + '}')
        return lines

    def section_code(self, s, encode):
        body = []
        fields = s.fields
        if s.union:
            data = s.data_fields()
            if encode:
                body.append('    encode_scalar(buffer, bit, %d, msg.union_tag);' % s.tag_bits())
                body.append('    bit += %d;' % s.tag_bits())
            else:
                body += ['    {', '        uint64_t v;',
                         '        if (!decode_scalar(transfer, bit, %d, false, v) || v >= %d) {' % (s.tag_bits(), len(data)),
                         '            return false;', '        }', '        bit += %d;' % s.tag_bits(),
                         '        msg.union_tag = uint8_t(v);', '    }']
            body.append('    switch (msg.union_tag) {')
            for i, f in enumerate(data):
                body.append('    case %d: {' % i)
                fn = self.enc_value if encode else self.dec_value
                body += fn(f.type, 'msg.' + f.cname, 'tao', 8)
                body.append('        break;')
                body.append('    }')
            body.append('    default:')
            body.append('        break;' if encode else '        return false;')
            body.append('    }')
            return body
        for i, f in enumerate(fields):
            last = i == len(fields) - 1
            tao = 'tao' if last else 'false'
            expr = 'msg.' + f.cname
            fn = self.enc_value if encode else self.dec_value
            body += fn(f.type, expr, tao, 4)
        return body

    def source(self):
        out = ['// Written by tools/dronecan_codegen.py from lib/dronecan/types.def; do not edit.',
               '#include "lib/dronecan/generated/dsdl_types.h"', '', '#include <string.h>', '',
               '#include "lib/dronecan/bit_codec.h"', '', 'namespace dsdl {', '', 'namespace {', '']
        for name, t, si in self.structs:
            out.append('void encode_into(const %s &msg, uint8_t *buffer, uint32_t &bit, bool tao);' % name)
            out.append('bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, %s &msg, bool tao);' % name)
        out.append('')
        for name, t, si in self.structs:
            s = t.sections[si]
            used = s.fields != []
            out.append('void encode_into(const %s &msg, uint8_t *buffer, uint32_t &bit, bool tao)' % name)
            out.append('{')
            if not used:
                out += ['    (void)msg;', '    (void)buffer;', '    (void)bit;']
            out.append('    (void)tao;')
            out += self.section_code(s, True)
            out.append('}')
            out.append('')
            out.append('bool decode_from(const CanardRxTransfer *transfer, uint32_t &bit, %s &msg, bool tao)' % name)
            out.append('{')
            if not used:
                out += ['    (void)transfer;', '    (void)bit;', '    (void)msg;']
            out.append('    (void)tao;')
            out += self.section_code(s, False)
            out.append('    return true;')
            out.append('}')
            out.append('')
        out.append('} // namespace')
        out.append('')
        for name, t, si in self.structs:
            s = t.sections[si]
            out.append('uint32_t encode(const %s &msg, uint8_t *buffer, bool tao)' % name)
            out.append('{')
            out.append('    memset(buffer, 0, %s::MAX_SIZE);' % name)
            out.append('    uint32_t bit = 0;')
            out.append('    encode_into(msg, buffer, bit, tao);')
            out.append('    return (bit + 7) / 8;')
            out.append('}')
            out.append('')
            out.append('bool decode(const CanardRxTransfer *transfer, %s &msg)' % name)
            out.append('{')
            out.append('    memset(&msg, 0, sizeof(msg));')
            out.append('    uint32_t bit = 0;')
            out.append('    if (!decode_from(transfer, bit, msg, true)) {')
            out.append('        return true;')
            out.append('    }')
            out.append('    return (bit + 7) / 8 != transfer->payload_len;')
            out.append('}')
            out.append('')
        out.append('} // namespace dsdl')
        out.append('')
        return '\n'.join(out)


def read_types_def():
    entries = []
    with open(TYPES_DEF) as f:
        for raw in f:
            line = raw.split('#', 1)[0].strip()
            if line:
                parts = line.split()
                entries.append((parts[0], int(parts[1], 16) if len(parts) > 1 else None))
    return entries


def build(roots):
    loader = Loader(roots)
    emitter = Emitter()
    for name, fixed in read_types_def():
        t = loader.get(name)
        if fixed is not None:
            t.fixed_signature = fixed
    for name, _ in read_types_def():
        emitter.add(loader.get(name))
    return loader, {'dsdl_types.h': emitter.header(None), 'dsdl_types.cpp': emitter.source()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--check', action='store_true')
    ap.add_argument('--signatures', action='store_true')
    ap.add_argument('--dsdl', action='append')
    args = ap.parse_args()
    loader, files = build(args.dsdl or default_dsdl())
    if args.signatures:
        for name, _ in read_types_def():
            t = loader.get(name)
            print('%-60s %5s 0x%016X' % (name, t.type_id, t.signature()))
        return 0
    stale = []
    for fn, text in files.items():
        path = os.path.join(OUT_DIR, fn)
        current = open(path).read() if os.path.exists(path) else None
        if current != text:
            stale.append(fn)
            if not args.check:
                os.makedirs(OUT_DIR, exist_ok=True)
                with open(path, 'w') as f:
                    f.write(text)
    if args.check and stale:
        print('stale: ' + ', '.join(stale) + ' (run tools/dronecan_codegen.py)')
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
