// talvo monitor's page. The server sends, ten times a second, what changed since its previous
// message (rows of the receive lists, the module panel, the transmit list, the ports' seconds);
// this script keeps the tables and the plots in step with it and asks the server for sends.
'use strict';

const SILENT_MS = 3000;    // an ID silent this long fades
const MARK_MS = 1000;      // a changed byte stays marked this long
const AGE_EVERY_MS = 250;  // without messages, ages, fading and marks are redrawn this often
const SORT_EVERY_MS = 1000;

const $ = (id) => document.getElementById(id);
const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
};

// ---- theme ------------------------------------------------------------------------------------
const root = document.documentElement;
const savedTheme = localStorage.getItem('talvo-theme');
if (savedTheme ? savedTheme === 'dark' : matchMedia('(prefers-color-scheme: dark)').matches)
  root.classList.add('dark');
$('theme').addEventListener('click', () => {
  root.classList.toggle('dark');
  localStorage.setItem('talvo-theme', root.classList.contains('dark') ? 'dark' : 'light');
  plots.rebuild();
  signals.rebuild();
});
const cssVar = (name) => getComputedStyle(root).getPropertyValue(name).trim();

// ---- time -------------------------------------------------------------------------------------
// Times in messages are ms since the monitor started; serverNow() estimates that clock now.
let serverT = 0, receivedAt = 0, startWallMs = 0;
const serverNow = () => serverT + (performance.now() - receivedAt);

// ---- formatting -------------------------------------------------------------------------------
const hex = (v, digits) => v.toString(16).toUpperCase().padStart(digits, '0');
const idText = (key) => (key & 0x80000000) ? hex((key & 0x1FFFFFFF) >>> 0, 8) : hex(key & 0x7FF, 3);
const ageText = (ms) => ms < 1000 ? (ms / 1000).toFixed(2) + ' s' : ms < 60000 ? (ms / 1000).toFixed(1) + ' s'
  : ms < 3600000 ? Math.floor(ms / 60000) + ' min' : Math.floor(ms / 3600000) + ' h';
const ms = (v) => v ? v.toFixed(v < 10 ? 2 : 1) : '–';
const setText = (node, text) => { if (node.textContent !== text) node.textContent = text; };

// ---- what every plot shares -------------------------------------------------------------------
// Times on a plot's x axis are s since 1970, shown as the local clock, 24-hour: the hour and
// minute on the first tick and where the minute turns, the seconds alone on the ticks between
// (the plots span a minute or ten, so a date says nothing).
const two = (n) => String(n).padStart(2, '0');
const clockText = (sec) => {
  const d = new Date(Math.round(sec * 1000));
  const frac = Math.abs(sec - Math.round(sec)) > 1e-6 ? '.' + String(d.getMilliseconds()).padStart(3, '0').replace(/0+$/, '') : '';
  return [two(d.getHours()) + ':' + two(d.getMinutes()), ':' + two(d.getSeconds()) + frac];
};
const clockTicks = (u, splits) => {
  const whole = splits.every((v) => v == null || v % 60 === 0);
  let minute = null;
  return splits.map((v) => {
    if (v == null) return '';
    const [hm, sec] = clockText(v);
    if (whole) return hm;
    const text = hm === minute ? sec : hm + sec;
    minute = hm;
    return text;
  });
};
const timeAxis = (axis) => Object.assign({}, axis, { values: clockTicks, space: 64 });
// The x series: its legend entry shows the time under the cursor (to the second, or the tenth
// for the signals' 100 ms intervals), and goes while the cursor is off the plot, when the other
// entries show their latest values.
const timeSeries = (tenths) => ({ label: 'time', value: (u, v, s, idx) => {
  if (idx == null || v == null) return '';
  const d = new Date(v * 1000);
  return two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds()) +
    (tenths ? '.' + Math.floor(d.getMilliseconds() / 100) : '');
} });
const hideIdleTime = (u) => {
  const row = u.root.querySelector('.u-legend .u-series');
  if (row) row.hidden = u.legend.idx == null;
};
// A series' legend value: the one under the cursor, or with the cursor off the plot, the latest.
const legendValue = (format) => (u, v, sidx, idx) => {
  if (idx == null) {
    const d = u.data[sidx] || [];
    for (let i = d.length - 1; i >= 0; i--) if (d[i] != null) return format(d[i]);
    return '–';
  }
  return v == null ? '–' : format(v);
};
// Ports alternate a wide solid line and a narrow dashed one over it: two ports with the same
// values (both idle, both fed by one generator) still show both.
const portStroke = (i) => i % 2 ? { width: 1.5, dash: [7, 4] } : { width: 2.75 };

// ---- filters (dump's syntax, parsed by the server) ---------------------------------------------
function passes(filter, key, remote) {
  if (!filter || filter.filters.length === 0) return true;
  const word = (key | (remote ? 0x40000000 : 0)) >>> 0;
  const one = (f) => (((word & f.mask) >>> 0) === ((f.id & f.mask) >>> 0)) !== f.inverted;
  return filter.join ? filter.filters.every(one) : filter.filters.some(one);
}

// ---- a port's receive list --------------------------------------------------------------------
// Only the rows in sight are in the document: the list keeps every row's latest values in
// script, and a tall body with a top padding stands for the rows above and below. So a message
// costs the page the rows on screen, not the number of IDs, and style, layout and paint never
// walk thousands of rows.
const ROW_PX = 22;        // a row's height; style.css gives table.rx rows the same
const DETAIL_PX = 64;     // an opened row's signals until they are measured
const OVERSCAN_ROWS = 6;  // drawn beyond each edge, so that a small scroll shows no gap
const TRACE_LINES = 500;  // the trace keeps this many lines (the server keeps as many frames)
const TRACE_LINE_PX = 17; // a trace line's height; style.css gives .trace the same

