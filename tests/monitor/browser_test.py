#!/usr/bin/env python3
"""talvo monitor in a real browser: Debian's headless Chromium, driven by Selenium, against
emulated modules (--virtual) with traffic. What a user relies on: the IDs sent appear with their
data and counts, a changed byte is marked, a transmit-list frame arrives on the other port, an
unplug and a replug show in the module panel, and the server refuses requests without the token,
with a foreign Host or Origin, and bad input, each with a 4xx and a message.

    browser_test.py TALVO SCREENSHOT_DIR

Saves screenshots of the page into SCREENSHOT_DIR and prints their paths."""
import http.client
import json
import os
import re
import select
import socket
import subprocess
import sys
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

TALVO, OUT = sys.argv[1], sys.argv[2]
HERE = os.path.dirname(os.path.abspath(__file__))
DEADLINE_S = int(os.environ.get('DEADLINE_S', 60))  # every wait ends on its outcome; this only bounds a failure
DEBUG = None


def wait_for(what, check, timeout=DEADLINE_S):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the element is being redrawn
            last = e
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what} (last: {last!r})" + (f" rows {DEBUG()}" if DEBUG else ""))


class Monitor:
    """talvo monitor running with these global options, its URL read from its output."""

    def __init__(self, *options, dbc=()):
        words = [w for f in dbc for w in ("--dbc", f)]
        self.proc = subprocess.Popen([TALVO, *options, "monitor", *words], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"(http://[^/\s]+)/\?token=([0-9a-f]+)", line)
        assert m, f"no URL in {line!r}: {self.proc.stderr.read() if self.proc.poll() is not None else ''}"
        self.base, self.token = m.group(1), m.group(2)
        self.url = f"{self.base}/?token={self.token}"
        self.hostport = urllib.parse.urlsplit(self.base).netloc

    def request(self, method, path, body=None, headers=None):
        """(status, body) of one request, with the headers given and nothing else."""
        conn = http.client.HTTPConnection(self.hostport, timeout=20)
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in (headers or {}).items():
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders()
        try:
            if body is not None:
                conn.send(body)
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace")
        except (BrokenPipeError, ConnectionResetError):
            # The server may answer a body it will not take before it is all sent.
            r = conn.getresponse()
            return r.status, r.read().decode(errors="replace")
        finally:
            conn.close()

    def post(self, path, obj=None, raw=None, **headers):
        h = {"Host": self.hostport, "Origin": self.base, "X-Talvo-Token": self.token,
             "Content-Type": "application/json"}
        h.update({k.replace("_", "-"): v for k, v in headers.items()})
        h = {k: v for k, v in h.items() if v is not None}
        return self.request("POST", path, raw if raw is not None else json.dumps(obj).encode(), h)

    def stop(self):
        self.proc.send_signal(2)  # Ctrl-C
        try:
            status = self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("talvo monitor did not end on Ctrl-C")
        assert status == 0, f"talvo monitor exited with {status}: {self.proc.stderr.read()}"


