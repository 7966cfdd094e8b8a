#!/usr/bin/env python3
"""talvo monitor under load: emulated modules whose two ports each receive a stream over 2,000
IDs, the page open in headless Chromium. Prints per scenario: frames lost (the library's drop
counters and what the monitor took against what was stored), the monitor's own CPU (its reader,
stream and transmit threads) per 1,000 frames/s and at the rate, bytes/s sent to the page, the
page's update rate, its main-thread busy share (TaskDuration) and JS heap growth, from Chromium's
Performance.getMetrics.

    monitor_bench.py TALVO [--quick] [--seconds S] [--ten-minutes]

Goals (the issue's): monitor <= 0.05 of a core at 16,000 frames/s; <= 200 kB/s to the page at
2,000 IDs; the page updating at >= 10 Hz with its main thread busy <= 20 %; heap growth <= 10 MB
in 10 minutes."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service


def get(base, token, path):
    req = urllib.request.Request(base + path, headers={"X-Talvo-Token": token})
    with urllib.request.urlopen(req, timeout=20) as r:
        return json.load(r)


def proc_cpu_s(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def counters(state):
    stored = dropped = 0
    for m in state["modules"]:
        for p in m["ports"]:
            stored += p["counters"]["rxStored"]
            dropped += p["counters"]["rxDropped"]
    return stored, dropped


def metrics(d):
    return {m["name"]: m["value"] for m in d.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]}


def traffic_dbc(path, ids):
    """A DBC file that knows every ID of the traffic (0x100 on, wrapping within 11 bits), with
    four signals each: the frame counter, its complement, a Motorola field and a bit."""
    with open(path, "w") as f:
        f.write('VERSION ""\nBU_: Gen\n')
        for i in range(ids):
            f.write(f"BO_ {(0x100 + i) & 0x7FF} M{i}: 8 Gen\n"
                    ' SG_ Sequence : 0|32@1+ (1,0) [0|0] "" Gen\n'
                    ' SG_ Inverse : 32|32@1+ (0.5,-3) [0|0] "V" Gen\n'
                    ' SG_ Word : 15|16@0- (1,0) [0|0] "" Gen\n'
                    ' SG_ Bit : 63|1@1+ (1,0) [0|0] "" Gen\n')


def scenario(talvo, d, name, rate, ids, seconds, warmup=5, dbc=None):
    # An unlimited emulated bus: 8,000 frames of 8 bytes a second are more than a 1 Mbit/s bus
    # carries at worst-case stuffing, and the full rate is the USB link's.
    p = subprocess.Popen([talvo, "--virtual=C0FFEE", f"--traffic={rate},{ids}", "--unlimited-bus",
                          "monitor", *(["--dbc", dbc] if dbc else [])],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        m = re.search(r"(http://[^/\s]+)/\?token=([0-9a-f]+)", p.stdout.readline())
        base, token = m.group(1), m.group(2)
        d.get(f"{base}/?token={token}")
        d.execute_cdp_cmd("Performance.enable", {})
        time.sleep(warmup)  # the page has built its rows; the figures are of the steady state
        s0, t0, c0 = get(base, token, "/api/stats"), time.monotonic(), proc_cpu_s(p.pid)
        m0, n0 = metrics(d), d.execute_script("return window.talvoStats.messages")
        st0 = counters(get(base, token, "/api/state"))
        time.sleep(seconds)
        s1, t1, c1 = get(base, token, "/api/stats"), time.monotonic(), proc_cpu_s(p.pid)
        m1, n1 = metrics(d), d.execute_script("return window.talvoStats.messages")
        state = get(base, token, "/api/state")
        st1 = counters(state)
        rows = sum(len(p_["rows"]) for mod in state["modules"] for p_ in mod["ports"])
    finally:
        p.send_signal(2)
        p.wait(timeout=30)
    span = t1 - t0
    fps = (st1[0] - st0[0]) / span
    own = (s1["readerCpuNs"] + s1["streamCpuNs"] + s1["txCpuNs"]
           - s0["readerCpuNs"] - s0["streamCpuNs"] - s0["txCpuNs"]) / 1e9 / span
    r = {
        "scenario": name, "seconds": round(span, 1), "frames_per_s": round(fps),
        # A monitor that fell behind would fill the library's receive ring, whose drops count.
        "ids": rows, "frames_dropped": st1[1],
        "monitor_cpu_cores": round(own, 4),
        "monitor_cpu_per_1000_fps": round(own / (fps / 1000), 5) if fps else None,
        "process_cpu_cores": round((c1 - c0) / span, 3),
        "bytes_per_s_to_page": round((s1["bytesSent"] - s0["bytesSent"]) / span),
        "page_updates_per_s": round((n1 - n0) / span, 1),
        "page_main_thread_busy": round((m1["TaskDuration"] - m0["TaskDuration"]) / span, 3),
        "page_heap_mb": round(m1["JSHeapUsedSize"] / 1e6, 1),
        "page_heap_growth_mb": round((m1["JSHeapUsedSize"] - m0["JSHeapUsedSize"]) / 1e6, 2),
    }
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("talvo")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--ten-minutes", action="store_true")
    a = ap.parse_args()
    seconds = a.seconds or (600 if a.ten_minutes else 15 if a.quick else 60)
    o = Options()
    for arg in ("--headless=new", "--disable-gpu", "--window-size=1400,1000", "--disable-dev-shm-usage"):
        o.add_argument(arg)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    results = []
    try:
        # A 1 Mbit/s bus's rate on each port, and the module's full receive rate (168,000 frames/s
        # for the two ports together).
        results.append(scenario(a.talvo, d, "2 x 8,000 frames/s, 2 x 2,000 IDs", 8000, 2000, seconds))
        # The goal's 2,000 IDs over the module: 1,000 on each port.
        results.append(scenario(a.talvo, d, "2 x 8,000 frames/s, 2 x 1,000 IDs", 8000, 1000, seconds))
        results.append(scenario(a.talvo, d, "2 x 84,000 frames/s, 2 x 2,000 IDs", 84000, 2000,
                                min(seconds, 30)))
        # The first again, every frame decoded into four signals with a DBC file that knows
        # every ID: the reader's cost of decoding against that of taking the frames.
        with tempfile.TemporaryDirectory() as tmp:
            dbc = os.path.join(tmp, "traffic.dbc")
            traffic_dbc(dbc, 2000)
            results.append(scenario(a.talvo, d, "the first, decoded (4 signals)", 8000, 2000,
                                    seconds, dbc=dbc))
    finally:
        d.quit()
    print("\ntalvo monitor benchmark")
    keys = [k for k in results[0] if k != "scenario"]
    print(f"{'':28}" + "".join(f"{r['scenario']:>35}" for r in results))
    for k in keys:
        print(f"{k:28}" + "".join(f"{str(r[k]):>35}" for r in results))
    print("goals: monitor_cpu_cores <= 0.05 at 16,000 frames/s; bytes_per_s_to_page <= 200000 at 2,000 IDs; "
          "page_updates_per_s >= 10; page_main_thread_busy <= 0.20; heap growth <= 10 MB in 10 min; "
          "frames_dropped 0")
    print(json.dumps(results))


if __name__ == "__main__":
    main()
