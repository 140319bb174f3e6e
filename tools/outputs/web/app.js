// The live page: the state from /events (Server-Sent Events), drawn with
// textContent only: every text from a site file or a unit stays text.
'use strict';

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}

function row(table, label, value) {
  const tr = el('tr');
  tr.appendChild(el('td', '', label));
  tr.appendChild(el('td', 'v', value));
  table.appendChild(tr);
}

function age(s) {
  if (s === undefined) return 'no record yet';
  if (s < 90) return s.toFixed(1) + ' s ago';
  if (s < 5400) return (s / 60).toFixed(1) + ' min ago';
  return (s / 3600).toFixed(1) + ' h ago';
}

function fmt(v) {
  return typeof v === 'number' ? String(Math.round(v * 1000) / 1000) : String(v);
}

function drawLines(state) {
  const box = document.getElementById('lines');
  const grid = el('div', 'grid');
  for (const l of state.lines) {
    const c = el('div', 'card' + (l.up ? '' : ' down'));
    c.dataset.line = l.name;
    const h = el('h3', '', l.name);
    h.appendChild(el('span', 'badge' + (l.up ? '' : ' bad'), l.up ? 'up' : 'down'));
    c.appendChild(h);
    if (l.port) c.appendChild(el('div', 'meta', l.port));
    if (!l.up) c.appendChild(el('div', 'reason', 'down since ' + (l.since || '?') + ': ' + (l.reason || '') +
                                ' (' + l.retries + ' reopenings tried)'));
    const t = el('table');
    row(t, 'records', l.rounds);
    row(t, 'frames', l.frames);
    row(t, 'damaged frames', l.bad_frames);
    row(t, 'frames for other addresses', l.other_adr_frames);
    row(t, 'bytes outside frames', l.skipped_bytes);
    c.appendChild(t);
    grid.appendChild(c);
  }
  box.replaceChildren(grid);
}

function drawUnits(state) {
  const box = document.getElementById('units');
  const grid = el('div', 'grid');
  for (const u of state.units) {
    const c = el('div', 'card unit' + (u.answering ? '' : ' silent'));
    c.dataset.dataId = String(u.data_id);
    const h = el('h3', '', 'data id ' + u.data_id);
    h.appendChild(el('span', 'badge answer' + (u.answering ? '' : ' bad'), u.answering ? 'answers' : 'silent'));
    c.appendChild(h);
    c.appendChild(el('div', 'meta', u.line + ', address ' + u.adr + ', last record ' + age(u.age_s)));
    if (u.late) h.appendChild(el('span', 'badge late', 'late'));
    if (!u.answering)
      c.appendChild(el('div', 'reason', 'silent since ' + (u.silent_since || '?') + ': ' + (u.silent_reason || '')));
    if (u.late) c.appendChild(el('div', 'reason', 'answering late: ' + (u.late_reason || '')));
    if (u.reason) c.appendChild(el('div', 'reason', u.reason));
    const t = el('table', 'values');
    if (u.analog) {
      if (u.names.length > 0) {
        for (const n of u.names) {
          const raw = u.analog[n.index];
          const tr = el('tr');
          tr.appendChild(el('td', 'name', n.name));
          tr.appendChild(el('td', 'v', raw === undefined ? '–' : fmt(raw * n.scale) + (n.unit ? ' ' + n.unit : '')));
          tr.appendChild(el('td', 'meta', '×' + fmt(n.scale)));
          t.appendChild(tr);
        }
      } else {
        u.analog.forEach((v, i) => row(t, 'analog ' + i, v));
      }
    }
    c.appendChild(t);
    const counts = el('div', 'meta', u.rounds + ' records, ' + u.timeouts + ' time-outs, ' + u.bad_frames +
                      ' damaged frames · ');
    const a = el('a', '', 'history');
    a.href = '/history?data_id=' + encodeURIComponent(u.data_id);
    counts.appendChild(a);
    c.appendChild(counts);
    grid.appendChild(c);
  }
  box.replaceChildren(grid);
}

function drawAlarms(state) {
  const box = document.getElementById('alarms');
  if (state.alarms.length === 0) {
    box.replaceChildren(el('p', 'none', 'no active alarm'));
    return;
  }
  const list = [];
  for (const a of state.alarms) {
    const d = el('div', 'alarm l' + a.level);
    d.dataset.dataId = String(a.data_id);
    d.appendChild(el('strong', '', a.text));
    if (a.detail) d.appendChild(el('span', '', ': ' + a.detail));
    d.appendChild(el('div', 'meta', 'data id ' + a.data_id + ', ' + a.line + ', level ' + a.level + ', ' + a.key +
                     ' #' + a.index + ', since ' + a.time));
    list.push(d);
  }
  box.replaceChildren(...list);
}

function draw(state) {
  drawAlarms(state);
  drawLines(state);
  drawUnits(state);
  document.body.dataset.version = String(state.version);
}

const conn = document.getElementById('conn');
fetch('/api/state').then(r => r.json()).then(draw).catch(() => {});
const source = new EventSource('/events');
source.onmessage = m => {
  conn.textContent = 'live';
  conn.className = 'conn live';
  draw(JSON.parse(m.data));
};
source.onerror = () => {
  conn.textContent = 'connection lost, retrying';
  conn.className = 'conn lost';
};