class PortList {
  constructor(name) {
    this.name = name;
    this.rows = new Map();
    this.filter = null;
    this.sort = 'id';
    this.order = [];         // the rows that pass the filter, in the order shown
    this.orderStale = true;  // a row more, another sort or filter
    this.tops = [0];         // tops[i]: the offset of order[i] in the body; the last one its height
    this.shown = [];         // the elements in the body now
    this.lastSort = 0;
    this.history = new Map();  // second index -> [frames, load, dropped]
    const card = this.card = el('div', 'card port');
    card.dataset.port = name;
    const head = el('div', 'port-head');
    head.append(el('h2', '', name));
    this.figures = el('span', 'figures', '');
    head.append(this.figures);
    const sortSel = el('select');
    sortSel.setAttribute('aria-label', 'sort');
    for (const [v, t] of [['id', 'by ID'], ['rate', 'by rate'], ['count', 'by count']]) {
      const o = el('option', '', t);
      o.value = v;
      sortSel.append(o);
    }
    sortSel.addEventListener('change', () => { this.sort = sortSel.value; this.orderStale = true; this.draw(); });
    const filterIn = el('input');
    filterIn.placeholder = 'filter, as dump: 100:700,j';
    filterIn.title = "dump's filters: ID:MASK passes, ID~MASK blocks; any of them passes, all with j";
    filterIn.spellcheck = false;
    filterIn.className = 'filter';
    filterIn.setAttribute('aria-label', 'filter in dump\'s syntax');
    this.filterError = el('span', 'filter-error');
    let timer = 0;
    filterIn.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(() => this.setFilter(filterIn.value.trim()), 250);
    });
    head.append(sortSel, filterIn, this.filterError);
    card.append(head);
    const scroll = this.scroll = el('div', 'scroll');
    // The scroll position and the height in sight, as the last scroll and resize left them:
    // read while drawing, after another list changed the document, they would make the
    // browser lay it out there and then.
    this.top = 0;
    this.sight = 0;
    let pending = false;
    scroll.addEventListener('scroll', () => {
      this.top = scroll.scrollTop;
      if (pending) return;
      pending = true;
      requestAnimationFrame(() => { pending = false; this.draw(); });
    }, { passive: true });
    new ResizeObserver(() => { this.sight = scroll.clientHeight; this.draw(); }).observe(scroll);
    const table = el('table', 'grid rx');
    table.innerHTML = '<thead><tr><th>ID</th><th class="num">DLC</th><th>data</th><th class="num">count</th>' +
      '<th class="num">rate/s</th><th class="num">cycle ms</th><th class="num">jitter ms</th><th class="num">age</th></tr></thead>';
    this.thead = table.tHead;
    this.tbody = el('tbody');
    table.append(this.tbody);
    scroll.append(table);
    card.append(scroll);
    this.overflow = el('div', 'overflow');
    card.append(this.overflow);
    this.filterText = '';
    this.traceRuns = true;
    this.traceResumed = false;
    this.traceItems = [];  // oldest first: {key, remote, line} or {gap, line}
    const th = el('div', 'trace-head');
    th.append(el('h3', '', 'Trace'));
    this.tracePauseButton = el('button', 'trace-pause', 'pause');
    this.tracePauseButton.type = 'button';
    this.tracePauseButton.title = 'pause or resume the trace';
    this.tracePauseButton.addEventListener('click', () => this.tracePause(this.traceRuns));
    this.traceCount = el('span', 'figures', '');
    th.append(this.tracePauseButton, this.traceCount,
      el('span', 'figures', `the latest ${TRACE_LINES} frames that pass the filter; time in s`));
    this.traceBox = el('div', 'trace');
    this.traceBody = el('div', 'trace-body');
    this.traceBox.append(this.traceBody);
    this.tracePool = [];
    this.traceFollow = true;  // the view follows the newest line until it is scrolled up
    this.traceTop = 0;
    this.traceSight = 0;
    this.traceSetting = false;
    this.traceBox.addEventListener('scroll', () => {
      const top = this.traceBox.scrollTop;
      if (this.traceSetting) { this.traceSetting = false; return; }  // the script's own scroll
      this.traceTop = top;
      this.traceFollow = top + this.traceSight >= this.traceItems.length * TRACE_LINE_PX - 4;
      requestAnimationFrame(() => this.drawTrace(false));
    }, { passive: true });
    new ResizeObserver(() => { this.traceSight = this.traceBox.clientHeight; this.drawTrace(this.traceFollow); })
      .observe(this.traceBox);
    card.append(th, this.traceBox);
  }

  async setFilter(text) {
    if (!text) { this.filter = null; this.filterText = ''; this.filterError.textContent = ''; this.applyFilter(); return; }
    const r = await fetch('/api/filter?q=' + encodeURIComponent(text));
    const body = await r.json();
    if (!r.ok) { this.filterError.textContent = body.error; return; }
    this.filterError.textContent = '';
    this.filter = body;
    this.filterText = text;
    this.applyFilter();
  }

  applyFilter() {
    this.orderStale = true;
    this.draw();
    // The trace shows what passes from now on, and keeps of what it shows what passes.
    this.traceItems = this.traceItems.filter((x) => x.gap || passes(this.filter, x.key, x.remote));
    this.traceCountDue = true;
    this.drawTrace(true);
    signals.sendWatch();
  }

  // ---- the trace: the latest frames in the order they came, newest at the bottom ----
  // The server sends the frames of each message that pass the filter (the newest of them
  // when there are more than a message holds, with a gap before them); paused, it sends none.
  // As in the receive list, only the lines in sight are in the document.
  traceAdd(frames, gap) {
    const added = [];
    if (gap || this.traceResumed) {
      added.push({ gap: true, text: this.traceResumed ? '⋯ paused' : '⋯ frames left out (more than a message holds)' });
      this.traceResumed = false;
    }
    for (const [t, key, dlc, data, remote] of frames) {
      // Sent before the server had the filter that the list has now.
      if (!passes(this.filter, key, !!remote)) continue;
      const id = idText(key);
      const text = (t / 1000).toFixed(6).padStart(12) + '  ' + id.padEnd(key & 0x80000000 ? 8 : 3) +
        '  [' + dlc + ']  ' + (remote ? 'remote' : data.replace(/(..)(?!$)/g, '$1 '));
      added.push({ t, key, id, remote: !!remote, text });
    }
    if (!added.length) return;
    this.traceItems.push(...added);
    const extra = this.traceItems.length - TRACE_LINES;
    if (extra > 0) {
      this.traceItems.splice(0, extra);
      // A view scrolled up keeps its lines in sight as older ones go.
      if (!this.traceFollow) this.traceTop = Math.max(0, this.traceTop - extra * TRACE_LINE_PX);
    }
    this.traceCountDue = true;
    this.drawTrace(!this.traceFollow && extra > 0);
  }

  drawTrace(moved) {
    const items = this.traceItems, n = items.length, total = n * TRACE_LINE_PX;
    const sight = this.traceSight || 160;
    if (this.traceFollow) { this.traceTop = Math.max(0, total - sight); moved = true; }
    const first = Math.max(0, Math.floor(this.traceTop / TRACE_LINE_PX) - 2);
    const last = Math.min(n, Math.ceil((this.traceTop + sight) / TRACE_LINE_PX) + 2);
    while (this.tracePool.length < last - first) this.tracePool.push(el('div'));
    const lines = this.tracePool.slice(0, last - first);
    lines.forEach((line, i) => {
      const x = items[first + i];
      setText(line, x.text);
      const cls = x.gap ? 'gap' : '';
      if (line.className !== cls) line.className = cls;
      if (x.gap) { delete line.dataset.t; delete line.dataset.id; }
      else if (line.dataset.t !== String(x.t)) { line.dataset.t = x.t; line.dataset.id = x.id; }
    });
    if (lines.length !== this.traceBody.childElementCount) this.traceBody.replaceChildren(...lines);
    const pad = first * TRACE_LINE_PX + 'px', height = total + 'px';
    if (this.traceBody.style.paddingTop !== pad) this.traceBody.style.paddingTop = pad;
    if (this.traceBody.style.height !== height) this.traceBody.style.height = height;
    if (this.traceCountDue) {
      this.traceCountDue = false;
      let frames = 0;
      for (const x of items) if (!x.gap) frames++;
      setText(this.traceCount, frames + (frames === 1 ? ' frame' : ' frames'));
    }
    // Written last, after the lines: the browser lays the box out once, for the frame.
    if (moved) { this.traceSetting = true; this.traceBox.scrollTop = this.traceTop; }
  }

  tracePause(pause) {
    this.traceRuns = !pause;
    if (!pause) this.traceResumed = true;
    setText(this.tracePauseButton, pause ? 'resume' : 'pause');
    this.traceBox.classList.toggle('paused', pause);
    signals.sendWatch();
  }

  // [key, dlc, "data", count, rate, cycle ms, jitter ms, age ms, changed mask, remote, decoded];
  // the last fields are left out when 0.
  update(a, now, t) {
    const key = a[0], count = a[3], rate = a[4], mask = a[8] || 0, remote = !!a[9];
    let row = this.rows.get(key);
    if (!row) {
      row = this.add(key);
      this.orderStale = true;
    }
    // The server's mask has the bytes that changed in its latest second; a byte is marked for
    // MARK_MS from when the page first hears of its change, and again when it changes anew.
    const data = a[2], before = row.a ? row.a[2] : '', had = row.a ? row.a[8] || 0 : 0;
    for (let b = 0; b < 8; b++) {
      if (!(mask & (1 << b))) continue;
      const anew = !(had & (1 << b)) || data.substr(2 * b, 2) !== before.substr(2 * b, 2);
      if (anew) row.markUntil[b] = now + MARK_MS;
    }
    row.count_ = count; row.rate_ = rate; row.last = t - a[7]; row.a = a;
    if (row.remote !== remote) { row.remote = remote; if (this.filter) this.orderStale = true; }
    row.known = !!a[10];
    row.dirty = true;
  }

  add(key) {
    const row = { key, tr: null, bytes: null, markUntil: new Array(8).fill(0), marked: 0, last: 0,
                  remote: false, count_: 0, rate_: 0, a: null, dirty: false, known: false,
                  knownShown: false, silent: false, detail: null, detailPx: DETAIL_PX };
    this.rows.set(key, row);
    return row;
  }

  // The row's elements, made when it first comes into sight.
  dom(row) {
    if (row.tr) return row.tr;
    const tr = row.tr = el('tr');
    tr.dataset.id = idText(row.key);
    row.idCell = el('td', 'id', idText(row.key));
    row.idCell.addEventListener('click', () => { if (row.known) signals.toggle(this, row); });
    tr.append(row.idCell);
    row.dlc = el('td', 'num');
    const data = el('td', 'data');
    row.bytes = [];
    for (let b = 0; b < 8; b++) {
      const s = el('b');
      row.bytes.push(s);
      data.append(s);
    }
    row.remoteCell = el('i', '', '');
    data.append(row.remoteCell);
    row.count = el('td', 'num count');
    row.rate = el('td', 'num');
    row.cycle = el('td', 'num');
    row.jitter = el('td', 'num');
    row.age = el('td', 'num');
    tr.append(row.dlc, data, row.count, row.rate, row.cycle, row.jitter, row.age);
    tr.row = row;
    return tr;
  }

  render(row) {
    const [, dlc, data, count, rate, cycle, jitter, , , remote] = row.a;
    const bytes = data.length / 2;
    for (let b = 0; b < 8; b++) setText(row.bytes[b], b < bytes ? data.substr(2 * b, 2) : '');
    setText(row.dlc, String(dlc));
    setText(row.remoteCell, remote ? 'remote' : '');
    row.remoteCell.hidden = !remote;
    setText(row.count, count.toLocaleString('en-US'));
    setText(row.rate, String(rate));
    setText(row.cycle, ms(cycle));
    setText(row.jitter, ms(jitter));
    if (row.known !== row.knownShown) {
      row.knownShown = row.known;
      row.tr.classList.toggle('known', row.known);
      row.idCell.title = row.known ? 'signals: click to open' : '';
    }
    row.dirty = false;
  }

  // Ages, marks and fading: they change with time alone.
  paintRow(row, now) {
    let marked = 0;
    for (let b = 0; b < 8; b++) if (row.markUntil[b] > now) marked |= 1 << b;
    if (marked !== row.marked) {
      for (let b = 0; b < 8; b++) row.bytes[b].classList.toggle('chg', !!(marked & (1 << b)));
      row.marked = marked;
    }
    const age = Math.max(0, serverNow() - row.last);
    setText(row.age, ageText(age));
    const silent = age > SILENT_MS;
    if (silent !== row.silent) { row.tr.classList.toggle('silent', silent); row.silent = silent; }
  }

  // The order of the rows; by rate or count it follows their figures once a second.
  arrange(now) {
    if (this.sort !== 'id' && now - this.lastSort >= SORT_EVERY_MS) this.orderStale = true;
    if (!this.orderStale) return;
    const rows = [];
    for (const r of this.rows.values()) if (r.a && passes(this.filter, r.key, r.remote)) rows.push(r);
    const byId = (a, b) => (a.key >>> 0) - (b.key >>> 0);
    if (this.sort === 'rate') rows.sort((a, b) => b.rate_ - a.rate_ || byId(a, b));
    else if (this.sort === 'count') rows.sort((a, b) => b.count_ - a.count_ || byId(a, b));
    else rows.sort(byId);
    this.order = rows;
    this.orderStale = false;
    this.lastSort = now;
    this.measure();
  }

  // Offsets of the rows: all of one height, but for those opened to their signals.
  measure() {
    const n = this.order.length, tops = new Array(n + 1);
    let y = 0;
    for (let i = 0; i < n; i++) {
      tops[i] = y;
      const r = this.order[i];
      y += ROW_PX + (r.detail ? r.detailPx : 0);
    }
    tops[n] = y;
    this.tops = tops;
  }

  // Brings the body in step with the rows in sight.
  draw(now = performance.now()) {
    this.arrange(now);
    const tops = this.tops, n = this.order.length;
    const head = this.headPx || (this.headPx = this.thead.offsetHeight || ROW_PX);
    const from = Math.max(0, this.top - head), to = from + (this.sight || 600);
    let lo = 0, hi = n;  // the first row whose bottom is below `from`
    while (lo < hi) { const mid = (lo + hi) >> 1; if (tops[mid + 1] <= from) lo = mid + 1; else hi = mid; }
    const first = Math.max(0, lo - OVERSCAN_ROWS);
    let last = lo;
    while (last < n && tops[last] < to) last++;
    last = Math.min(n, last + OVERSCAN_ROWS);
    const wanted = [];
    for (let i = first; i < last; i++) {
      const row = this.order[i];
      const tr = this.dom(row);
      if (row.dirty) this.render(row);
      this.paintRow(row, now);
      wanted.push(tr);
      if (row.detail) wanted.push(row.detail);
    }
    const same = wanted.length === this.shown.length && wanted.every((e, i) => e === this.shown[i]);
    if (!same) {
      this.tbody.replaceChildren(...wanted);
      this.shown = wanted;
    }
    const pad = (first < n ? tops[first] : tops[n]) + 'px', height = tops[n] + 'px';
    if (this.tbody.style.paddingTop !== pad) this.tbody.style.paddingTop = pad;
    if (this.tbody.style.height !== height) this.tbody.style.height = height;
    // An opened row's signals, measured once they are laid out.
    let remeasure = false;
    for (let i = first; i < last; i++) {
      const r = this.order[i];
      if (!r.detail || !r.detail.measureDue) continue;
      r.detail.measureDue = false;
      const h = r.detail.offsetHeight;
      if (h && h !== r.detailPx) { r.detailPx = h; remeasure = true; }
    }
    if (remeasure) { this.measure(); this.draw(now); }
  }

  // A row opened or closed to its signals.
  detailChanged(row) {
    if (row.detail) row.detail.measureDue = true;
    this.measure();
    this.draw();
  }
}

