#!/usr/bin/python3
"""Decodes the same frames with canmatrix (Debian's python3-canmatrix) and with talvo's DBC
decoder (dbc_decode_tool), and compares every signal's value.

  compare_canmatrix.py DECODE_TOOL [--frames N] [--seed S]

The files: the two that canmatrix ships (j1939.dbc, tests/test_frame_decoding.dbc), every
message with random data, and hand-made files for the layouts that are easy to get wrong, each
with random data and the data that sets every bit, none, or only the sign bits.
"""
import argparse
import contextlib
import decimal
import io
import json
import math
import os
import random
import subprocess
import sys
import tempfile

# canmatrix prints a line for each optional format it lacks as it is imported.
with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
    import canmatrix
    import canmatrix.formats

SHIPPED = os.path.dirname(canmatrix.__file__)

HEADER = 'VERSION ""\n\nNS_ :\n\tCM_\n\tVAL_\n\nBS_:\n\nBU_: ECU\n\n'

# Hand-made files: (name, text). Each is decoded with random data and fixed patterns.
HAND_MADE = [
    ("motorola_across_bytes", HEADER + """
BO_ 291 Motorola: 8 ECU
 SG_ Across2 : 3|12@0+ (1,0) [0|4095] "" ECU
 SG_ Across3 : 20|18@0+ (1,0) [0|262143] "" ECU
 SG_ Whole : 47|16@0+ (1,0) [0|65535] "" ECU
 SG_ Nibble : 59|4@0+ (1,0) [0|15] "" ECU
 SG_ Last : 55|3@0+ (1,0) [0|7] "" ECU
"""),
    ("intel_across_bytes", HEADER + """
BO_ 292 Intel: 8 ECU
 SG_ Across2 : 5|12@1+ (1,0) [0|4095] "" ECU
 SG_ Across3 : 17|20@1+ (1,0) [0|1048575] "" ECU
 SG_ Top : 37|27@1+ (1,0) [0|134217727] "" ECU
"""),
    ("signed", HEADER + """
BO_ 293 Signed: 8 ECU
 SG_ IntelS7 : 0|7@1- (1,0) [-64|63] "" ECU
 SG_ IntelS13 : 7|13@1- (1,0) [-4096|4095] "" ECU
 SG_ MotoS10 : 21|10@0- (1,0) [-512|511] "" ECU
 SG_ MotoS16 : 39|16@0- (1,0) [-32768|32767] "" ECU
 SG_ IntelS2 : 62|2@1- (1,0) [-2|1] "" ECU
"""),
    ("one_bit", HEADER + """
BO_ 294 Bits: 2 ECU
 SG_ B0 : 0|1@1+ (1,0) [0|1] "" ECU
 SG_ B7 : 7|1@1+ (1,0) [0|1] "" ECU
 SG_ M8 : 8|1@0+ (1,0) [0|1] "" ECU
 SG_ M15 : 15|1@0+ (1,0) [0|1] "" ECU
 SG_ S1 : 3|1@1- (1,0) [-1|0] "" ECU
"""),
    ("sixty_four", HEADER + """
BO_ 295 IntelU64: 8 ECU
 SG_ U64 : 0|64@1+ (1,0) [0|0] "" ECU
BO_ 296 IntelS64: 8 ECU
 SG_ S64 : 0|64@1- (1,0) [0|0] "" ECU
BO_ 297 MotoU64: 8 ECU
 SG_ U64 : 7|64@0+ (1,0) [0|0] "" ECU
BO_ 298 MotoS64: 8 ECU
 SG_ S64 : 7|64@0- (1,0) [0|0] "" ECU
BO_ 299 Shifted64: 9 ECU
 SG_ U64 : 3|64@1+ (1,0) [0|0] "" ECU
"""),
    ("floats", HEADER + """
BO_ 300 Floats: 8 ECU
 SG_ IntelF : 0|32@1- (1,0) [0|0] "" ECU
 SG_ MotoF : 39|32@0- (1,0) [0|0] "" ECU
BO_ 301 Double: 8 ECU
 SG_ IntelD : 0|64@1- (1,0) [0|0] "" ECU
BO_ 302 MotoDouble: 8 ECU
 SG_ MotoD : 7|64@0- (1,0) [0|0] "" ECU
BO_ 303 ScaledFloat: 4 ECU
 SG_ F : 0|32@1- (0.5,-3) [0|0] "" ECU

SIG_VALTYPE_ 300 IntelF : 1;
SIG_VALTYPE_ 300 MotoF : 1;
SIG_VALTYPE_ 301 IntelD : 2;
SIG_VALTYPE_ 302 MotoD : 2;
SIG_VALTYPE_ 303 F : 1;
"""),
    ("multiplexed", HEADER + """
BO_ 304 Mux: 8 ECU
 SG_ Selector M : 0|2@1+ (1,0) [0|3] "" ECU
 SG_ Always : 56|8@1+ (1,0) [0|255] "" ECU
 SG_ A0 m0 : 8|16@1+ (1,0) [0|65535] "" ECU
 SG_ B0 m0 : 24|8@1- (1,0) [0|0] "" ECU
 SG_ A1 m1 : 8|12@1+ (0.25,0) [0|0] "" ECU
 SG_ A2 m2 : 15|16@0+ (1,0) [0|0] "" ECU
 SG_ A3 m3 : 8|32@1- (1,0) [0|0] "" ECU
BO_ 305 MotoMux: 8 ECU
 SG_ Sel M : 7|4@0+ (1,0) [0|15] "" ECU
 SG_ X5 m5 : 3|12@0+ (1,0) [0|0] "" ECU
 SG_ X9 m9 : 23|8@0- (1,0) [0|0] "" ECU
"""),
    ("scale_offset", HEADER + """
BO_ 306 Scaled: 8 ECU
 SG_ Speed : 0|16@1+ (0.125,0) [0|8031.875] "rpm" ECU
 SG_ Temp : 16|8@1+ (1,-40) [-40|215] "degC" ECU
 SG_ Pressure : 24|12@1- (0.01,100) [0|0] "kPa" ECU
 SG_ Moto : 47|10@0+ (-2.5,1000.5) [0|0] "x" ECU
 SG_ Tiny : 48|16@1+ (1e-06,0) [0|0] "" ECU
"""),
    ("value_table", HEADER + """
BO_ 307 Door: 2 ECU
 SG_ State : 0|2@1+ (1,0) [0|3] "" ECU
 SG_ Gear : 8|4@1- (1,0) [-8|7] "" ECU

VAL_ 307 State 0 "Closed" 1 "Open" 2 "Ajar" ;
VAL_ 307 Gear -1 "Reverse" 0 "Neutral" 1 "First" ;
"""),
    ("extended_ids", HEADER + """
BO_ 2147483648 ExtZero: 8 ECU
 SG_ Lo : 0|8@1+ (1,0) [0|255] "" ECU
BO_ 2566844926 ExtPgn: 8 ECU
 SG_ EngineSpeed : 24|16@1+ (0.125,0) [0|8031.875] "rpm" ECU
BO_ 2684354559 ExtMax: 8 ECU
 SG_ Hi : 63|8@0+ (1,0) [0|255] "" ECU
BO_ 2047 StdMax: 1 ECU
 SG_ V : 0|8@1+ (1,0) [0|255] "" ECU
"""),
]

