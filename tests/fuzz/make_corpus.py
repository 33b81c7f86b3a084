#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (tests/fuzz/corpus/<target>/).

Run once by hand when a seed is added; the files are committed. Each seed is small and shows one
shape of input the target should start from; the fuzzer finds the rest.
"""

import io
import json
import os
import struct
import warnings
import zipfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- item_json ---------------------------------------------------------------------------------

FULL_ITEM = {
    "id": "skin", "task_id": "t-17", "version": 3, "res_ver": 2, "size": 1024,
    "md5": "9e107d9d372bb6826bd81d3542a419d6", "downloadUrl": "https://cdn.example/skin.zip",
    "compOrigFileDownUrl": "https://cdn.example/skin.comp", "compressSize": "512", "autoDownload": 1,
    "close": 0, "forbidMobileNetAutoDownload": 1, "app_min_ver": "1.2.0", "app_max_ver": "2.10.3",
    "relativeLocalPath": "/data/tovi/skin_3", "sourceRelativeLocalPath": "/data/tovi/skin_3.zip",
    "innerMd5": {"a.txt": "0cc175b9c0f1b6a831c399e269772661", "dir/b.png": "92eb5ffee6ae2fec3ad71c777531578f"},
    "fileExtra": "{\"k\":1}", "isEncrypted": 1, "secretKey": "0123456789abcdef",
    "secretMd5": "e4d909c290d0fb1ca068ffaddf22cbd0", "sub_files": ["part1", "part2"], "forceUpdate": 1,
    "noNeedUnZip": 0, "downloadOrder": 5, "timestamp": "1700000000", "cdnId": "cdn-1",
    "isUnzippedBuiltInSource": "0", "isPresetResource": "1",
}


def item_json():
    write("item_json", "full", json.dumps(FULL_ITEM))
    write("item_json", "empty_object", "{}")
    write("item_json", "wrong_types",
          '{"id":7,"version":"3","size":3.0,"close":true,"md5":null,"res_ver":[1],"autoDownload":{}}')
    write("item_json", "wide_integers",
          '{"id":"w","version":4294967297,"res_ver":-1,"size":2147483648,"close":18446744073709551615,'
          '"autoDownload":-9223372036854775808,"downloadOrder":1e300}')
    write("item_json", "download_order_float", '{"id":"f","downloadOrder":-7.9,"timestamp":"1"}')
    write("item_json", "download_order_string", '{"id":"s","noNeedUnZip":1,"downloadOrder":"7","cdnId":"c"}')
    write("item_json", "sub_files_type_error", '{"id":"t","innerMd5":{"a":"b"},"sub_files":["x",1],"forceUpdate":1}')
    write("item_json", "inner_md5_type_error", '{"id":"t","innerMd5":["a"],"fileExtra":"e"}')
    write("item_json", "escapes",
          '{"id":"\\u0000nul\\ud83d\\ude00","md5":"\\"q\\"\\\\","downloadUrl":"\\u00e9\\t\\n","innerMd5":{"":""}}')
    write("item_json", "top_level_array", '[{"id":"a"}]')
    write("item_json", "truncated", '{"id":"a","version":')
    write("item_json", "trailing_text", '{"id":"a"} {"id":"b"}')


# ---- dalva_answer ------------------------------------------------------------------------------

FULL_DATA, ONE_ITEM, SCENE = b"\x00", b"\x01", b"\x02"


def dalva_answer():
    all_json = {
        "entries": [
            {"key": "skin", "value": {"id": "skin", "version": 3, "md5": "9e107d9d372bb6826bd81d3542a419d6",
                                      "downloadUrl": "https://cdn.example/skin.zip"}},
            {"key": "font", "value": "{\"id\":\"font\",\"version\":1}"},
        ],
        "biz": "spring-campaign",
    }
    write("dalva_answer", "full_data", FULL_DATA + json.dumps(all_json).encode())
    write("dalva_answer", "full_data_odd_entries", FULL_DATA +
          b'{"entries":[{"key":"","value":{}},{"key":"a","value":"1","extra":true},{"key":"a","value":{"x":[1,2]}}],'
          b'"biz":null}')
    write("dalva_answer", "full_data_unreadable", FULL_DATA + b'{"entries":{"key":"a","value":{}}}')
    write("dalva_answer", "full_data_bom", FULL_DATA + b'\xef\xbb\xbf {"entries":[]}')
    write("dalva_answer", "item_object", ONE_ITEM +
          b'{"id": "skin", "version": 4, "md5": "e4d909c290d0fb1ca068ffaddf22cbd0", "downloadUrl": "x"}')
    write("dalva_answer", "item_string", ONE_ITEM + b'"{\\"id\\":\\"font\\",\\"version\\":1}"')
    write("dalva_answer", "item_number", ONE_ITEM + b"42")
    write("dalva_answer", "item_nul", ONE_ITEM + b'{"id":"a"}\x00')
    write("dalva_answer", "scene", SCENE +
          b'{"entries":[{"key":"banner","value":{"id":"banner","version":2}},'
          b'{"key":"skin","value":{"id":"skin","version":3}}],"biz":5}')
    write("dalva_answer", "scene_too_deep", SCENE + b'{"entries":[{"key":"d","value":' +
          b'{"a":' * 130 + b"1" + b"}" * 130 + b"}]}")


# ---- ostra_files -------------------------------------------------------------------------------

SINGLE, MULTI, AGREE = 0, 1, 2
WRITE_NEW, WRITE_OVERWRITE, WRITE_INT, WRITE_REMOVE = 0, 4, 8, 12
VALUE_1000, VALUE_4100, VALUE_9000 = 16, 32, 48
HOLDER = b"\xff\xff\xff\x07"


def varint(value):
    value &= (1 << 64) - 1
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def record(key, value):
    return varint(len(key)) + key + varint(len(value)) + value


def string_value(text):
    return varint(len(text)) + text


def meta(payload, version=4, sequence=1, last_size=4, last_crc=None, flags=0, crc=None, actual=None):
    if last_crc is None:
        last_crc = zlib.crc32(HOLDER)
    return struct.pack("<III16sIII64sQ", zlib.crc32(payload) if crc is None else crc, version, sequence,
                       b"\0" * 16, len(payload) if actual is None else actual, last_size, last_crc, b"\0" * 64, flags)


def store(flags, meta_bytes, data_bytes):
    return bytes([flags]) + struct.pack("<H", len(meta_bytes)) + meta_bytes + data_bytes


def data_file(payload, header=None):
    return struct.pack("<I", len(payload) if header is None else header) + payload


def ostra_files():
    p1 = HOLDER + record(b"a", string_value(b"b"))
    p2 = p1 + record(b"c", string_value(b"d"))
    write("ostra_files", "two_strings_single", store(SINGLE | WRITE_NEW, meta(p2), data_file(p2)))
    write("ostra_files", "two_strings_multi_overwrite", store(MULTI | WRITE_OVERWRITE, meta(p2), data_file(p2)))
    typed = HOLDER + record(b"n", varint(-1)) + record(b"t", b"\x01") + record(b"d", struct.pack("<d", 2.5)) + \
        record(b"n", varint(7)) + record(b"a", b"")
    write("ostra_files", "typed_values_int_write", store(MULTI | WRITE_INT, meta(typed), data_file(typed)))
    write("ostra_files", "fresh_files", store(SINGLE | WRITE_NEW, b"", b""))
    write("ostra_files", "specious_version", store(MULTI | WRITE_REMOVE, meta(p1, version=7, flags=1), data_file(p1)))
    due = struct.pack("<I", 0)
    expiring = HOLDER + record(b"k", varint(1) + b"v" + due) + \
        record(b"old", varint(1) + b"x" + struct.pack("<I", 1))
    write("ostra_files", "key_expiry", store(SINGLE | WRITE_NEW, meta(expiring, flags=1), data_file(expiring)))
    write("ostra_files", "wrong_crc_last_pair",
          store(MULTI | WRITE_NEW, meta(p2, crc=zlib.crc32(p2) ^ 0x5A5A5A5A, last_size=len(p1), last_crc=zlib.crc32(p1)),
                data_file(p2)))
    write("ostra_files", "header_behind_meta",
          store(SINGLE | WRITE_OVERWRITE, meta(p1, actual=len(p2)), data_file(p2, header=len(p1))))
    write("ostra_files", "version_2_header_size", store(SINGLE | WRITE_NEW, meta(p1, version=2), data_file(p1)))
    bad = HOLDER + record(b"a", string_value(b"b")) + b"\x05ab"
    write("ostra_files", "truncated_record_agreeing", store(MULTI | AGREE | WRITE_NEW, b"", data_file(bad)))
    overlong = HOLDER + b"\xff" * 11 + b"\x01"
    write("ostra_files", "overlong_varint_agreeing", store(SINGLE | AGREE | WRITE_REMOVE, meta(b""), data_file(overlong)))
    write("ostra_files", "long_value_grows_file", store(MULTI | WRITE_NEW | VALUE_4100, meta(p2), data_file(p2)))
    write("ostra_files", "longer_value_overwrite",
          store(SINGLE | WRITE_OVERWRITE | VALUE_9000, meta(typed), data_file(typed)))
    write("ostra_files", "data_past_one_page",
          store(MULTI | WRITE_NEW, meta(p1), data_file(p1) + b"\0" * (4096 - 4 - len(p1)) + b"\x01"))


# ---- zip_extract -------------------------------------------------------------------------------

PLAIN, ALLOW_EXISTING, PLANT, TWICE, BUILT = 0, 1, 2, 4, 8
DEFLATE = 0x80


def entries(*items):
    """The entry list that the target builds an archive from."""
    out = bytearray()
    for name, content, deflate in items:
        out += bytes([len(name)]) + name + bytes([len(content) | (DEFLATE if deflate else 0)]) + content
    return bytes(out)


def archive(entries, method=zipfile.ZIP_DEFLATED):
    warnings.simplefilter("ignore", UserWarning)  # duplicate names are meant
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as zip_file:
        for name, content in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            zip_file.writestr(info, content)
    return buffer.getvalue()


def with_flag_bits(data, bits):
    """Sets general-purpose flag bits in every local and central header."""
    data = bytearray(data)
    for signature, offset in ((b"PK\x03\x04", 6), (b"PK\x01\x02", 8)):
        at = data.find(signature)
        while at != -1:
            flag = struct.unpack_from("<H", data, at + offset)[0] | bits
            struct.pack_into("<H", data, at + offset, flag)
            at = data.find(signature, at + 4)
    return bytes(data)


def zip_extract():
    write("zip_extract", "folder_and_file", bytes([ALLOW_EXISTING | TWICE]) + archive([("a/", b""), ("a/b.txt", b"hello\n" * 20)]))
    write("zip_extract", "stored", bytes([PLAIN]) + archive([("x.bin", bytes(range(256)))], zipfile.ZIP_STORED))
    write("zip_extract", "macosx_clutter", bytes([ALLOW_EXISTING]) +
          archive([("__MACOSX/._a", b"x"), ("a", b"a"), ("b/__MACOSX/c", b"c")]))
    write("zip_extract", "escaping_names", bytes([ALLOW_EXISTING]) +
          archive([("../x.txt", b"1"), ("/abs.txt", b"2"), ("a\\..\\b.txt", b"3"), ("a/./../c", b"4"),
                   ("./d//e", b"5"), ("..", b"6"), ("...", b"7")]))
    write("zip_extract", "empty_archive", bytes([PLAIN]) + b"PK\x05\x06" + b"\0" * 18)
    write("zip_extract", "long_name", bytes([ALLOW_EXISTING]) + archive([("n" * 300 + "/f", b"long")]))
    write("zip_extract", "encrypted_flag", bytes([ALLOW_EXISTING]) + with_flag_bits(archive([("s.txt", b"secret")]), 1))
    write("zip_extract", "bzip2_method", bytes([ALLOW_EXISTING]) + archive([("z.txt", b"z" * 100)], zipfile.ZIP_BZIP2))
    write("zip_extract", "existing_not_allowed", bytes([PLANT]) + archive([("keep.txt", b"new"), ("later.txt", b"l")]))
    write("zip_extract", "through_planted_links", bytes([PLANT | ALLOW_EXISTING | TWICE]) +
          archive([("escape/x.txt", b"out"), ("escape.txt", b"out"), ("escape/", b""), ("keep.txt", b"new")]))
    write("zip_extract", "duplicate_and_file_as_folder", bytes([ALLOW_EXISTING]) +
          archive([("d.txt", b"1"), ("d.txt", b"2"), ("f", b"file"), ("f/g", b"under a file")]))
    whole = archive([("t.txt", b"t" * 5000)])
    write("zip_extract", "truncated", bytes([ALLOW_EXISTING]) + whole[: len(whole) // 2] + whole[-22:])
    write("zip_extract", "built_entries", bytes([BUILT | ALLOW_EXISTING | TWICE]) +
          entries((b"a/", b"", False), (b"a/b.txt", b"hello", True), (b"c\\d.txt", b"backslash", False),
                  (b"../up.txt", b"up", True), (b"/abs/e", b"abs", False), (b"a/b.txt", b"second", True)))
    write("zip_extract", "built_into_planted_links", bytes([BUILT | PLANT | ALLOW_EXISTING]) +
          entries((b"escape/in.txt", b"x", False), (b"escape.txt", b"y", True), (b"./keep.txt", b"z", False)))
    write("zip_extract", "not_a_zip", bytes([ALLOW_EXISTING]) + b"this is not an archive")


if __name__ == "__main__":
    item_json()
    dalva_answer()
    ostra_files()
    zip_extract()