// ---- plots ------------------------------------------------------------------------------------
const plots = {
  charts: [],
  ports: [],
  span: 60,
  rebuild() {
    for (const c of this.charts) c.chart.destroy();
    this.charts = [];
    if (typeof uPlot === 'undefined' || this.ports.length === 0) return;
    const colors = ['--series1', '--series2', '--series3', '--series4'].map(cssVar);
    const axis = { stroke: cssVar('--muted'), grid: { stroke: cssVar('--line'), width: 1 },
                   ticks: { stroke: cssVar('--line') } };
    for (const [id, field, unit] of [['plot-rate', 0, ''], ['plot-load', 1, ' %'], ['plot-drops', 2, '']]) {
      const host = $(id);
      host.textContent = '';
      const series = [timeSeries(false)].concat(this.ports.map((p, i) => Object.assign({
        label: p.name, stroke: colors[i % colors.length],
        value: legendValue((v) => (field === 1 ? v.toFixed(1) : v.toLocaleString('en-US')) + unit),
      }, portStroke(i))));
      const opts = {
        width: Math.max(300, host.clientWidth || 360), height: 170, series,
        axes: [timeAxis(axis), Object.assign({ size: 56 }, axis)],
        hooks: { setLegend: [hideIdleTime] },
        scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(field === 1 ? 1 : 10, max * 1.1)] } },
        cursor: { drag: { x: false, y: false } },
        legend: { live: true },
      };
      this.charts.push({ field, chart: new uPlot(opts, this.data(field), host) });
    }
  },
  data(field) {
    let last = -1;
    for (const p of this.ports) for (const k of p.history.keys()) last = Math.max(last, k);
    const xs = [], ys = this.ports.map(() => []);
    for (let i = Math.max(0, last - this.span + 1); i <= last; i++) {
      xs.push((startWallMs / 1000) + i + 1);
      this.ports.forEach((p, j) => { const h = p.history.get(i); ys[j].push(h ? h[field] : null); });
    }
    return [xs, ...ys];
  },
  refresh() { for (const c of this.charts) c.chart.setData(this.data(c.field)); },
  resize() {
    for (const c of this.charts) {
      const w = c.chart.root.parentElement.clientWidth;
      if (w) c.chart.setSize({ width: w, height: 170 });
    }
  },
};
$('span').addEventListener('change', (e) => { plots.span = Number(e.target.value); plots.refresh(); signals.refresh(); });
addEventListener('resize', () => { plots.resize(); signals.rebuild(); });

