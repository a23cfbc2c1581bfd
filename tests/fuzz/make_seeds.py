#!/usr/bin/env python3
"""Writes the seed corpora of the media and transport fuzz targets into
tests/fuzz/corpus/<target>/ from tiny clips made with ffmpeg and from the byte
layouts the unit tests build. Run again only to refresh the committed seeds."""
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", *args], check=True)


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(bytes(data))


def annexb_units(data):
    units, i, starts = [], 0, []
    while i + 3 <= len(data):
        if data[i:i + 3] == b"\0\0\1":
            starts.append(i + 3)
            i += 3
        else:
            i += 1
    for n, s in enumerate(starts):
        end = starts[n + 1] - 3 if n + 1 < len(starts) else len(data)
        units.append(data[s:end].rstrip(b"\0"))
    return units


def annexb(units):
    return b"".join(b"\0\0\0\1" + u for u in units)


def prefixed(units, size=4):
    return b"".join(len(u).to_bytes(size, "big") + u for u in units)


def box(data, fourcc):
    at = data.find(fourcc.encode())
    size = struct.unpack(">I", data[at - 4:at])[0]
    return data[at + 4:at - 4 + size]


def video(tmp, codec, fmt, frames, extra=()):
    path = os.path.join(tmp, "clip." + fmt)
    ffmpeg("-f", "lavfi", "-i", f"testsrc=size=64x64:rate=25:duration={frames / 25}", "-pix_fmt", "yuv420p",
           "-c:v", codec, *extra, "-f", fmt, path)
    with open(path, "rb") as f:
        return f.read()


def first_access_unit(units, vcl):
    out = []
    for u in units:
        out.append(u)
        if vcl(u):
            break
    return out


class Bits:
    """MSB-first RBSP writer for hand-built H.264 units."""

    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> (count - 1 - i)) & 1 for i in range(count)]
        return self

    def ue(self, value):
        code = value + 1
        return self.put(0, code.bit_length() - 1).put(code, code.bit_length())

    def nal(self, header):
        bits = self.bits + [1] + [0] * ((7 - len(self.bits)) % 8)
        rbsp = bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))
        out, zeros = bytearray([header]), 0
        for byte in rbsp:
            if zeros >= 2 and byte <= 3:
                out.append(3)
                zeros = 0
            out.append(byte)
            zeros = zeros + 1 if byte == 0 else 0
        return bytes(out)


def h264_field_packet():
    """SPS (main profile, field coding allowed), PPS and the top field of an IDR picture."""
    sps = Bits().put(77, 8).put(0, 8).put(30, 8).ue(0).ue(2).ue(0).ue(2).ue(4).put(0, 1).ue(3).ue(1)
    sps.put(0, 1).put(1, 1).put(0, 1).put(0, 1).put(0, 1)
    pps = Bits().ue(0).ue(0).put(0, 2)
    field = Bits().ue(0).ue(7).ue(0).put(5, 6).put(1, 1).put(0, 1).ue(3).put(0, 8)
    return annexb([sps.nal(0x67), pps.nal(0x68), field.nal(0x65)])


def hevc_access_unit_seeds(tmp):
    """Raw HEVC streams for the access-unit grouping: hand-built units (VPS, SPS,
    PPS, SEI, an IDR of two slices, an RPU, a CRA, a unit opening with a start
    code) and the start of a short x265 stream with open GOPs."""
    def unit(nal_type, first_slice=None):
        body = bytes([nal_type << 1, 1])
        if first_slice is not None:
            body += bytes([0x80 if first_slice else 0x40])
        return body + b"\xaa"
    hand = annexb([unit(32), unit(33), unit(34), unit(39), unit(19, True), unit(19, False), unit(62),
                   unit(21, True), unit(1, True)]) + b"\0\0\1\0\0\0\1\x26\x01\x80"
    write("fuzz_hevc_access_units", "hand-built", hand)
    stream = video(tmp, "libx265", "hevc", 6, ["-x265-params", "log-level=none:keyint=3:open-gop=1:bframes=1"])
    units = [u for u in annexb_units(stream) if ((u[0] >> 1) & 0x3F) not in (39, 40)]  # drop the text SEI
    write("fuzz_hevc_access_units", "x265-open-gop", annexb(units)[:4096])


