// talvo monitor's page. The server sends, ten times a second, what changed since its previous
// message (rows of the receive lists, the module panel, the transmit list, the ports' seconds);
// this script keeps the tables and the plots in step with it and asks the server for sends.
'use strict';

const SILENT_MS = 3000;    // an ID silent this long fades
const MARK_MS = 1000;      // a changed byte stays marked this long
const AGE_EVERY_MS = 250;  // ages, fading and marks are redrawn this often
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

// ---- filters (dump's syntax, parsed by the server) ---------------------------------------------
function passes(filter, key, remote) {
  if (!filter || filter.filters.length === 0) return true;
  const word = (key | (remote ? 0x40000000 : 0)) >>> 0;
  const one = (f) => (((word & f.mask) >>> 0) === ((f.id & f.mask) >>> 0)) !== f.inverted;
  return filter.join ? filter.filters.every(one) : filter.filters.some(one);
}

// ---- a port's receive list --------------------------------------------------------------------
class PortList {
  constructor(name) {
    this.name = name;
    this.rows = new Map();
    this.filter = null;
    this.sort = 'id';
    this.sorted = true;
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
    sortSel.addEventListener('change', () => { this.sort = sortSel.value; this.sorted = false; this.reorder(); });
    const filterIn = el('input');
    filterIn.placeholder = 'filter: 100:700,123:7FF,j';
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
    const scroll = el('div', 'scroll');
    // Only the rows in sight are drawn; the others keep their latest values until they scroll
    // into sight. So the page's work follows its size, not the number of IDs.
    this.visible = new Set();
    this.observer = new IntersectionObserver((entries) => {
      const now = performance.now();
      for (const e of entries) {
        const row = e.target.row;
        if (e.isIntersecting) {
          this.visible.add(row);
          if (row.dirty) this.render(row, now);
        } else {
          this.visible.delete(row);
        }
      }
    }, { root: scroll, rootMargin: '120px 0px' });
    const table = el('table', 'grid rx');
    table.innerHTML = '<thead><tr><th>ID</th><th class="num">DLC</th><th>data</th><th class="num">count</th>' +
      '<th class="num">rate/s</th><th class="num">cycle ms</th><th class="num">jitter ms</th><th class="num">age</th></tr></thead>';
    this.tbody = el('tbody');
    table.append(this.tbody);
    scroll.append(table);
    card.append(scroll);
    this.overflow = el('div', 'overflow');
    card.append(this.overflow);
  }

  async setFilter(text) {
    if (!text) { this.filter = null; this.filterError.textContent = ''; this.applyFilter(); return; }
    const r = await fetch('/api/filter?q=' + encodeURIComponent(text));
    const body = await r.json();
    if (!r.ok) { this.filterError.textContent = body.error; return; }
    this.filterError.textContent = '';
    this.filter = body;
    this.applyFilter();
  }

  applyFilter() {
    for (const row of this.rows.values()) row.tr.hidden = !passes(this.filter, row.key, row.remote);
  }

  // [key, dlc, "data", count, rate, cycle ms, jitter ms, last ms, changed mask, remote]
  update(a, now) {
    const key = a[0], count = a[3], rate = a[4], mask = a[8], remote = !!a[9];
    let row = this.rows.get(key);
    if (!row) {
      row = this.add(key);
      this.sorted = false;
    }
    for (let b = 0; b < 8; b++) if (mask & (1 << b)) row.markUntil[b] = now + MARK_MS;
    if (row.count_ !== count || row.rate_ !== rate) this.sorted = this.sorted && this.sort === 'id';
    row.count_ = count; row.rate_ = rate; row.last = a[7]; row.a = a;
    if (row.remote !== remote) { row.remote = remote; row.tr.hidden = !passes(this.filter, key, remote); }
    if (this.visible.has(row)) this.render(row, now);
    else row.dirty = true;
  }

  render(row, now) {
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
    row.dirty = false;
    this.paintRow(row, now);
  }

  add(key) {
    const tr = el('tr');
    tr.dataset.id = idText(key);
    const row = { key, tr, bytes: [], markUntil: new Array(8).fill(0), marked: 0, last: 0, remote: false,
                  count_: 0, rate_: 0, a: null, dirty: false };
    tr.append(el('td', 'id', idText(key)));
    row.dlc = el('td', 'num');
    const data = el('td', 'data');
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
    tr.hidden = !passes(this.filter, key, false);
    tr.row = row;
    this.rows.set(key, row);
    this.tbody.append(tr);
    this.observer.observe(tr);
    return row;
  }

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

  paintAll(now) { for (const row of this.visible) this.paintRow(row, now); }