// ---- signals (DBC files) ----------------------------------------------------------------------
// The server decodes every frame of a message that a loaded file knows and sends, for the rows
// this page watches (those opened and those with a plotted signal), one entry per 100 ms
// interval and signal: its minimum, maximum and latest value. A row opened here shows the latest
// values; a plotted signal draws its latest values as a line in the band of minimum to maximum.
const signals = {
  stream: 0,
  rows: new Map(),   // "port|key" -> {list, row, message, def, latest: [[min,max,last,label]|null]}
  series: new Map(), // "port|key|index" -> {name, unit, points: [[t, min, max, last]]}
  plots: [],         // {id, keys: [series keys], host, chart}
  nextPlot: 1,
  watchSent: '',

  id(port, key) { return port + '|' + key; },

  toggle(list, row) {
    const id = this.id(list.name, row.key);
    if (row.detail) {
      row.detail = null;
      const r = this.rows.get(id);
      if (r) r.open = false;
    } else {
      const tr = el('tr', 'sigs');
      const td = el('td');
      tr.append(td);
      row.detail = tr;
      const r = this.entry(list, row);
      r.open = true;
      this.renderDetail(r);
    }
    list.detailChanged(row);
    this.sendWatch();
  },

  entry(list, row) {
    const id = this.id(list.name, row.key);
    let r = this.rows.get(id);
    if (!r) {
      r = { list, row, port: list.name, key: row.key, message: '', def: null, latest: [], open: false };
      this.rows.set(id, r);
    }
    return r;
  },

  // The watched rows: opened ones and those with a plotted signal.
  watched() {
    const out = [];
    for (const r of this.rows.values()) {
      const plotted = [...this.series.keys()].some((k) => k.startsWith(this.id(r.port, r.key) + '|'));
      if (r.open || plotted) out.push([r.port, r.key]);
    }
    return out;
  },

  // What the stream is to send besides the rows: the signals of the rows watched, and the
  // traces that run, each under its list's filter.
  async sendWatch(force) {
    if (!this.stream) return;
    const trace = {};
    for (const list of ports.values()) if (list.traceRuns) trace[list.name] = list.filterText;
    const body = JSON.stringify({ stream: this.stream, rows: this.watched(), trace });
    if (!force && body === this.watchSent) return;
    this.watchSent = body;
    await fetch('/api/watch', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
  },

  renderDetail(r) {
    const tr = r.row.detail;
    if (!tr) return;
    const td = tr.firstChild;
    if (!r.def) { setText(td, 'waiting for the signals…'); return; }
    if (!td.sigCells || td.sigFor !== r.def) {
      td.textContent = '';
      td.sigCells = [];
      td.sigFor = r.def;
      tr.measureDue = true;
      td.append(el('div', 'sig-message', r.message + (r.file ? ' · ' + r.file : '')));
      r.def.forEach(([name, unit], i) => {
        const line = el('div', 'sig');
        line.dataset.signal = name;
        const b = el('button', 'sig-name', name);
        b.type = 'button';
        b.title = 'plot it';
        b.addEventListener('click', () => this.plot(r, i));
        const value = el('span', 'sig-value', '–');
        const u = el('span', 'sig-unit', unit);
        line.append(b, value, u);
        td.append(line);
        td.sigCells.push(value);
      });
    }
    r.def.forEach((d, i) => {
      const v = r.latest[i];
      setText(td.sigCells[i], v ? (v[3] !== null ? v[3] : valueText(v[2])) : '–');
    });
  },

  // A message's signals entries for one port.
  apply(list, entries) {
    let plotted = false;
    for (const s of entries) {
      const row = list.rows.get(s.key);
      if (!row) continue;
      const r = this.entry(list, row);
      if (s.def) { r.def = s.def; r.message = s.message; r.file = s.file; r.latest = []; }
      for (const [t, values] of s.iv) {
        values.forEach((v, i) => {
          if (!v) return;
          r.latest[i] = v;
          const series = this.series.get(this.id(r.port, r.key) + '|' + i);
          if (series) { series.points.push([t, v[0], v[1], v[2]]); plotted = true; }
        });
      }
      if (s.iv.length || s.def) this.renderDetail(r);
    }
    return plotted;
  },

  plot(r, i) {
    const key = this.id(r.port, r.key) + '|' + i;
    const target = $('sig-target').value;
    let p = target === 'new' ? null : this.plots.find((x) => String(x.id) === target);
    if (p && p.keys.includes(key)) return;
    if (!this.series.has(key))
      this.series.set(key, { name: r.message + '.' + r.def[i][0], unit: r.def[i][1], points: [] });
    if (!p) {
      p = { id: this.nextPlot++, keys: [] };
      const fig = el('figure', 'sigplot');
      fig.dataset.plot = p.id;
      const cap = el('figcaption');
      p.caption = el('span');
      const close = el('button', 'close', '×');
      close.type = 'button';
      close.title = 'remove the plot';
      close.addEventListener('click', () => this.remove(p));
      cap.append(p.caption, close);
      p.host = el('div');
      fig.append(cap, p.host);
      p.fig = fig;
      $('sigplots').append(fig);
      this.plots.push(p);
      this.syncTargets();
    }
    p.keys.push(key);
    setText(p.caption, 'plot ' + p.id + ': ' + p.keys.map((k) => this.series.get(k).name).join(', '));
    this.rebuild();  // a plot more narrows the others
    this.refresh();
    this.sendWatch();
  },

  remove(p) {
    p.chart && p.chart.destroy();
    p.fig.remove();
    this.plots = this.plots.filter((x) => x !== p);
    for (const k of p.keys) if (!this.plots.some((x) => x.keys.includes(k))) this.series.delete(k);
    this.syncTargets();
    this.rebuild();
    this.refresh();
    this.sendWatch();
  },

  syncTargets() {
    const sel = $('sig-target');
    const current = sel.value;
    sel.textContent = '';
    const add = (v, t) => { const o = el('option', '', t); o.value = v; sel.append(o); };
    add('new', 'a new plot');
    for (const p of this.plots) add(String(p.id), 'plot ' + p.id);
    sel.value = [...sel.options].some((o) => o.value === current) ? current : 'new';
    $('sigplots-box').hidden = this.plots.length === 0;
  },

  build(p) {
    if (p.chart) p.chart.destroy();
    p.chart = null;
    p.host.textContent = '';
    if (typeof uPlot === 'undefined') return;
    const colors = ['--series1', '--series2', '--series3', '--series4'].map(cssVar);
    const axis = { stroke: cssVar('--muted'), grid: { stroke: cssVar('--line'), width: 1 },
                   ticks: { stroke: cssVar('--line') } };
    // Each signal has a scale of its own, so that a counter and a flag can share a plot; the
    // first two have their axes, left and right.
    const series = [timeSeries(true)], bands = [], scales = { x: { time: true } };
    const axes = [timeAxis(axis)];
    p.keys.forEach((k, i) => {
      const s = this.series.get(k), c = colors[i % colors.length];
      const unit = s.unit ? ' ' + s.unit : '';
      const fmt = (u, v) => v == null ? '–' : valueText(v) + unit;
      // The band's edges have no legend entries: the line's entry speaks for the signal.
      const scale = 'y' + i;
      scales[scale] = {};
      if (i < 2)
        axes.push(Object.assign({}, axis, { scale, side: i ? 1 : 3, size: axisSize, stroke: c,
          grid: { show: i === 0, stroke: cssVar('--line'), width: 1 },
          values: (u, vals) => axisValues(vals) }));
      const base = series.length;
      series.push({ label: s.name, stroke: c, width: 1.5, spanGaps: true, scale,
                    value: legendValue((v) => valueText(v) + unit) },
                  { label: 'max', class: 'band', stroke: c + '55', width: 0.5, value: fmt, spanGaps: true,
                    scale, points: { show: false } },
                  { label: 'min', class: 'band', stroke: c + '55', width: 0.5, value: fmt, spanGaps: true,
                    scale, points: { show: false } });
      bands.push({ series: [base + 1, base + 2], fill: c + '30' });
    });
    const opts = {
      width: Math.max(300, p.host.clientWidth || 600), height: 200, series, bands, axes, scales,
      cursor: { drag: { x: false, y: false } },
      legend: { live: true },
      hooks: { setLegend: [hideIdleTime] },
    };
    p.chart = new uPlot(opts, this.data(p), p.host);
  },

  // The plot's points within the span: the intervals lie on one grid of 100 ms, so the signals
  // of one plot share their times.
  data(p) {
    let last = 0;
    for (const k of p.keys) {
      const pts = this.series.get(k).points;
      if (pts.length) last = Math.max(last, pts[pts.length - 1][0]);
    }
    const from = last - plots.span * 1000;
    const times = new Set();
    for (const k of p.keys) for (const q of this.series.get(k).points) if (q[0] > from) times.add(q[0]);
    const xs = [...times].sort((a, b) => a - b);
    const at = new Map(xs.map((t, i) => [t, i]));
    const out = [xs.map((t) => (startWallMs + t) / 1000)];
    for (const k of p.keys) {
      const last_ = new Array(xs.length).fill(null), max = last_.slice(), min = last_.slice();
      for (const [t, lo, hi, v] of this.series.get(k).points) {
        const i = at.get(t);
        if (i === undefined) continue;
        last_[i] = v; max[i] = hi; min[i] = lo;
      }
      out.push(last_, max, min);
    }
    return out;
  },

  refresh() {
    // Ten minutes of 100 ms intervals at most, per signal.
    for (const s of this.series.values()) {
      const pts = s.points;
      if (pts.length && pts[0][0] < pts[pts.length - 1][0] - 600000) {
        const cut = pts.findIndex((q) => q[0] >= pts[pts.length - 1][0] - 600000);
        pts.splice(0, cut);
      }
    }
    for (const p of this.plots) if (p.chart) p.chart.setData(this.data(p));
    window.talvoSignalPlots = this.plots.map((p) => ({
      id: p.id, signals: p.keys.map((k) => this.series.get(k).name), data: p.chart ? p.chart.data : null }));
  },

  rebuild() { for (const p of this.plots) this.build(p); },
};
// An axis's values, short (4.29B) but with the digits that tell its ticks apart: a 32-bit
// counter near 4.29 billion that moves by thousands needs seven of them.
// Room for an axis's longest value.
const axisSize = (u, values) => values && values.length
  ? Math.max(44, 18 + 8 * Math.max(...values.map((v) => String(v).length))) : 44;
const axisValues = (vals) => {
  const finite = vals.filter((v) => v != null && isFinite(v));
  const step = finite.length > 1 ? Math.abs(finite[1] - finite[0]) : 0;
  const size = Math.max(...finite.map(Math.abs), 0);
  const digits = step > 0 && size > 0 ? Math.ceil(Math.log10(size / step)) + 1 : 4;
  const f = new Intl.NumberFormat('en-US', { notation: 'compact',
    maximumSignificantDigits: Math.min(21, Math.max(4, digits)) });
  return vals.map((v) => v == null ? '' : f.format(v));
};
const valueText = (v) => v == null ? '–' : Number.isInteger(v) ? String(v) : String(+v.toPrecision(8));

$('dbc-file').addEventListener('change', async (e) => {
  const status = $('dbc-status');
  for (const file of e.target.files) {
    try {
      const r = await fetch('/api/dbc?name=' + encodeURIComponent(file.name), {
        method: 'POST', headers: { 'Content-Type': 'application/octet-stream' }, body: file });
      const answer = await r.json().catch(() => ({ error: r.status + ' ' + r.statusText }));
      status.className = 'status ' + (r.ok ? 'ok' : 'bad');
      const n = (k, word) => k + ' ' + word + (k === 1 ? '' : 's');
      status.textContent = r.ok ? `${answer.name}: ${n(answer.messages, 'message')}, ${n(answer.signals, 'signal')}`
        : answer.error;
    } catch (err) {
      status.className = 'status bad';
      status.textContent = String(err);
    }
  }
  e.target.value = '';
});

// ---- module panel -----------------------------------------------------------------------------
const modules = new Map();  // serial -> {card, ...}
const ports = new Map();    // port name -> PortList

// The module gives its two operating mode values their meaning; the page shows them as `talvo
// info` prints them and `talvo set` takes them.
const OPMODE_TITLE = 'the port\'s two operating mode values, V1:V2, as talvo info prints them; ' +
  'talvo set MODULE:PORT opmode V1:V2 changes them';

// A grid of names and values; the values are kept, so that a message changes only their text.
function kv(card, pairs) {
  const box = el('div', 'kv');
  for (const [k, v, title] of pairs) {
    const d = el('div');
    const value = el('span', 'mono', v);
    d.append(el('span', '', k), value);
    if (title) d.title = title;
    box.append(d);
    card.values.push(value);
  }
  return box;
}

// The panel is built again when its shape changes (its state, a port more); its counters,
// which change all the time, only change their text.
function renderModule(m, info, portInfos) {
  let card = modules.get(m.serial);
  if (!card) {
    card = el('div', 'card module');
    card.dataset.serial = m.serial;
    modules.set(m.serial, card);
    $('modules').append(card);
  }
  const groups = [[
    ['serial', m.serial], ['product ID', '0x' + hex(info.product, 4)], ['firmware', info.firmware || '–'],
    ['opened', info.opens + (info.opens === 1 ? ' time' : ' times')], ['reports written', String(info.reportsWritten)],
    ['write errors', String(info.writeErrors)], ['read errors', String(info.readErrors)],
    ['stray replies', String(info.strayReplies)], ['time-outs', String(info.timeouts)],
  ]];
  for (const p of portInfos) {
    const s = p.settings, c = p.counters;
    groups.push([
      ['bit rate', s ? s.bitrate.toLocaleString('en-US') + ' bit/s' : '–'],
      ['sample point', s ? (s.samplePoint / 10).toFixed(1) + ' %' : '–'], ['op mode', s ? s.opmode : '–', OPMODE_TITLE],
      ['received', String(c.rxStored)], ['dropped', String(c.rxDropped)], ['malformed', String(c.rxMalformed)],
      ['to send', String(c.txAccepted)], ['sent', String(c.txSent)], ['lost', String(c.txLost)],
    ]);
  }
  const shape = JSON.stringify([info.state, info.why, portInfos.map((p) => p.port + p.name)]);
  if (card.shape === shape) {
    groups.flat().forEach(([, v], i) => setText(card.values[i], v));
    return;
  }
  card.shape = shape;
  card.values = [];
  card.textContent = '';
  const head = el('div', 'head');
  head.append(el('h2', '', 'Module ' + m.serial.replace(/^0+(?=.)/, '')));
  const badge = el('span', 'badge ' + info.state, info.state);
  badge.dataset.state = info.state;
  head.append(badge);
  if (info.why) head.append(el('span', 'why', info.why));
  card.append(head);
  card.append(kv(card, groups[0]));
  portInfos.forEach((p, i) => {
    card.append(el('h3', '', 'port ' + p.port + ' · ' + p.name));
    card.append(kv(card, groups[i + 1]));
  });
}

// ---- transmit list ----------------------------------------------------------------------------
async function post(url, body) {
  const status = $('tx-status');
  try {
    const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    const answer = await r.json().catch(() => ({ error: r.status + ' ' + r.statusText }));
    status.className = 'status ' + (r.ok ? 'ok' : 'bad');
    status.textContent = r.ok ? 'ok' : answer.error;
    return r.ok ? answer : null;
  } catch (e) {
    status.className = 'status bad';
    status.textContent = String(e);
    return null;
  }
}

function formTarget() {
  return { port: $('tx-port').value, frame: $('tx-frame').value.trim() };
}
$('tx-form').addEventListener('submit', (e) => {
  e.preventDefault();
  const t = formTarget(), period = $('tx-period').value;
  if (period !== '') t.period = Number(period);
  post('/api/tx', Object.assign({ op: 'add' }, t));
});
$('tx-send').addEventListener('click', () => post('/api/send', formTarget()));
$('tx-stopall').addEventListener('click', () => post('/api/tx', { op: 'stopall' }));

function renderTx(list) {
  const body = $('tx-table').tBodies[0];
  body.textContent = '';
  for (const t of list) {
    const tr = el('tr');
    tr.dataset.id = t.id;
    tr.append(el('td', 'num', String(t.id)), el('td', 'mono', t.port), el('td', 'mono', t.frame),
      el('td', 'num', t.period ? t.period + ' ms' : '–'), el('td', 'num', String(t.sent)),
      el('td', t.error ? 'bad' : '', t.error ? t.error : t.period ? 'sending' : 'idle'));
    const actions = el('td');
    const button = (text, fn) => { const b = el('button', '', text); b.type = 'button'; b.addEventListener('click', fn); actions.append(b); };
    button('send', () => post('/api/tx', { op: 'once', id: t.id }));
    if (t.period) button('stop', () => post('/api/tx', { op: 'stop', id: t.id }));
    else button('every…', () => {
      const p = Number($('tx-period').value || prompt('period in ms', '100'));
      if (p) post('/api/tx', { op: 'start', id: t.id, period: p });
    });
    button('remove', () => post('/api/tx', { op: 'remove', id: t.id }));
    tr.append(actions);
    body.append(tr);
  }
}

function syncPortChoices() {
  const sel = $('tx-port');
  const names = [...ports.keys()];
  if ([...sel.options].map((o) => o.value).join() === names.join()) return;
  const current = sel.value;
  sel.textContent = '';
  for (const n of names) { const o = el('option', '', n); o.value = n; sel.append(o); }
  if (names.includes(current)) sel.value = current;
}

// ---- the stream -------------------------------------------------------------------------------
let lastSecond = -1;
// Read by the benchmark: how many messages the page has taken.
window.talvoStats = { messages: 0 };
// Read by the browser test: the lines each trace holds, oldest first.
window.talvoTrace = (port) => ports.get(port).traceItems.map((x) => [x.gap ? null : x.t, x.id || null, x.text]);
function apply(msg) {
  window.talvoStats.messages++;
  serverT = msg.t;
  receivedAt = performance.now();
  if (!startWallMs) startWallMs = Date.now() - msg.t;
  const now = performance.now();
  if (msg.tx) renderTx(msg.tx);
  if (msg.full && msg.stream) {
    // A new stream (a reconnect too): it watches nothing until told.
    signals.stream = msg.stream;
    signals.sendWatch(true);
  }
  if (msg.dbc) setText($('dbc-files'), msg.dbc.length ? msg.dbc.join(', ') : 'none');
  let newPorts = false, newSecond = false, newSignals = false;
  for (const m of msg.modules) {
    if (m.info) renderModule(m, m.info, m.ports);
    for (const p of m.ports) {
      let list = ports.get(p.name);
      if (!list) {
        list = new PortList(p.name);
        ports.set(p.name, list);
        $('ports').append(list.card);
        newPorts = true;
      }
      for (const r of p.rows) list.update(r, now, msg.t);
      if (p.trace && list.traceRuns) list.traceAdd(p.trace, p.traceGap);
      if (p.signals && p.signals.length && signals.apply(list, p.signals)) newSignals = true;
      for (const [i, frames, load, dropped] of p.history) {
        list.history.set(i, [frames, load, dropped]);
        if (i > lastSecond) { lastSecond = i; newSecond = true; }
      }
      for (const k of list.history.keys()) if (k < lastSecond - 600) list.history.delete(k);
      setText(list.figures, p.rate.toLocaleString('en-US') + ' frames/s · load ' + p.load.toFixed(1) +
        ' % · ' + p.frames.toLocaleString('en-US') + ' frames · ' + list.rows.size + (list.rows.size === 1 ? ' ID' : ' IDs'));
      setText(list.overflow, p.overflow ? p.overflow + ' frames of further IDs not listed (table full)' : '');
    }
  }
  for (const list of ports.values()) list.draw(now);
  if (newPorts) {
    plots.ports = [...ports.values()];
    plots.rebuild();
    syncPortChoices();
    signals.sendWatch();  // the new ports' traces
  } else if (newSecond) {
    plots.refresh();
  }
  if (newSignals) signals.refresh();
}

function connect() {
  const link = $('link');
  const source = new EventSource('/events');
  source.onopen = () => { link.className = 'link up'; link.textContent = 'live'; };
  source.onerror = () => { link.className = 'link down'; link.textContent = 'reconnecting'; };
  source.onmessage = (e) => apply(JSON.parse(e.data));
}

// The lists are drawn with each message; while none come (the link is down), ages and fading
// still move on.
setInterval(() => {
  if (performance.now() - receivedAt < AGE_EVERY_MS) return;
  for (const p of ports.values()) p.draw();
}, AGE_EVERY_MS);
connect();