PATTERNS = [b"\x00" * 64, b"\xff" * 64, bytes([0x80, 0x01] * 32), bytes(range(64))]


def canmatrix_rows(db, frames):
    """[(message name, {index: (raw, value, label)})] for [(frame, data)]."""
    out = []
    for frame, data in frames:
        index = {s.name: i for i, s in enumerate(frame.signals)}
        decoded = frame.decode(bytearray(data))
        row = {}
        for name, d in decoded.items():
            # talvo keeps signals of more than 64 bits (J1939's strings) but gives no number.
            if frame.signals[index[name]].size <= 64:
                row[index[name]] = (d.raw_value, d.phys_value, d.named_value)
        out.append((frame.name, row))
    return out


def talvo_rows(tool, path, frames):
    text = "".join("%x %d %s\n" % (f.arbitration_id.id, int(f.arbitration_id.extended), d.hex())
                   for f, d in frames)
    p = subprocess.run([tool, path], input=text, capture_output=True, text=True, check=False)
    if p.returncode != 0:
        raise SystemExit("%s %s failed (%d): %s" % (tool, path, p.returncode, p.stderr))
    rows = []
    for line in p.stdout.splitlines():
        j = json.loads(line)
        if j["message"] is None:
            rows.append((None, {}))
            continue
        rows.append((j["message"], {s[0]: (s[2], s[3], s[4]) for s in j["signals"]}))
    return rows


