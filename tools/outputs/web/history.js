// A unit's values and alarm bytes from the history, drawn with dygraphs.
// Times are the unit's own clock, shown as it reads (as UTC).
'use strict';

const params = new URLSearchParams(location.search);
const form = document.getElementById('range');
for (const k of ['data_id', 'from', 'to']) form.elements[k].value = params.get(k) || '';
const status = document.getElementById('status');

function chart(id, labels, rows, step) {
  const data = rows.map(r => [new Date(r[0] * 1000)].concat(r.slice(1)));
  return new Dygraph(document.getElementById(id), data, {
    labels: ['time'].concat(labels), labelsUTC: true, stepPlot: step, legend: 'follow',
    valueRange: step ? [-0.1, 1.1] : null,
  });
}

if (params.get('data_id')) {
  const q = new URLSearchParams();
  for (const k of ['data_id', 'from', 'to']) if (params.get(k)) q.set(k, params.get(k));
  fetch('/api/history?' + q.toString())
    .then(r => r.json())
    .then(h => {
      if (h.error) { status.textContent = h.error; return; }
      status.textContent = h.rows.length + ' records of data id ' + h.data_id;
      if (h.rows.length === 0) return;
      window.valuesChart = chart('values', h.labels, h.rows, false);
      if (h.alarm_labels.length > 0) window.alarmChart = chart('alarmchart', h.alarm_labels, h.alarms, true);
      else document.getElementById('alarmchart').textContent = 'no alarm byte set in this range';
      document.body.dataset.drawn = '1';
    })
    .catch(e => { status.textContent = String(e); });
}