def main():
    with tempfile.TemporaryDirectory() as tmp:
        hevc_access_unit_seeds(tmp)

        # H.264: an Annex-B access unit, its length-prefixed form, the avcC record.
        h264 = video(tmp, "libx264", "h264", 4, ["-x264-params", "keyint=4:bframes=2"])
        units = [u for u in annexb_units(h264) if (u[0] & 0x1F) != 6]  # the encoder's text SEI is long
        au = first_access_unit(units, lambda u: (u[0] & 0x1F) in (1, 5))
        mp4 = video(tmp, "libx264", "mp4", 4, ["-x264-params", "keyint=4:bframes=2"])
        avcc = box(mp4, "avcC")
        write("fuzz_nal_framing", "h264-annexb", b"\x03" + annexb(au))
        write("fuzz_nal_framing", "h264-prefixed", b"\x03" + prefixed(au))
        write("fuzz_nal_framing", "h264-prefixed-2", b"\x01" + prefixed(au[:2], 2))
        write("fuzz_h264", "avcc", b"\x81" + avcc)
        write("fuzz_h264", "annexb-au", b"\x02" + annexb(au))
        write("fuzz_h264", "prefixed-au", b"\x04" + prefixed(au))
        write("fuzz_h264", "annexb-sps-pps", b"\x82" + annexb(au[:2]))
        write("fuzz_h264", "top-field", b"\x00" + h264_field_packet())
        # Parameter-set prefixes: control (codec, key flag), 2-byte extradata length, extradata, packet.
        write("fuzz_parameter_set_prefix", "avcc-key", b"\x80" + len(avcc).to_bytes(2, "big") + avcc + prefixed(au))
        h264_params = annexb(au[:2])
        write("fuzz_parameter_set_prefix", "annexb-key", b"\x80" + len(h264_params).to_bytes(2, "big") + h264_params +
              prefixed(au[2:]))
        short = bytes([1, avcc[1], avcc[2], avcc[3], 0xFC, 0xE1]) + len(au[0]).to_bytes(2, "big") + au[0] + b"\1" + \
            len(au[1]).to_bytes(2, "big") + au[1]
        write("fuzz_parameter_set_prefix", "avcc-length-size-1", b"\x80" + len(short).to_bytes(2, "big") + short +
              b"\x03\x65\x88\x84")

        # HEVC: control, 2-byte record length, hvcC or Annex-B parameter sets, packet.
        hevc = video(tmp, "libx265", "hevc", 1, ["-x265-params", "log-level=none"])
        units = [u for u in annexb_units(hevc) if ((u[0] >> 1) & 0x3F) not in (39, 40)]
        au = first_access_unit(units, lambda u: ((u[0] >> 1) & 0x3F) < 32)
        mp4 = video(tmp, "libx265", "mp4", 1, ["-x265-params", "log-level=none", "-tag:v", "hvc1"])
        hvcc = box(mp4, "hvcC")
        params = annexb(au[:3])
        write("fuzz_hevc", "hvcc-to-annexb", b"\x09" + len(hvcc).to_bytes(2, "big") + hvcc + prefixed(au))
        write("fuzz_hevc", "hvcc-same", b"\x08" + len(hvcc).to_bytes(2, "big") + hvcc + prefixed(au[3:]))
        write("fuzz_hevc", "annexb-to-prefixed", b"\x1d" + len(params).to_bytes(2, "big") + params + annexb(au))
        write("fuzz_parameter_set_prefix", "hvcc-key", b"\x81" + len(hvcc).to_bytes(2, "big") + hvcc + prefixed(au[3:]))
        # NAL selection: the access unit with a Dolby Vision RPU unit (type 62) last.
        rpu = bytes([0x7C, 0x01, 0x19, 0x08, 0x09, 0x20])
        write("fuzz_nal_framing", "hevc-rpu-prefixed", b"\x43" + prefixed(au + [rpu]))
        write("fuzz_nal_framing", "hevc-rpu-annexb", b"\x20" + annexb(au + [rpu]))

        # AV1: the first temporal unit of an OBU stream (a frame is required).
        obu = video(tmp, "libaom-av1", "obu", 1, ["-cpu-used", "8", "-usage", "realtime"])
        write("fuzz_nal_framing", "av1-temporal-unit", b"\x10" + obu[:2048])

        # AAC: two ADTS frames, one LOAS/LATM frame.
        for fmt in ("adts", "latm"):
            path = os.path.join(tmp, "tone." + fmt)
            ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=0.1", "-ac", "2",
                   "-c:a", "aac", "-b:a", "32k", "-f", fmt, path)
            with open(path, "rb") as f:
                data = f.read()
            if fmt == "adts":
                first = ((data[3] & 3) << 11) | (data[4] << 3) | (data[5] >> 5)
                second = ((data[first + 3] & 3) << 11) | (data[first + 4] << 3) | (data[first + 5] >> 5)
                write("fuzz_aac", "adts-two-frames", data[:first + second])
            else:
                length = 3 + (((data[1] & 0x1F) << 8) | data[2])
                write("fuzz_aac", "latm-frame", data[:length])

    # PCM Blu-ray packets as the unit tests build them: control byte (layout row,
    # 24-bit flag, rate), 4-byte header, coded channels counting up.
    def bluray(control, byte2, byte3, coded, sample, frames):
        body = bytes((i * 7 + 1) & 0xFF for i in range(coded * sample * frames))
        return bytes([control, len(body) >> 8, len(body) & 0xFF, byte2, byte3]) + body
    write("fuzz_pcm", "5.1-24bit-48k", bluray(0x17, 0x91, 0xC0, 6, 3, 2))
    write("fuzz_pcm", "mono-16bit-96k", bluray(0x20, 0x14, 0x40, 2, 2, 3))
    write("fuzz_pcm", "stereo-16bit-48k", bluray(0x01, 0x31, 0x40, 2, 2, 4))

    # SMPTE 337M: Dolby E bursts (preamble, sync word, data words, stuffing).
    def burst(words, seed, stuffing=0, sync_low=0x8E):
        b = bytearray([0x72, 0xF8, 0x1F, 0x4E, 0x1C, 0x01, 0x40, 0x0C, sync_low, 0x07])
        for i in range(words):
            b += bytes([(seed + i) & 0xFF, 0x80 | i])
        return bytes(b) + b"\0" * (2 * stuffing)
    write("fuzz_s337m", "three-bursts", burst(5, 0x10, 3) + burst(2, 0x20, 0, 0x8F) + burst(4, 0x30, 1))
    write("fuzz_s337m", "one-burst", burst(8, 0x40))

    # Shared preview object: "VTP6" header of a 4x2 BGRA picture, then the pixels.
    pixels = bytes(range(32))
    header = bytearray(120)
    header[0:4] = b"VTP6"
    struct.pack_into("<IIII", header, 4, 1, 120, 120 + len(pixels), 0)
    struct.pack_into("<iQQQiiii", header, 20, ord("I"), 7, 42, len(pixels), 4, 2, 16, 28)
    header[64] = 1
    header[72:78] = b"source"
    write("fuzz_transport_headers", "preview-4x2", bytes(header) + pixels)
    request = b'{"command":"shutdown"}'
    write("fuzz_transport_headers", "control-frames", len(request).to_bytes(4, "little") + request +
          b"\2\0\0\0{}" + b"\0\0\0\1")
    workspace_record_seeds()