def same_number(mine, theirs):
    """mine: text from the tool; theirs: canmatrix's int, float or Decimal."""
    if isinstance(theirs, int) and not isinstance(theirs, bool):
        try:
            return int(mine) == theirs
        except ValueError:
            return False
    a, b = float(mine), float(theirs)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-300)


def compare(tool, label, path, count, rng):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        db = canmatrix.formats.loadp_flat(path)
    frames = []
    for f in db.frames:
        if f.name == "VECTOR__INDEPENDENT_SIG_MSG":
            continue
        # J1939 files describe groups sent in several frames with signals past the message's
        # size, which canmatrix cannot decode; both decode data long enough to hold them.
        f.size = max([f.size] + [(s.start_bit + s.size + 7) // 8
                                 for s in f.signals if s.is_little_endian])
        for p in PATTERNS:
            frames.append((f, (p * (f.size // len(p) + 1))[:f.size]))
        for _ in range(count):
            frames.append((f, bytes(rng.getrandbits(8) for _ in range(f.size))))
    theirs = canmatrix_rows(db, frames)
    mine = talvo_rows(tool, path, frames)
    failures, signals = [], 0
    for (frame, data), (tname, trow), (mname, mrow) in zip(frames, theirs, mine):
        where = "%s %s %s" % (label, frame.name, data.hex())
        if mname != frame.name and mname not in (None,):
            failures.append("%s: talvo matched message %s" % (where, mname))
            continue
        if mname is None:
            failures.append("%s: talvo found no message for ID %x" % (where, frame.arbitration_id.id))
            continue
        if sorted(trow) != sorted(mrow):
            failures.append("%s: signals present differ: canmatrix %s, talvo %s" % (
                where, [frame.signals[i].name for i in sorted(trow)],
                [frame.signals[i].name for i in sorted(mrow)]))
            continue
        for i, (raw, value, named) in trow.items():
            signals += 1
            mraw, mvalue, mlabel = mrow[i]
            name = frame.signals[i].name
            if not same_number(mraw, raw):
                failures.append("%s: %s raw: canmatrix %s, talvo %s" % (where, name, raw, mraw))
            elif not same_number(mvalue, value):
                failures.append("%s: %s value: canmatrix %s, talvo %s" % (where, name, value, mvalue))
            elif frame.signals[i].values and (mlabel or None) != (
                    named if isinstance(named, str) else None):
                failures.append("%s: %s label: canmatrix %r, talvo %r" % (where, name, named, mlabel))
    if len(mine) != len(frames):
        failures.append("%s: %d frames in, %d lines out" % (label, len(frames), len(mine)))
    print("%-24s %4d messages %7d frames %9d signal values compared, %d differ" % (
        label, len(db.frames), len(frames), signals, len(failures)))
    return failures, signals


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--frames", type=int, default=50, help="random frames per message")
    ap.add_argument("--seed", type=int, default=20)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    decimal.getcontext().prec = 40
    failures, total = [], 0
    files = [("j1939.dbc", os.path.join(SHIPPED, "j1939.dbc")),
             ("test_frame_decoding.dbc", os.path.join(SHIPPED, "tests", "test_frame_decoding.dbc"))]
    with tempfile.TemporaryDirectory() as tmp:
        for name, text in HAND_MADE:
            path = os.path.join(tmp, name + ".dbc")
            with open(path, "w") as f:
                f.write(text)
            files.append((name, path))
        for label, path in files:
            f, n = compare(args.tool, label, path, args.frames, rng)
            failures += f
            total += n
    for line in failures[:40]:
        print("DIFFERS: " + line)
    if failures:
        print("%d differences in %d signal values" % (len(failures), total))
        return 1
    print("all %d signal values agree" % total)
    return 0


if __name__ == "__main__":
    sys.exit(main())
