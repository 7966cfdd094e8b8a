#!/usr/bin/python3
"""talvo dump --dbc, run as a user runs it, on an emulated module whose traffic generator sends
ID 100 with a sequence number in bytes 0-3 and its complement in bytes 4-7.

  dbc_dump_test.py TALVO
"""
import csv
import io
import json
import os
import subprocess
import sys
import tempfile

TRAFFIC_DBC = """VERSION ""

NS_ :
\tCM_
\tVAL_

BS_:

BU_: Generator Host

BO_ 256 Traffic: 8 Generator
 SG_ Sequence : 0|32@1+ (1,0) [0|4294967295] "" Host
 SG_ Complement : 32|32@1+ (1,0) [0|4294967295] "" Host
 SG_ Volts : 0|8@1+ (0.5,-10) [-10|117.5] "V" Host
 SG_ Parity : 0|1@1+ (1,0) [0|1] "" Host
 SG_ TopByte : 39|8@0+ (1,0) [0|255] "" Host

CM_ BO_ 256 "The emulator's traffic generator";
VAL_ 256 Parity 0 "even" 1 "odd" ;
"""

OTHER_DBC = """BO_ 1024 Other: 8 X
 SG_ S : 0|8@1+ (1,0) [0|255] "" X
"""

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(talvo, *args, timeout=30):
    p = subprocess.run([talvo] + list(args), capture_output=True, text=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def expected_signals(seq):
    comp = 0xFFFFFFFF - seq
    volts = (seq & 0xFF) * 0.5 - 10
    return {
        "Sequence": str(seq),
        "Complement": str(comp),
        "Volts": ("%.15g" % volts) + " V",
        "Parity": "odd" if seq & 1 else "even",
        "TopByte": str(comp & 0xFF),
    }


def main():
    talvo = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        traffic = os.path.join(tmp, "traffic.dbc")
        other = os.path.join(tmp, "other.dbc")
        broken = os.path.join(tmp, "broken.dbc")
        with open(traffic, "w") as f:
            f.write(TRAFFIC_DBC)
        with open(other, "w") as f:
            f.write(OTHER_DBC)
        with open(broken, "w") as f:
            f.write("BO_ 1 A: 8 X\n SG_ S : 0|8@1+ (1,0) [0|255] X\n")

        # The case of the issue: each frame line, then its signals.
        status, out, err = run(talvo, "--virtual=C0FFEE", "--traffic=1000", "dump", "-n", "5",
                               "--dbc", other, "--dbc", traffic, "C0FFEE:2")
        check(status == 0, "dump --dbc exit status %d: %s" % (status, err))
        lines = out.splitlines()
        check(len(lines) == 5 * 6, "5 frames of 5 signals each, got:\n" + out)
        for k in range(0, len(lines) - 5, 6):
            frame = lines[k].split()
            check(frame[:3] == ["C0FFEE:2", "100", "[8]"], "frame line: " + lines[k])
            data = bytes(int(b, 16) for b in frame[3:])
            seq = int.from_bytes(data[:4], "little")
            want = expected_signals(seq)
            got = {}
            for line in lines[k + 1:k + 6]:
                check(line.startswith("    Traffic."), "signal line: " + line)
                name, value = line.strip()[len("Traffic."):].split("=", 1)
                got[name] = value
            check(got == want, "frame %s: %s, expected %s" % (lines[k], got, want))

        # The frame line as -x and -a show it, the signal lines below it.
        status, out, err = run(talvo, "--virtual=C0FFEE", "--traffic=1000", "dump", "-n", "2",
                               "-x", "-a", "-t", "z", "--dbc", traffic, "C0FFEE:2")
        lines = out.splitlines()
        check(status == 0 and len(lines) == 12 and " RX - - " in lines[0] and
              lines[1] == "    Traffic.Sequence=" + str(int.from_bytes(bytes(
                  int(b, 16) for b in lines[0].split("[8]")[1].split()[:4]), "little")),
              "-x -a -t z with --dbc:\n" + out)

        # A frame that no message decodes prints as without --dbc.
        status, out, err = run(talvo, "--virtual=C0FFEE", "--traffic=1000", "dump", "-n", "3",
                               "--dbc", other, "C0FFEE:2")
        check(status == 0 and len(out.splitlines()) == 3 and all(
            l.startswith(" C0FFEE:2  100   [8]  ") for l in out.splitlines()),
            "unknown IDs print as today:\n" + out)

        # CSV rows: one per signal, the host time on each.
        status, out, err = run(talvo, "--virtual=C0FFEE", "--traffic=1000", "dump", "-n", "3",
                               "--dbc", traffic, "--signals=csv", "C0FFEE:2")
        check(status == 0, "--signals=csv exit status %d: %s" % (status, err))
        rows = list(csv.DictReader(io.StringIO(out)))
        check(len(rows) == 15, "3 frames of 5 signals in CSV:\n" + out)
        # A frame's rows come together, with one time; frames taken in one batch may share it.
        for k in range(0, len(rows), 5):
            check(len({r["time"] for r in rows[k:k + 5]}) == 1 and
                  [r["signal"] for r in rows[k:k + 5]] ==
                  ["Sequence", "Complement", "Volts", "Parity", "TopByte"],
                  "a frame's CSV rows: %s" % rows[k:k + 5])
        for r in rows:
            check(r["port"] == "C0FFEE:2" and r["id"] == "100" and r["message"] == "Traffic",
                  "CSV row: %s" % r)
        seqs = [int(r["value"]) for r in rows if r["signal"] == "Sequence"]
        check(seqs == list(range(seqs[0], seqs[0] + 3)) if seqs else False,
              "CSV sequence numbers: %s" % seqs)
        labels = [r["label"] for r in rows if r["signal"] == "Parity"]
        check(labels == [("odd" if s & 1 else "even") for s in seqs], "CSV labels: %s" % labels)
        volts = [r for r in rows if r["signal"] == "Volts"]
        check(all(r["unit"] == "V" for r in volts), "CSV units: %s" % volts)

        # JSON lines: the same rows.
        status, out, err = run(talvo, "--virtual=C0FFEE", "--traffic=1000", "dump", "-n", "2",
                               "--dbc", traffic, "--signals", "json", "C0FFEE:2")
        check(status == 0, "--signals json exit status %d: %s" % (status, err))
        objs = [json.loads(l) for l in out.splitlines()]
        check(len(objs) == 10, "2 frames of 5 signals in JSON lines:\n" + out)
        for k, o in enumerate(objs):
            want = expected_signals(objs[k - k % 5]["value"])
            w = want[o["signal"]]
            if o["label"] is not None:
                check(o["label"] == w, "JSON label: %s" % o)
            else:
                check(("%.15g" % o["value"]) + (" " + o["unit"] if o["unit"] else "") ==
                      ("%.15g" % float(w.split()[0])) + (" V" if o["unit"] else ""),
                      "JSON value: %s, expected %s" % (o, w))

        # Refusals, before any module is touched.
        for args, why in [
            (["-L", "--dbc", traffic], "--dbc does not go with them"),
            (["-f", os.path.join(tmp, "x.log"), "--dbc", traffic], "--dbc does not go with them"),
            (["--signals=csv"], "--signals goes with --dbc"),
            (["--dbc", traffic, "--signals=xml"], "--signals takes csv or json"),
            (["--dbc", traffic, "--signals=csv", "-t", "a"], "-t and -m do not go with --signals"),
            (["--dbc", traffic, "--signals=json", "-d"], "-x, -a, -c and -d do not go"),
            (["C0FFEE", "--dbc"], "--dbc needs a value"),
        ]:
            if "C0FFEE" not in args:
                args = args + ["C0FFEE"]
            status, out, err = run(talvo, "--virtual=C0FFEE", "dump", *args)
            check(status == 2 and why in err and out == "",
                  "dump %s: status %d, %r" % (" ".join(args), status, err))
        check(not os.path.exists(os.path.join(tmp, "x.log")), "-f with --dbc wrote a log")

        # A file that cannot be read: its name, line and fault, and nothing dumped.
        status, out, err = run(talvo, "--virtual=C0FFEE", "--traffic=1000", "dump", "-n", "1",
                               "--dbc", traffic, "--dbc", broken, "C0FFEE:2")
        check(status == 1 and out == "" and
              ("dump: %s:2: expected the unit, found 'X'" % broken) in err,
              "broken file: status %d, out %r, err %r" % (status, out, err))

    for f in failures:
        print("FAILED: " + f)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
