#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora under fuzz/corpus/<target>/ from the conversations
the tests use and the example settings. Run from the project root."""
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")


def counting(n, first=1):
    return bytes((first + i) & 0xFF for i in range(n))


def analog(df, count_byte=None):
    """0x42 INFO: 18 values; the polling driver's layout has a count byte
    after the twelfth."""
    out = bytearray(b"\x11" if df else b"")
    for k in range(18):
        if k == 12 and count_byte is not None:
            out.append(count_byte)
        out += struct.pack(">h", 100 * k - 500)
    return bytes(out)


STATUS, ALARMS, PARAMS = counting(10, 0x80), counting(36, 0x40), counting(33, 0xA0)


def lchksum(lenid):
    s = (lenid & 0xF) + ((lenid >> 4) & 0xF) + ((lenid >> 8) & 0xF)
    return (-s) & 0xF


def encode(cid2, info=b"", adr=0x01, cid1=0x60, ver=0x20, lower=False):
    lenid = 2 * len(info)
    text = "%02X%02X%02X%02X%04X" % (ver, adr, cid1, cid2, (lchksum(lenid) << 12) | lenid)
    text += info.hex().upper()
    if lower:
        text = text.lower()
    text += "%04X" % ((-sum(text.encode())) & 0xFFFF)
    return b"~" + text.encode() + b"\r"


def listener_conversation(df=False):
    """(cid2/rtn, info) of a master polling the unit: status, alarms,
    parameters, then the analog answer that closes the round."""
    return [(0x43, b""), (0, STATUS), (0x44, b""), (0, ALARMS), (0x47, b""), (0, PARAMS),
            (0x42, b""), (0, analog(df))]


def driver_answers(df=False):
    return [(0, analog(df, 6)), (0, STATUS), (0, ALARMS), (0, PARAMS)]


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def decoder_seeds():
    conv = b"".join(encode(c, i) for c, i in listener_conversation())
    write("frame_decoder", "conversation", b"\x01\x00" + conv)
    write("frame_decoder", "conversation_any_adr", b"\x00\x01" + conv)
    write("frame_decoder", "noise_between_frames",
          b"\x01\x02" + b"\x00\xff junk" + encode(0x43) + b"\r\r~~" + encode(0, STATUS) + b"~20")
    good = encode(0, ALARMS)
    flipped = bytearray(good)
    flipped[20] ^= 0x04
    write("frame_decoder", "damaged", b"\x01\x03" + bytes(flipped) + good[:30] + good +
          good[:-1] + encode(0x42))
    write("frame_decoder", "lower_case_and_other_adr",
          b"\x01\x04" + encode(0, PARAMS, lower=True) + encode(0, PARAMS, adr=0x02))
    write("frame_decoder", "lenid_nibble_sum_16", b"\x01\x05" + encode(0, counting(38)))
    write("frame_decoder", "longest", b"\x00\x07" + encode(0, counting(2047)))


def frame_op(cid2, info, cid1=0x60, cut=0):
    if len(info) < 256:
        return bytes([0, cid1, cid2, len(info), cut]) + info
    return bytes([0x80, cid1, cid2, len(info) >> 8, len(info) & 0xFF, cut]) + info


REFRESH, ERROR = b"\x04", b"\x05"


def control_op(code_index, text, out_len=4):
    return bytes([6, code_index, len(text)]) + text + bytes([out_len & 0xFF])


def device_seeds():
    for df in (False, True):
        setup = 2 if df else 0
        ops = b"".join(frame_op(c, i) for c, i in listener_conversation(df))
        write("device_frames", "listener_round_df%d" % df, bytes([setup]) + ops * 2)
        drv = REFRESH + b"".join(frame_op(c, i) for c, i in driver_answers(df))
        write("device_frames", "driver_round_df%d" % df, bytes([setup | 1]) + drv * 2)
    conv = listener_conversation()
    ops = b"".join(frame_op(c, i) for c, i in conv[:5]) + ERROR + \
        b"".join(frame_op(c, i) for c, i in conv[4:]) + REFRESH + \
        b"".join(frame_op(c, i, cut=1) for c, i in conv)
    write("device_frames", "listener_error_refresh_short", b"\x00" + ops)
    req = b'{"signal_id":"6016A2101001","SetValue":"5"}'
    drv = REFRESH + frame_op(0, analog(False, 6)) + control_op(2, req) + frame_op(0, b"") + \
        control_op(3, b"") + REFRESH + b"".join(frame_op(c, i) for c, i in driver_answers())
    write("device_frames", "driver_control_mid_round", b"\x01" + drv)
    drv = control_op(0, bytes([0x07, 0xEA, 12, 18, 10, 30, 5])) + control_op(4, b"601500201001") + \
        frame_op(0, b"") + control_op(5, b"", 8) + b"\x07" + counting(130)
    write("device_frames", "driver_commands_and_cache", b"\x01" + drv)
    mode5 = REFRESH + b"".join(frame_op(c, i) for c, i in driver_answers()) + b"\x0f\x00"
    write("device_frames", "driver_mode5", bytes([1 | (3 << 2)]) + mode5)


def ioctl_request(code_index, text, out_len=4, mode=0, listener=False, null_in=False,
                  null_out=False, raw_code=None):
    sel = (code_index << 4) | (mode << 1) | int(listener) | (0x80 if null_in else 0)
    out = bytes([sel])
    if raw_code is not None:
        out += struct.pack(">i", raw_code)
    return out + struct.pack(">H", len(text)) + text + struct.pack(">b", out_len) + \
        bytes([int(null_out)])


def ioctl_seeds():
    clock = bytes([0x07, 0xEA, 12, 18, 10, 30, 5])
    write("device_ioctl", "set_time", ioctl_request(0, clock) + ioctl_request(1, b"") +
          ioctl_request(0, clock[:6]))
    write("device_ioctl", "set_parameter",
          ioctl_request(2, b'{"signal_id":"6016A2101001","SetValue":"5"}') +
          ioctl_request(2, b'{"signal_id":"150800310010","SetValue":" -12.5 "}') +
          ioctl_request(2, b'{"signal_id":"601630A01001","step":"1"}') +
          ioctl_request(2, b'{"signal_id":["x"]}') + ioctl_request(2, b"not json") +
          ioctl_request(3, b"", 3))
    write("device_ioctl", "remote_control_modes",
          ioctl_request(4, b"601500201001") + ioctl_request(4, b"601500200001", mode=0) +
          ioctl_request(4, b'{"signal_id":"140800280010"}', mode=1) +
          ioctl_request(4, b'{"signal_id":"140800300010"}', mode=1, listener=True) +
          ioctl_request(5, b"", 64))
    write("device_ioctl", "other_codes",
          ioctl_request(6, b"", 4, raw_code=0) + ioctl_request(6, b"xyz", -1, raw_code=-300) +
          ioctl_request(7, b"", 4, null_out=True, raw_code=2**31 - 1) +
          ioctl_request(0, b"", 4, null_in=True))
    deep = b"[" * 1001 + b"]" * 1001
    write("device_ioctl", "nested_past_depth",
          ioctl_request(2, deep) + ioctl_request(4, b'{"signal_id":' + b"[" * 1100 + b"]" * 1100 +
                                                 b"}", mode=1))


def init_seeds():
    def read(path):
        with open(os.path.join(ROOT, path), "rb") as f:
            return f.read()
    ini = read("examples/ini/orvane_kel_veldrano.ini")
    listener = read("examples/settings/listener.json")
    mode5 = read("examples/settings/mode5.json")
    values = b'{"return_air_temp": 31.5, "1": 40, "2": "x", "return_air_humidity": null}'
    rec = counting(130)
    write("init_setting", "listener_example", b"\x00" + listener + b"\0" + ini + b"\0" +
          values + b"\0" + rec)
    write("init_setting", "listener_device_type_file", b"\x02" + listener + b"\0" + ini +
          b"\0" + values)
    write("init_setting", "driver_sub_folder", b"\x05" + listener + b"\0" + ini)
    write("init_setting", "yaml_found_not_read", b"\x06" + listener + b"\0" + ini)
    write("init_setting", "ini_without_alarm", b"\x00" + listener + b"\0[AI]\na=1,b\n")
    write("init_setting", "ini_repeated_key", b"\x00{}\0[AI]\na=1\na=2\n[ALARM]\nx=y\n")
    write("init_setting", "mode5_example", b"\x08" + mode5 + b"\0\0" +
          b'{"1": 36, "2": 25.5}' + b"\0" + rec)
    write("init_setting", "mode3_refs", b"\x08" + b'''{"appSetting": {"b_mode": 3},
 "thresholdSetting": {"d_part": {"ID": "601120102", "SignalName": null, "NMAlarmID": null},
 "c_text": "not an entry", "b_temp": {"SignalName": "Return air temperature",
 "NMAlarmID": "0418001", "ID": 601120101, "SignalNumber": 1}, "a_none": {}}}''')
    write("init_setting", "no_text_values", b"\x08" + b'{"appSetting": {"has_df": [1], '
          b'"b_mode": {"v": 5}}, "protocol": {"adr": "0x1FF"}}')
    write("init_setting", "protocol_any", b"\x08" + b'{"appSetting": {"b_mode": "2", '
          b'"has_df": " 1x"}, "protocol": {"ver": 33, "adr": "any", "drop_echo": true}}')


if __name__ == "__main__":
    decoder_seeds()
    device_seeds()
    ioctl_seeds()
    init_seeds()
