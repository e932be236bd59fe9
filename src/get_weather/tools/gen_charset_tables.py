#!/usr/bin/python3
"""Writes ../charset_tables.cpp: the encoding labels and the upper halves of the single-byte
encodings of the WHATWG Encoding Standard. Run by hand when the tables need regenerating; the
build never runs it. Node's TextDecoder (full ICU) supplies the tables; where it falls short of
the standard (no iso-8859-16, windows-1252 decoded as latin1, the older koi8-u and
x-mac-cyrillic mappings) Python's codecs and the standard's documented values fill in."""
import codecs, json, subprocess, sys, os

LABELS = {
 "utf-8": ["unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"],
 "ibm866": ["866", "cp866", "csibm866", "ibm866"],
 "iso-8859-2": ["csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"],
 "iso-8859-3": ["csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"],
 "iso-8859-4": ["csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"],
 "iso-8859-5": ["csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5", "iso_8859-5:1988"],
 "iso-8859-6": ["arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"],
 "iso-8859-7": ["csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"],
 "iso-8859-8": ["csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988", "visual"],
 "iso-8859-8-i": ["csiso88598i", "iso-8859-8-i", "logical"],
 "iso-8859-10": ["csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"],
 "iso-8859-13": ["iso-8859-13", "iso8859-13", "iso885913"],
 "iso-8859-14": ["iso-8859-14", "iso8859-14", "iso885914"],
 "iso-8859-15": ["csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"],
 "iso-8859-16": ["iso-8859-16"],
 "koi8-r": ["cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"],
 "koi8-u": ["koi8-ru", "koi8-u"],
 "macintosh": ["csmacintosh", "mac", "macintosh", "x-mac-roman"],
 "windows-874": ["dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"],
 "windows-1250": ["cp1250", "windows-1250", "x-cp1250"],
 "windows-1251": ["cp1251", "windows-1251", "x-cp1251"],
 "windows-1252": ["ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"],
 "windows-1253": ["cp1253", "windows-1253", "x-cp1253"],
 "windows-1254": ["cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5", "windows-1254", "x-cp1254"],
 "windows-1255": ["cp1255", "windows-1255", "x-cp1255"],
 "windows-1256": ["cp1256", "windows-1256", "x-cp1256"],
 "windows-1257": ["cp1257", "windows-1257", "x-cp1257"],
 "windows-1258": ["cp1258", "windows-1258", "x-cp1258"],
 "x-mac-cyrillic": ["x-mac-cyrillic", "x-mac-ukrainian"],
 "gbk": ["chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"],
 "gb18030": ["gb18030"],
 "big5": ["big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"],
 "euc-jp": ["cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"],
 "iso-2022-jp": ["csiso2022jp", "iso-2022-jp"],
 "shift_jis": ["csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"],
 "euc-kr": ["cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"],
 "replacement": ["csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"],
 "utf-16be": ["unicodefffe", "utf-16be"],
 "utf-16le": ["csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"],
 "x-user-defined": ["x-user-defined"],
}
SINGLE_BYTE = ["ibm866", "iso-8859-2", "iso-8859-3", "iso-8859-4", "iso-8859-5", "iso-8859-6", "iso-8859-7",
               "iso-8859-8", "iso-8859-8-i", "iso-8859-10", "iso-8859-13", "iso-8859-14", "iso-8859-15",
               "iso-8859-16", "koi8-r", "koi8-u", "macintosh", "windows-874", "windows-1250", "windows-1251",
               "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257",
               "windows-1258", "x-mac-cyrillic"]
# Decoded by glibc iconv; gbk labels use the gb18030 decoder, as the standard says.
ICONV = {"gbk": "GB18030", "gb18030": "GB18030", "big5": "BIG5-HKSCS", "euc-jp": "EUC-JP",
         "iso-2022-jp": "ISO-2022-JP", "shift_jis": "CP932", "euc-kr": "CP949"}

NODE = r"""
const out = {}, labels = {};
for (const n of JSON.parse(process.argv[1])) {
  let d; try { d = new TextDecoder(n); } catch (e) { continue; }
  const row = [];
  for (let b = 0x80; b < 0x100; b++) { const s = d.decode(new Uint8Array([b])); row.push(s.length === 1 ? s.charCodeAt(0) : 0xFFFD); }
  out[n] = row;
}
for (const l of JSON.parse(process.argv[2])) { try { labels[l] = new TextDecoder(l).encoding; } catch (e) {} }
console.log(JSON.stringify({tables: out, labels}));
"""

def main():
    all_labels = [l for ls in LABELS.values() for l in ls]
    res = json.loads(subprocess.check_output(["node", "-e", NODE, json.dumps(SINGLE_BYTE), json.dumps(all_labels)]))
    for enc, ls in LABELS.items():
        for l in ls:
            got = res["labels"].get(l)
            if got is not None and got != enc:
                sys.exit(f"label {l}: node says {got}, table says {enc}")
    tables = res["tables"]
    def from_python(codec, holes_identity):
        row = []
        for b in range(0x80, 0x100):
            try:
                row.append(ord(bytes([b]).decode(codec)))
            except UnicodeDecodeError:
                row.append(b if holes_identity else 0xFFFD)
        return row
    tables["iso-8859-16"] = from_python("iso8859_16", False)
    tables["windows-1252"] = from_python("cp1252", True)
    tables["koi8-u"][0xAE - 0x80] = 0x045E
    tables["koi8-u"][0xBE - 0x80] = 0x040E
    tables["x-mac-cyrillic"][0xA2 - 0x80] = 0x0490
    tables["x-mac-cyrillic"][0xB6 - 0x80] = 0x0491
    tables["x-mac-cyrillic"][0xFF - 0x80] = 0x20AC

    o = ["// Generated by tools/gen_charset_tables.py; do not edit by hand.",
         '#include "get_weather/charset_tables.hpp"', "", "namespace get_weather::charset_data {", "",
         f"const char16_t kSingleByteHigh[{len(SINGLE_BYTE)}][128] = {{"]
    for name in SINGLE_BYTE:
        row = tables[name]
        o.append(f"    // {name}")
        o.append("    {" + ",".join(f"0x{v:04X}" for v in row) + "},")
    o += ["};", "", "const LabelEntry kLabels[] = {"]
    for enc, ls in LABELS.items():
        if enc in SINGLE_BYTE:
            kind, arg = "Kind::SingleByte", f"{SINGLE_BYTE.index(enc)}, nullptr"
        elif enc in ICONV:
            kind, arg = "Kind::Iconv", f'-1, "{ICONV[enc]}"'
        else:
            kind = {"utf-8": "Kind::Utf8", "utf-16le": "Kind::Utf16Le", "utf-16be": "Kind::Utf16Be",
                    "replacement": "Kind::Replacement", "x-user-defined": "Kind::XUserDefined"}[enc]
            arg = "-1, nullptr"
        for l in sorted(ls):
            o.append(f'    {{"{l}", {{"{enc}", {kind}, {arg}}}}},')
    o += ["};", "const std::size_t kLabelCount = sizeof kLabels / sizeof kLabels[0];", "",
          "}  // namespace get_weather::charset_data", ""]
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "charset_tables.cpp")
    open(path, "w").write("\n".join(o))

main()