  reorder() {
    if (this.sorted) return;
    const rows = [...this.rows.values()];
    const byId = (a, b) => (a.key >>> 0) - (b.key >>> 0);
    if (this.sort === 'rate') rows.sort((a, b) => b.rate_ - a.rate_ || byId(a, b));
    else if (this.sort === 'count') rows.sort((a, b) => b.count_ - a.count_ || byId(a, b));
    else rows.sort(byId);
    let prev = null, same = true;
    for (const r of rows) {
      if (r.tr.previousSibling !== prev) { same = false; break; }
      prev = r.tr;
    }
    if (!same) {
      const frag = document.createDocumentFragment();
      for (const r of rows) frag.append(r.tr);
      this.tbody.append(frag);
    }
    this.sorted = true;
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
      const series = [{}].concat(this.ports.map((p, i) => ({
        label: p.name, stroke: colors[i % colors.length], width: 1.5,
        value: (u, v) => v == null ? '–' : (field === 1 ? v.toFixed(1) : v.toLocaleString('en-US')) + unit,
      })));
      const opts = {
        width: Math.max(300, host.clientWidth || 360), height: 170, series,
        axes: [axis, Object.assign({ size: 56 }, axis)],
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
$('span').addEventListener('change', (e) => { plots.span = Number(e.target.value); plots.refresh(); });
addEventListener('resize', () => plots.resize());

// ---- module panel -----------------------------------------------------------------------------
const modules = new Map();  // serial -> {card, ...}
const ports = new Map();    // port name -> PortList

function kv(pairs) {
  const box = el('div', 'kv');
  for (const [k, v] of pairs) {
    const d = el('div');
    d.append(el('span', '', k), el('span', 'mono', v));
    box.append(d);
  }
  return box;
}

function renderModule(m, info, portInfos) {
  let card = modules.get(m.serial);
  if (!card) {
    card = el('div', 'card module');
    card.dataset.serial = m.serial;
    modules.set(m.serial, card);
    $('modules').append(card);
  }
  card.textContent = '';
  const head = el('div', 'head');
  head.append(el('h2', '', 'Module ' + m.serial.replace(/^0+(?=.)/, '')));
  const badge = el('span', 'badge ' + info.state, info.state);
  badge.dataset.state = info.state;
  head.append(badge);
  if (info.why) head.append(el('span', 'why', info.why));
  card.append(head);
  card.append(kv([
    ['serial', m.serial], ['product ID', '0x' + hex(info.product, 4)], ['firmware', info.firmware || '–'],
    ['opened', info.opens + (info.opens === 1 ? ' time' : ' times')], ['reports written', String(info.reportsWritten)],
    ['write errors', String(info.writeErrors)], ['read errors', String(info.readErrors)],
    ['stray replies', String(info.strayReplies)], ['time-outs', String(info.timeouts)],
  ]));
  for (const p of portInfos) {
    card.append(el('h3', '', 'port ' + p.port + ' · ' + p.name));
    const s = p.settings, c = p.counters;
    card.append(kv([
      ['bit rate', s ? s.bitrate.toLocaleString('en-US') + ' bit/s' : '–'],
      ['sample point', s ? (s.samplePoint / 10).toFixed(1) + ' %' : '–'], ['mode', s ? s.opmode : '–'],
      ['received', String(c.rxStored)], ['dropped', String(c.rxDropped)], ['malformed', String(c.rxMalformed)],
      ['to send', String(c.txAccepted)], ['sent', String(c.txSent)], ['lost', String(c.txLost)],
    ]));
  }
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
function apply(msg) {
  window.talvoStats.messages++;
  serverT = msg.t;
  receivedAt = performance.now();
  if (!startWallMs) startWallMs = Date.now() - msg.t;
  const now = performance.now();
  if (msg.tx) renderTx(msg.tx);
  let newPorts = false, newSecond = false;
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
      for (const r of p.rows) list.update(r, now);
      for (const [i, frames, load, dropped] of p.history) {
        list.history.set(i, [frames, load, dropped]);
        if (i > lastSecond) { lastSecond = i; newSecond = true; }
      }
      for (const k of list.history.keys()) if (k < lastSecond - 600) list.history.delete(k);
      setText(list.figures, p.rate.toLocaleString('en-US') + ' frames/s · load ' + p.load.toFixed(1) +
        ' % · ' + p.frames.toLocaleString('en-US') + ' frames · ' + list.rows.size + ' IDs');
      setText(list.overflow, p.overflow ? p.overflow + ' frames of further IDs not listed (table full)' : '');
    }
  }
  if (newPorts) {
    plots.ports = [...ports.values()];
    plots.rebuild();
    syncPortChoices();
  } else if (newSecond) {
    plots.refresh();
  }
}

function connect() {
  const link = $('link');
  const source = new EventSource('/events');
  source.onopen = () => { link.className = 'link up'; link.textContent = 'live'; };
  source.onerror = () => { link.className = 'link down'; link.textContent = 'reconnecting'; };
  source.onmessage = (e) => apply(JSON.parse(e.data));
}

setInterval(() => { const now = performance.now(); for (const p of ports.values()) p.paintAll(now); }, AGE_EVERY_MS);
setInterval(() => { for (const p of ports.values()) p.reorder(); }, SORT_EVERY_MS);
connect();