def browser():
    o = Options()
    for a in ("--headless=new", "--disable-gpu", "--window-size=1400,1100",
              "--disable-dev-shm-usage"):
        o.add_argument(a)
    if os.geteuid() == 0:
        o.add_argument("--no-sandbox")
    o.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def check_server_refusals(m):
    host = {"Host": m.hostport}
    status, body = m.request("GET", "/", headers=host)
    assert status == 403 and "token" in body, (status, body)
    status, body = m.request("GET", "/api/state", headers={"Host": m.hostport, "Cookie": "x=1"})
    assert status == 403, status
    status, body = m.request("GET", "/api/state",
                             headers={"Host": "rebind.example:80", "X-Talvo-Token": m.token})
    assert status == 403 and "Host" in body, (status, body)
    status, _ = m.request("GET", "/api/state", headers={"Host": m.hostport, "X-Talvo-Token": m.token})
    assert status == 200, status
    # Refused from its headers alone: the server answers before the 8 MB it was promised, which
    # never come (it would otherwise wait for them until its read time-out).
    for headers in ({"Host": m.hostport}, {"Host": m.hostport, "X-Talvo-Token": m.token}):
        with socket.create_connection(m.hostport.rsplit(":", 1), timeout=5) as s:
            s.sendall(("POST /api/send HTTP/1.1\r\n" +
                       "".join(f"{k}: {v}\r\n" for k, v in headers.items()) +
                       f"Origin: {m.base}\r\nContent-Length: 8000000\r\n\r\n").encode())
            answer = s.recv(200).decode(errors="replace")
        want = "403" if "X-Talvo-Token" not in headers else "413"
        assert answer.startswith("HTTP/1.1 " + want), (headers, answer)
    frame = {"port": "C0FFEE:1", "frame": "123#11"}
    status, body = m.post("/api/send", frame, Origin="http://evil.example")
    assert status == 403 and "Origin" in body, (status, body)
    status, body = m.post("/api/send", frame, Origin=None)
    assert status == 403, (status, body)
    status, body = m.post("/api/send", frame, X_Talvo_Token=None)
    assert status == 403, (status, body)
    # Bad input: each a 4xx with a message, and the server goes on serving.
    cases = [
        ("malformed JSON", "/api/send", None, b'{"port": "C0FFEE:1", ', 400, "JSON"),
        ("not an object", "/api/send", [1, 2], None, 400, "object"),
        ("bad frame", "/api/send", {"port": "C0FFEE:1", "frame": "123#XYZ"}, None, 400, "frame"),
        ("port 3", "/api/send", {"port": "C0FFEE:3", "frame": "123#11"}, None, 400, "port"),
        ("unknown module", "/api/send", {"port": "BEEF:1", "frame": "123#11"}, None, 404, "BEEF"),
        ("period 0", "/api/tx", {"op": "add", "port": "C0FFEE:1", "frame": "123#11", "period": 0},
         None, 400, "period"),
        ("period 1e9 ms", "/api/tx",
         {"op": "add", "port": "C0FFEE:1", "frame": "123#11", "period": 1000000000}, None, 400,
         "period"),
        ("period as text", "/api/tx",
         {"op": "add", "port": "C0FFEE:1", "frame": "123#11", "period": "5"}, None, 400, "period"),
        ("unknown op", "/api/tx", {"op": "explode"}, None, 400, "op"),
        ("no such entry", "/api/tx", {"op": "stop", "id": 999}, None, 404, "999"),
    ]
    for name, path, obj, raw, want, word in cases:
        status, body = m.post(path, obj, raw)
        assert status == want and word in body, f"{name}: {status} {body!r}, wanted {want} ({word})"
    # A body of 100 MB: the server answers from the headers, so the body is sent only until the
    # answer is there, as a client that watches for an early answer does.
    answer = b""
    with socket.create_connection(m.hostport.rsplit(":", 1), timeout=20) as s:
        s.sendall((f"POST /api/send HTTP/1.1\r\nHost: {m.hostport}\r\nOrigin: {m.base}\r\n"
                   f"X-Talvo-Token: {m.token}\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {100 * 1024 * 1024}\r\n\r\n").encode())
        chunk, left = b"x" * (1 << 20), 100
        while left and not select.select([s], [], [], 0)[0]:
            if select.select([s], [s], [], 5)[1] and not select.select([s], [], [], 0)[0]:
                try:
                    s.sendall(chunk)
                except OSError:
                    break
                left -= 1
        while b"\r\n\r\n" not in answer:
            part = s.recv(4096)
            if not part:
                break
            answer += part
    assert answer.startswith(b"HTTP/1.1 413"), answer[:200]
    status, body = m.request("GET", "/api/filter?q=123:7FF,zz",
                             headers={"Host": m.hostport, "X-Talvo-Token": m.token})
    assert status == 400, (status, body)
    status, _ = m.request("GET", "/api/state", headers={"Host": m.hostport, "X-Talvo-Token": m.token})
    assert status == 200, status
    print("server: no token, foreign Host and Origin refused (403); bad input refused with 4xx")