def workspace_record_seeds():
    """Record texts, and record files sealed with the fuzz target's test key
    (bytes 0..31) under a fixed nonce, through libsodium's secretbox."""
    import ctypes
    sodium = ctypes.CDLL("libsodium.so.23")
    assert sodium.sodium_init() >= 0
    key, nonce = bytes(range(32)), bytes([7] * 24)

    def sealed(text):
        out = ctypes.create_string_buffer(len(text) + 16)
        assert sodium.crypto_secretbox_easy(out, text, ctypes.c_ulonglong(len(text)), nonce, key) == 0
        return nonce + out.raw

    token = "0123456789abcdef0123456789abcdef"
    quoted = lambda p: '"' + p.replace("\\", "\\\\").replace('"', '\\"') + '"'
    def record(source, destination, staging_ext, identities="2049 77 133000000000000000\n0 0 0\n"):
        return ("Veltranium-export-workspace-v1\n" + token + "\n4242 123456789\n" + quoted(source) + "\n" +
                quoted(destination) + "\n" + quoted("/tmp/veltrane-export-" + token) + "\n" +
                quoted(os.path.dirname(destination) + "/.veltrane-delivery-" + token + staging_ext) + "\n" +
                identities).encode()

    valid = record('/media/in put/say "hi" \\ there.ts', "/share/out.mkv", ".mkv")
    write("fuzz_workspace_record", "valid", valid)
    write("fuzz_workspace_record", "valid-no-extension", record("/media/in.ts", "/share/out", "", "1 2 3\n4 5 6\n"))
    write("fuzz_workspace_record", "wrong-staging-folder", valid.replace(b'"/share/.veltrane', b'"/tmp/.veltrane'))
    write("fuzz_workspace_record", "sealed-valid", sealed(valid))
    write("fuzz_workspace_record", "sealed-upper-case-token", sealed(valid.replace(b"abcdef\n", b"abcdeF\n")))


if __name__ == "__main__":
    sys.exit(main())
