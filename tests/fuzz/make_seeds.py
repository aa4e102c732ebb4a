#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (corpus/NAME/seed-*) from the
inputs the unit tests use. Run from anywhere; needs the openssl command for
the AES of the cloud frames. Inputs that once found a fault live beside the
seeds as regress-* files and are never touched here."""
import base64
import os
import struct
import subprocess
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DEV_ID = "0101020304050607080901020304050607"
PIN = "PINkeyPINkey0123IVivIVivIVivIViv"
SESSION_KEY = "sessKEYsessKEY42"
CLOCK = 1700000000


def write(name, seeds):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        if f.startswith("seed-"):
            os.remove(os.path.join(d, f))
    for i, s in enumerate(seeds):
        with open(os.path.join(d, "seed-%02d" % i), "wb") as out:
            out.write(s if isinstance(s, bytes) else s.encode())


def crc16_x25(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return ~crc & 0xFFFF


def mcu_frame(code, result=0, data=b""):
    n = len(data)
    f = bytes([0x5A, (n + 7) >> 8, (n + 7) & 0xFF, result, code >> 8, code & 0xFF]) + data
    c = crc16_x25(f[1:])
    return f + bytes([c >> 8, c & 0xFF])


def identity(dev_id, pin, kxup):
    out = b""
    for s in (dev_id, pin, kxup):
        out += bytes([len(s)]) + s.encode()
    return out


def encrypt(plain, key, iv):
    ct = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", key.encode().hex(), "-iv", iv.encode().hex()],
                        input=plain.encode(), capture_output=True, check=True).stdout
    return base64.b64encode(ct).decode()


def inner(seq, members, dev_id=DEV_ID):
    out = '{"sequence":"%d","deviceId":"%s","time":%d' % (seq, dev_id, CLOCK)
    return out + ("," + members if members else "") + "}"


def cloud_frame(code, plain):
    if code == 1003:
        data = encrypt(plain, PIN[:16], PIN[16:])
    else:
        data = encrypt(plain, SESSION_KEY, SESSION_KEY)
    return 'QMZ{"code":%d,"data":"%s"}\r\n' % (code, data)


# Inner objects of the frames the unpack tests send, by code.
CLOUD = [
    (2005, inner(11, '"serialId":"3","cmd":[{"cmdName":"power","cmdParam":"1"},{"cmdName":"temp","cmdParam":"300"}]')),
    (2005, inner(12, '"serialId":"0","cmd":[{"cmdName":"label","cmdParam":"abcdefgh"},{"cmdName":"blob","cmdParam":"deadbeef"}]')),
    (2031, inner(7, '"resourceSerials":[{"serialId":"1","resourceSerial":[{"resourceName":"temp","resourceInfo":25},'
                    '{"resourceName":"label","resourceInfo":"abc"}]},{"serialId":"2","resourceSerial":'
                    '[{"resourceName":"power","resourceInfo":true}]}]')),
    (4003, inner(31, '"latestProfile":{"latestVersion":"8","profileUrl":"http://127.0.0.1:8080/p.json",'
                     '"profileMd5":"0123456789abcdef0123456789abcdef"}')),
    (4013, inner(41, '"modules":[{"name":"8710BN","version":"2.2.0","url":"http://127.0.0.1/fw","md5":"m1"},'
                     '{"name":"mcu","version":"5","url":"http://127.0.0.1/mcu","md5":"m2"}]')),
    (4009, inner(51, '"switch":"Y","logLevel":"WARN"')),
    (1003, inner(0, '"result":0,"sessionKey":"newKEYnewKEY0001","token":"tok-new-1","tcpHost":"127.0.0.5:7000"')),
    (1005, inner(0, '"result":0,"heartBeat":"60","authInterval":3000')),
    (1001, inner(0, '"result":0')),
    (2007, inner(0, '"result":0')),
    (2013, inner(0, '"result":0,"subDeviceId":"sub-1"')),
    (3003, inner(0, '"result":0,"ctrlResult":{"a":1}')),
    (4001, inner(0, '"result":0')),
]
CODES = [1001, 1003, 1005, 2003, 2005, 2007, 2013, 2015, 2017, 2019, 2021, 2025,
         2031, 3001, 3003, 4001, 4003, 4009, 4011, 4013, 2009, 2011, 3005, 1007]


def main():
    # json: a key, a newline, then the text (the JSON of the text-helper tests).
    write("json", [k + "\n" + v for k, v in [
        ("code", '{"code":1003,"data":"abc"}'),
        ("code", '{"a":{"code":1},"code":2}'),
        ("v", '{"v" : "a b"}'),
        ("name", '{"name":"8710BN","version":"1.2"}'),
        ("resourceSerials", ' {"resourceSerials":[{"serialId":"7","resourceSerial":[{"resourceName":"temp",'
         '"resourceInfo":300},{"resourceName":"label","resourceInfo":"a\\"b\\u00e9\\ud83d\\ude00"},'
         '{"resourceName":"power","resourceInfo":true},{"resourceName":"obj","resourceInfo":'
         '{"x":[1,-2.5e+3,null,false]}}]}]} '),
        ("k", '{"k":["a","b",{"c":"d"}],"e":"f"}'),
        ("a", '{"a":"\\ud800x"}'),
        ("cmd", '{"serialId":"11","cmd":[{"cmdName":"power","cmdParam":"1"},{"cmdName":"temp","cmdParam":"300"}]}'),
        ("hex", "0a1B2c3D"),
    ]])

    # codec: 16 key bytes, then Base64 text or raw ciphertext.
    key = b"0123456789abcdef"
    codec = [key + t for t in [b"", b"TWFu", b"TWE=", b"TQ==", b"Zm9vYmFy", b"YWJj!@#$"]]
    for plain in ["", '{"code":2005}', "0123456789abcdef0"]:
        b64 = encrypt(plain, key.decode(), key.decode())
        codec += [key + b64.encode(), key + base64.b64decode(b64)]
    write("codec", codec)

    # uart: mode byte (bit 0 online, bit 1 self-processing, bits 2-7 chunk size), then the line.
    records = bytes([1, 0, 1, 1]) + bytes([2, 1, 2, 1, 0x2C]) + bytes([4, 3, 8]) + b"abcdefgh" + \
        bytes([5, 4, 4, 0xDE, 0xAD, 0xBE, 0xEF])
    uart = [
        bytes([0x00]) + b"\x11\x22" + mcu_frame(0x62),
        bytes([0xFC]) + mcu_frame(0x5C, 0, identity("0202000000000000000000000000000042", "7" * 32,
                                                     "KXUP000000000001")) + mcu_frame(0x5E),
        bytes([0x03]) + mcu_frame(2006, 0, records),
        bytes([0xFF]) + mcu_frame(2004, 0, bytes([0, 0, 0, 7]) + records) + mcu_frame(2006, 0, records),
        bytes([0x01]) + mcu_frame(0x64) + mcu_frame(0x60) + mcu_frame(0x66),
        bytes([0x08]) + bytes([0x5A, 0x00, 0x06]) + bytes([0x5A, 0x04, 0x08]) + mcu_frame(0x6C),
    ]
    write("uart", uart)

    frames = [cloud_frame(c, p) for c, p in CLOUD]
    # cloud_raw: reads-1, three cut fractions, mode, then the stream.
    raw = [bytes([0, 0, 0, 0, 3]) + f.encode() for f in frames]
    raw.append(bytes([1, 100, 0, 0, 1]) + frames[0].encode())
    raw.append(bytes([3, 40, 120, 200, 3]) + (frames[1] + frames[2]).encode())
    write("cloud_raw", raw)

    # cloud_inner: code index, mode, then the plain inner object.
    write("cloud_inner", [bytes([CODES.index(c), 3]) + p.encode() for c, p in CLOUD])


PROVISIONING_KEY = "9075306140928391"


def app_request(plain, cmd="apconfig"):
    ct = subprocess.run(["openssl", "enc", "-aes-128-cbc", "-K", PROVISIONING_KEY.encode().hex(),
                         "-iv", PROVISIONING_KEY.encode().hex()], input=plain.encode(),
                        capture_output=True, check=True).stdout
    return '{"cmd":"%s","data":"%s"}' % (cmd, ct.hex())


def profile_object(name, id_, type_, len_):
    return '{"name":"%s","id":%d,"type":%d,"len":%d}' % (name, id_, type_, len_)


def profile_entry(id_, type_, len_, name):
    e = bytearray(28)
    e[0], e[1], e[2] = id_, type_, len_
    e[4:4 + len(name)] = name.encode()
    e[24] = 1
    return bytes(e)


def record(bind, ssid):
    def text(t, n):
        return t.encode() + bytes(n - len(t))
    r = bytes([bind]) + text("4", 4) + text("2.0.1", 17) + text("1.0.0.0", 17) + text(ssid, 33) + \
        text("a-password", 65) + text(DEV_ID, 35) + text(PIN, 33) + text("KXUP0123456789AB", 17) + \
        text("127.0.0.3", 33) + struct.pack("<H", 9017) + bytes([1, 2, 1])
    assert len(r) == 260
    return r


def spare(seq, rec):
    head = b"JREC" + struct.pack("<IHBB", seq, len(rec), 1, 0)
    return head + struct.pack("<I", zlib.crc32(head + rec)) + rec


def more():
    creds = '{"SSID":"HomeNet","PASSWORD":"s3cret-Pass"}'
    write("softap", [
        b"\x00" + app_request(creds).encode(),
        b"\x00" + app_request('{"x":1, "PASSWORD" : "s3cret-Pass", "SSID" :"Net 2"}', "apconfigure").encode(),
        b"\x00" + b'{"cmd":"apconfig","data":"' + b"g" * 32 + b'"}',
        b"\x00" + b'{"cmd":"apconfig"}',
        b"\x01" + creds.encode(),
        b"\x01" + b'{"SSID":"OpenNet"}',
        b"\x01" + b'{"SSID":"' + b"S" * 32 + b'","PASSWORD":"' + b"p" * 64 + b'"}',
    ])

    url = b"http://127.0.0.1:8080/p.json\n"
    body = b'{"cmd":[' + profile_object("power", 1, 0, 1).encode() + b"]}"
    write("http", [
        url + b"\xff\x00\x10\x40" + b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body,
        url + b"\x03\x07\x00\xff" + b"HTTP/1.1 200 OK\r\nServer: x\r\ncontent-length:  5\r\n\r\nhello",
        url + b"\xff\xff\xff\xff" + b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
        url + b"\xff\xff\xff\xff" + b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        url + b"\xff\xff\xff\xff" + b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
        b"https://127.0.0.1/x\n\xff\xff\xff\xff" + b"HTTP/1.1 200 OK\r\n\r\n",
        b"http://localhost/\n\x01\x01\x01\x01" + b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n",
    ])

    doc = ('{"mode": "MODEL", "profileVer":"7","cmd" : [ ' + profile_object("switch1", 1, 0, 1) + " ,\r\n  " +
           profile_object("level", 7, 1, 4) + ', "note":"x" ,' + profile_object("label_text", 300, 3, 16) + " ]}")
    write("profile_doc", [
        b"\xff\xff\xff\xff" + doc.encode(),
        b"\x10\x03\x00\x40" + doc.encode(),
        b"\xff\xff\xff\xff" + ('{"cmd":[' + ",".join(profile_object("a%d" % i, i, i % 5, 1 + i % 8)
                                                       for i in range(40)) + "]}").encode(),
        b"\xff\xff\xff\xff" + b'{"cmd":[{"name":"x","id":1,"type":0,"len":1}',
        b"\xff\xff\xff\xff" + b"no command here",
    ])

    area = b"".join([profile_entry(1, 0, 1, "power"), profile_entry(2, 1, 2, "temp"), profile_entry(3, 2, 1, "mode"),
                     profile_entry(4, 3, 8, "label"), profile_entry(5, 4, 4, "blob"), b"\xff" * 28])
    bound = record(1, "stored-ssid")
    erased_spare = b"\xff" * 276
    write("flash_boot", [
        bound + erased_spare + area,
        b"\xff" * 260 + spare(7, bound) + area,
        bound[:128] + b"\xff" * 132 + spare(3, record(1, "from-spare")) + area,
        record(0, "unbound") + spare(1, bound),
        b"\xff" * 260 + erased_spare + profile_entry(9, 3, 200, "longest_name_of_19c") +
        profile_entry(10, 7, 0, "") + bytes(28),
    ])

    write("padding", [
        b"100\n0xff\n" + b"x" * 40,
        b"100\n-1\n" + b"y" * 300,
        b"16k\n255\n",
        b"16X\n1\n",
        b"0.5k\nabc\n",
        b"0\n0\nabc",
        b"1e2\n3.9\n",
        b"0x20\n0x41\n",
        b"3g\n0\n",
    ])


if __name__ == "__main__":
    more()
    main()