def check_stalled_page(m):
    """A page that stops reading its stream slows neither the reading of the module nor the
    other requests: with 2 x 20,000 frames/s, the library's ring (102,399 frames a port) would
    overflow within 6 s if the reader waited for the stalled stream."""
    import socket
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    host, port = m.hostport.rsplit(":", 1)
    s.connect((host, int(port)))
    s.sendall(f"GET /events HTTP/1.1\r\nHost: {m.hostport}\r\nX-Talvo-Token: {m.token}\r\n\r\n".encode())
    auth = {"Host": m.hostport, "X-Talvo-Token": m.token}
    try:
        start = json.loads(m.request("GET", "/api/stats", headers=auth)[1])["framesTaken"]
        end = time.monotonic() + 8
        while time.monotonic() < end:
            status, body = m.request("GET", "/api/stats", headers=auth)
            assert status == 200, status
            time.sleep(0.5)
        status, body = m.request("GET", "/api/state", headers=auth)
        state = json.loads(body)
        taken = json.loads(m.request("GET", "/api/stats", headers=auth)[1])["framesTaken"] - start
        dropped = sum(p["counters"]["rxDropped"] for p in state["modules"][0]["ports"])
        assert dropped == 0, f"{dropped} frames dropped while a page stalled"
        assert taken > 8 * 2 * 20000 * 0.5, f"only {taken} frames taken in 8 s"
    finally:
        s.close()
    print(f"server: a stalled page; {taken} frames taken in 8 s, none dropped")


def rows(d, port):
    """{ID text: [dlc, data, count]} of a port's receive list as the page shows it."""
    out = {}
    for tr in d.find_elements(By.CSS_SELECTOR, f'.port[data-port="{port}"] tbody tr'):
        cells = tr.find_elements(By.TAG_NAME, "td")
        out[cells[0].text] = [cells[1].text, cells[2].text.replace(" ", ""), cells[3].text.replace(",", "")]
    return out


def set_form(d, port, frame, period=""):
    Select(d.find_element(By.ID, "tx-port")).select_by_value(port)
    for field, value in (("tx-frame", frame), ("tx-period", period)):
        e = d.find_element(By.ID, field)
        e.clear()
        if value:
            e.send_keys(value)


def check_page(d, m):
    global DEBUG
    DEBUG = lambda: (rows(d, "C0FFEE:2"), d.find_element(By.ID, "tx-status").text)
    d.get(m.url)
    # The token moved into the cookie: the address bar no longer shows it.
    wait_for("the redirect to /", lambda: d.current_url.rstrip("/") == m.base)
    wait_for("the generator's IDs on C0FFEE:2", lambda: "100" in rows(d, "C0FFEE:2"))
    wait_for("the port in the transmit form",
             lambda: "C0FFEE:1" in [o.get_attribute("value") for o in
                                    d.find_elements(By.CSS_SELECTOR, "#tx-port option")])

    # The plots' legends: each port's latest figure, and the time only with the cursor on the
    # plot, as a 24-hour clock.
    def legend():
        """[(label, value)] of the frames/s plot's legend entries in sight."""
        return [tuple(x) for x in d.execute_script("""return [...document.querySelectorAll(
            '#plot-rate .u-legend tr')].filter(tr => tr.offsetParent)
            .map(tr => [tr.querySelector('th').textContent, tr.querySelector('td').textContent])""")]

    def latest_only(entries):
        return [x[0] for x in entries] == ["C0FFEE:1", "C0FFEE:2"] and all(
            re.fullmatch(r"[1-9][\d,]*", x[1]) for x in entries)
    wait_for("the latest frames/s in the legend", lambda: latest_only(legend()))
    ActionChains(d).move_to_element(d.find_element(By.CSS_SELECTOR, "#plot-rate .u-over")).perform()
    wait_for("the time under the cursor", lambda: legend()[0][0] == "time" and re.fullmatch(
        r"([01]\d|2[0-3]):[0-5]\d:[0-5]\d", legend()[0][1]))
    ActionChains(d).move_to_element(d.find_element(By.TAG_NAME, "h1")).perform()
    wait_for("no time off the plot", lambda: latest_only(legend()))

    # Three frames sent once from port 1 arrive on port 2, with their data and count.
    set_form(d, "C0FFEE:1", "123#DEADBEEF")
    # Each click waits for the frame before it to arrive: the row that it adds to port 2's list
    # moves the transmit form down, and a click aimed at the button while the row comes in may
    # land above it.
    for n in range(1, 4):
        d.find_element(By.ID, "tx-send").click()
        wait_for("ok", lambda: d.find_element(By.ID, "tx-status").text == "ok")
        d.execute_script("document.getElementById('tx-status').textContent = ''")
        wait_for(f"123 {n} times on C0FFEE:2", lambda: rows(d, "C0FFEE:2").get("123", [0, 0, 0])[2] == str(n))
    wait_for("123 three times on C0FFEE:2",
             lambda: rows(d, "C0FFEE:2").get("123") == ["4", "DEADBEEF", "3"])
    assert "123" not in rows(d, "C0FFEE:1"), "port 1 received its own frame"

    # One byte changes: that byte is marked, the others are not, and the mark goes again. The
    # page marks a byte from the time of the message that brings its change for MARK_MS, and
    # draws the list with each message (10 a second) or, without them, every 250 ms: so the mark
    # goes with the first drawing at or after its deadline. The times of the drawings of port 2's
    # list are what the mark's bounds are measured from, as the page itself measures them (on 2
    # loaded cores a message may come late, and the mark with it).
    d.execute_script("""
        window.draws = [];
        const draw = window.pageDraw = PortList.prototype.draw;
        PortList.prototype.draw = function (now = performance.now()) {
            if (this.name === 'C0FFEE:2' && window.draws.length < 10000) window.draws.push(now);
            return draw.call(this, now);
        };
        const tr = document.querySelector('.port[data-port="C0FFEE:2"] tr[data-id="123"]');
        window.marks = [];
        const bytes = [...tr.querySelectorAll('td.data b')];
        new MutationObserver(() => bytes.forEach((b, i) => {
            const on = b.classList.contains('chg');
            const last = window.marks.filter(m => m[0] === i).pop();
            if (on !== (last ? last[1] : false)) window.marks.push([i, on, performance.now()]);
        })).observe(tr, {subtree: true, attributes: true, attributeFilter: ['class']});""")
    set_form(d, "C0FFEE:1", "123#DEADBEFF")
    d.find_element(By.ID, "tx-send").click()
    wait_for("the changed frame", lambda: rows(d, "C0FFEE:2").get("123") == ["4", "DEADBEFF", "4"])
    marks = wait_for("the mark to come and go",
                     lambda: (lambda ms: ms if len(ms) >= 2 else None)(d.execute_script("return window.marks")))
    assert [x[0] for x in marks] == [3, 3] and [x[1] for x in marks] == [True, False], marks
    draws, mark_ms = d.execute_script("return [window.draws, MARK_MS]")
    d.execute_script("PortList.prototype.draw = window.pageDraw")
    # The drawing that showed the mark (its time is that of the message that brought the
    # change), the one that took it away, and the one before that.
    on = max(t for t in draws if t <= marks[0][2])
    off = max(t for t in draws if t <= marks[1][2])
    before = max(t for t in draws if t < off)
    held = marks[1][2] - marks[0][2]
    assert off - on >= mark_ms, f"the mark went {off - on:.0f} ms after it came, not {mark_ms}"
    assert before < on + mark_ms, \
        f"the mark stayed on through a drawing {before - on:.0f} ms after it came ({off - on:.0f} ms in all)"
    # Seen by the observer, after each drawing's task: the same span, give or take those tasks.
    assert abs(held - (off - on)) <= 250, (held, on, off)

    # A refused frame says why on the page.
    set_form(d, "C0FFEE:1", "123#XYZ")
    d.find_element(By.ID, "tx-send").click()
    wait_for("the refusal", lambda: "frame" in d.find_element(By.ID, "tx-status").text
             and "bad" in d.find_element(By.ID, "tx-status").get_attribute("class"))

    # A transmit-list entry every 20 ms; stopped, every frame it sent has arrived on port 2.
    set_form(d, "C0FFEE:1", "456#0102", "20")
    d.find_element(By.ID, "tx-add").click()
    wait_for("456 sending", lambda: int(rows(d, "C0FFEE:2").get("456", ["", "", "0"])[2]) >= 10)
    d.find_element(By.ID, "tx-stopall").click()

    def sent_and_received():
        cells = d.find_elements(By.CSS_SELECTOR, "#tx-table tbody tr td")
        if len(cells) < 6 or cells[5].text != "idle":
            return None
        sent, got = int(cells[4].text), int(rows(d, "C0FFEE:2")["456"][2])
        return (sent, got) if sent == got else None
    sent, _ = wait_for("every frame sent to arrive", sent_and_received)
    assert rows(d, "C0FFEE:2")["456"][1] == "0102"
    # Sorting by count puts the generator's ID (the busiest) first.
    Select(d.find_element(By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] select')).select_by_value("count")
    wait_for("sorted by count", lambda: d.find_element(
        By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] tbody tr').get_attribute("data-id") == "100")
    # The filter in dump's syntax leaves only 123.
    f = d.find_element(By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] input.filter')
    f.send_keys("123:7FF")
    wait_for("the filter", lambda: [tr.get_attribute("data-id") for tr in d.find_elements(
        By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] tbody tr') if tr.is_displayed()] == ["123"])
    # The trace honours it: a frame sent now is there, and nothing that does not pass.
    set_form(d, "C0FFEE:1", "123#0A0B")
    d.find_element(By.ID, "tx-send").click()
    wait_for("123#0A0B in the trace", lambda: any(t[2].endswith("0A 0B") for t in trace(d, "C0FFEE:2")))
    assert {t[1] for t in trace(d, "C0FFEE:2")} == {"123"}, trace(d, "C0FFEE:2")
    # Emptied as a user empties it: its hint shows again, as in the other port's empty field.
    f.send_keys(Keys.CONTROL, "a")
    f.send_keys(Keys.BACKSPACE)
    assert f.get_attribute("value") == "" and f.get_attribute("placeholder"), f.get_attribute("value")
    wait_for("no filter", lambda: len([tr for tr in d.find_elements(
        By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] tbody tr') if tr.is_displayed()]) > 1)

    # Unfiltered, the generator's frames come into the trace in the order of their times.
    lines = wait_for("50 frames of 100 in the trace", lambda: (lambda t: t if sum(
        1 for x in t if x[1] == "100") >= 50 else None)(held_trace(d, "C0FFEE:2")))
    times = [t[0] for t in lines if t[0] is not None]
    assert times == sorted(times), times
    # The box shows the newest of them, at its bottom.
    shown = trace(d, "C0FFEE:2")
    assert shown and shown[-1][2] == held_trace(d, "C0FFEE:2")[-1][2], (shown, lines[-3:])
    # Paused, it stays as it is while messages come; resumed, it goes on after a mark.
    d.find_element(By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] .trace-pause').click()
    still, kept = trace(d, "C0FFEE:2"), held_trace(d, "C0FFEE:2")
    seen = d.execute_script("return window.talvoStats.messages")
    wait_for("5 messages", lambda: d.execute_script("return window.talvoStats.messages") >= seen + 5)
    assert trace(d, "C0FFEE:2") == still and held_trace(d, "C0FFEE:2") == kept, "the paused trace moved"
    d.find_element(By.CSS_SELECTOR, '.port[data-port="C0FFEE:2"] .trace-pause').click()
    wait_for("frames after the pause", lambda: trace(d, "C0FFEE:2")[-1][0] > still[-1][0])
    assert "⋯ paused" in [x[2] for x in held_trace(d, "C0FFEE:2")]
    print(f"page: IDs with data and counts, a changed byte marked {held:.0f} ms (drawings "
          f"{off - on:.0f} ms apart, the one before {before - on:.0f} ms after it came), "
          f"{sent} transmit-list frames arrived, sort and filter; the trace in order, "
          f"filtered and paused")


def trace(d, port):
    """[(ms, ID, line)] of the lines of a port's trace in the document (those in sight), top
    to bottom, without its gap lines."""
    return d.execute_script(f"""return [...document.querySelectorAll('.port[data-port="{port}"] .trace div')]
        .filter(e => e.dataset.t).map(e => [Number(e.dataset.t), e.dataset.id, e.textContent])""")


def held_trace(d, port):
    """[(ms or None for a gap, ID, line)] of every line the trace holds, oldest first."""
    return d.execute_script(f"return window.talvoTrace('{port}')")


def signal_value(d, port, row, name):
    """(value, unit) of a signal in a row opened on the page, or None."""
    for line in d.find_elements(By.CSS_SELECTOR, f'.port[data-port="{port}"] tr.sigs .sig[data-signal="{name}"]'):
        return (line.find_element(By.CSS_SELECTOR, ".sig-value").text,
                line.find_element(By.CSS_SELECTOR, ".sig-unit").text)
    return None


def open_row(d, port, row):
    cell = wait_for(f"{row} known on {port}", lambda: d.find_element(
        By.CSS_SELECTOR, f'.port[data-port="{port}"] tr.known[data-id="{row}"] td.id'))
    cell.click()


def click_signal(d, port, name, target):
    Select(d.find_element(By.ID, "sig-target")).select_by_value(target)
    d.find_element(By.CSS_SELECTOR,
                   f'.port[data-port="{port}"] tr.sigs .sig[data-signal="{name}"] button').click()


def plot_points(d, plot, series):
    """[(t, latest, max, min)] of a signal's series in a signal plot, where it has a value."""
    plots = d.execute_script("return window.talvoSignalPlots || []")
    p = [x for x in plots if x["id"] == plot]
    if not p or not p[0]["data"]:
        return []
    data = p[0]["data"]
    col = 1 + 3 * series
    return [(data[0][i], data[col][i], data[col + 1][i], data[col + 2][i])
            for i in range(len(data[0])) if data[col][i] is not None]


def check_signals(d, m):
    """Decoded signals: a file given on the command line and one loaded from the page (a bad one
    refused with its line); a signal's value and unit for a frame sent; a plotted ramp."""
    d.get_log("browser")  # the previous monitor's stream, which ended with it
    d.get(m.url)
    wait_for("the file of --dbc", lambda: "traffic.dbc" in d.find_element(By.ID, "dbc-files").text)
    bad = os.path.join(OUT, "bad.dbc")
    with open(bad, "w") as f:
        f.write('BU_: A\nBO_ 291 Probe: 4 A\n SG_ Voltage : 0|16@1+ (0.5,0) [0|0] "V" A\n'
                ' SG_ Speed : 23|16@0+ (1,0) [0|0 "rpm" A\n')
    d.find_element(By.ID, "dbc-file").send_keys(bad)
    status = wait_for("the refusal", lambda: (lambda t: t if "bad.dbc:4" in t else None)(
        d.find_element(By.ID, "dbc-status").text))
    probe = os.path.join(OUT, "probe.dbc")
    with open(probe, "w") as f:
        f.write('BU_: A\nBO_ 291 Probe: 4 A\n SG_ Voltage : 0|16@1+ (0.5,0) [0|0] "V" A\n'
                ' SG_ Speed : 23|16@0+ (1,0) [0|0] "rpm" A\n')
    d.find_element(By.ID, "dbc-file").send_keys(probe)
    wait_for("the file loaded", lambda: "probe.dbc" in d.find_element(By.ID, "dbc-files").text)

    # A frame sent from port 1 decodes on port 2: DE AD little-endian x 0.5, BE EF big-endian.
    wait_for("the port in the transmit form",
             lambda: "C0FFEE:1" in [o.get_attribute("value") for o in
                                    d.find_elements(By.CSS_SELECTOR, "#tx-port option")])
    set_form(d, "C0FFEE:1", "123#DEADBEEF")
    d.find_element(By.ID, "tx-send").click()
    open_row(d, "C0FFEE:2", "123")
    wait_for("Voltage", lambda: signal_value(d, "C0FFEE:2", "123", "Voltage") == ("22255", "V"))
    wait_for("Speed", lambda: signal_value(d, "C0FFEE:2", "123", "Speed") == ("48879", "rpm"))

    # The generator's sequence number on 100: plotted, its line follows the ramp.
    open_row(d, "C0FFEE:2", "100")
    wait_for("Sequence", lambda: signal_value(d, "C0FFEE:2", "100", "Sequence"))
    click_signal(d, "C0FFEE:2", "Sequence", "new")
    wait_for("plot 1", lambda: d.find_element(By.ID, "sig-target").find_elements(By.CSS_SELECTOR, 'option[value="1"]'))
    click_signal(d, "C0FFEE:2", "Inverse", "1")  # the same plot
    click_signal(d, "C0FFEE:2", "Phase", "new")  # a plot of its own
    points = wait_for("30 intervals of the ramp", lambda: (lambda p: p if len(p) >= 30 else None)(
        plot_points(d, 1, 0)))
    plots = d.execute_script("return window.talvoSignalPlots")
    assert [p["signals"] for p in plots] == [["Traffic.Sequence", "Traffic.Inverse"], ["Traffic.Phase"]], plots
    latest = [p[1] for p in points]
    assert all(b > a for a, b in zip(latest, latest[1:])), f"not a ramp: {latest}"
    assert all(lo <= v <= hi for _, v, hi, lo in points), points
    # Several frames of 100 in each 100 ms: an interval's band spans their sequence numbers.
    wide = sum(1 for _, v, hi, lo in points if hi > lo)
    assert wide >= len(points) // 2, f"{wide} of {len(points)} intervals with a band: {points}"
    inverse = plot_points(d, 1, 1)
    assert inverse and all(v == 0xFFFFFFFF - s for (t, s, _, _), (t2, v, _, _) in zip(points, inverse) if t == t2)
    print(f"page: signals of a sent frame (22255 V, 48879 rpm); a bad file refused ({status}); "
          f"a plotted ramp over {len(points)} intervals, {wide} with a band")


def badge(d):
    b = d.find_element(By.CSS_SELECTOR, '.module[data-serial="00C0FFEE"] .badge')
    return b.get_attribute("data-state")


def check_unplug(d, m):
    d.get(m.url)
    wait_for("present", lambda: badge(d) == "present")
    wait_for("unplugged", lambda: badge(d) == "unplugged")
    why = d.find_element(By.CSS_SELECTOR, '.module[data-serial="00C0FFEE"] .why').text
    assert "unplugged" in why, why
    # A send to the unplugged module is refused, and the page says why.
    set_form(d, "C0FFEE:1", "123#11")
    d.find_element(By.ID, "tx-send").click()
    wait_for("the refusal", lambda: "unplugged" in d.find_element(By.ID, "tx-status").text)
    wait_for("present again", lambda: badge(d) == "present")
    card = d.find_element(By.CSS_SELECTOR, '.module[data-serial="00C0FFEE"]').text
    assert "2 times" in card, card
    before = int(rows(d, "C0FFEE:2")["100"][2])
    wait_for("frames after the replug", lambda: int(rows(d, "C0FFEE:2")["100"][2]) > before)
    print("page: unplug (with its reason) and replug in the module panel")


def main():
    os.makedirs(OUT, exist_ok=True)
    d = browser()
    try:
        m = Monitor("--virtual=C0FFEE", "--traffic=100,16")
        try:
            check_server_refusals(m)
            check_page(d, m)
            shot = os.path.join(OUT, "monitor.png")
            d.execute_script("window.scrollTo(0, 0)")
            d.save_screenshot(shot)
            d.find_element(By.ID, "theme").click()
            dark = os.path.join(OUT, "monitor-dark.png")
            d.save_screenshot(dark)
            d.find_element(By.ID, "theme").click()
            print(f"screenshots: {shot} {dark}")
            errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"
                      and "/api/" not in e["message"]]
            assert not errors, errors
        finally:
            m.stop()
        m = Monitor("--virtual=C0FFEE", "--traffic=1000,16", dbc=[os.path.join(HERE, "traffic.dbc")])
        try:
            check_signals(d, m)
            d.execute_script("document.getElementById('sigplots-box').scrollIntoView(); scrollBy(0, -56)")
            shot = os.path.join(OUT, "monitor-signals.png")
            d.save_screenshot(shot)
            print(f"screenshot: {shot}")
            errors = [e for e in d.get_log("browser") if e["level"] == "SEVERE"
                      and "/api/" not in e["message"]]
            assert not errors, errors
        finally:
            m.stop()
        m = Monitor("--virtual=C0FFEE", "--traffic=20000,500", "--unlimited-bus")
        try:
            check_stalled_page(m)
        finally:
            m.stop()
        m = Monitor("--virtual=C0FFEE", "--traffic=50",
                    "--virtual-fault=C0FFEE:unplug-after=3000",
                    "--virtual-fault=C0FFEE:replug-after=4000")
        try:
            check_unplug(d, m)
        finally:
            m.stop()
    finally:
        d.quit()


if __name__ == "__main__":
    main()
