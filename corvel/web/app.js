// The corvel page: a task list and a task page, fed by the JSON API and
// polled once a second (the API answers 204 when nothing changed). Every
// value is put into the page as text, never as markup.
'use strict';

const params = new URLSearchParams(location.search);
const token = params.get('token') || '';
const STATES = ['reported', 'connecting', 'held', 'running', 'stopped', 'exited', 'lost',
                'unreachable', 'detached', 'failed'];
let version = null;
let route = null;
let filterText = '';
let filterState = '';
let timer = null;

function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const k of kids) {
    if (k === null || k === undefined) continue;
    e.append(k instanceof Node ? k : document.createTextNode(String(k)));
  }
  return e;
}

async function api(path, method) {
  const headers = token ? {Authorization: 'Bearer ' + token} : {};
  const r = await fetch(path, {method: method || 'GET', headers, credentials: 'same-origin'});
  if (r.status === 204) return null;
  const body = await r.json();
  if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
  return body;
}

function when(t) {
  if (!t) return '';
  const d = new Date(t * 1000);
  return d.toLocaleTimeString() + (Date.now() - d > 86400000 ? ' ' + d.toLocaleDateString() : '');
}

function stateClass(r) {
  if (r.state === 'exited' && r.exit_status !== 0 && r.exit_status !== null) return 's-exited-bad';
  return 's-' + r.state;
}

function stateText(r) {
  let s = r.state;
  if (r.state === 'exited' && r.exit_status !== null) s += ' (' + r.exit_status + ')';
  return s;
}

function table(headers, rows, numeric) {
  const t = el('table');
  t.append(el('thead', {}, el('tr', {}, ...headers.map((h, i) =>
    el('th', numeric && numeric.includes(i) ? {class: 'num'} : {}, h)))));
  const tb = el('tbody');
  for (const r of rows) {
    tb.append(el('tr', {}, ...r.map((c, i) =>
      el('td', numeric && numeric.includes(i) ? {class: 'num'} : {}, c))));
  }
  t.append(tb);
  return t;
}

function renderList(data) {
  document.getElementById('crumb').textContent = 'tasks';
  const app = el('main', {id: 'app'});
  app.append(el('h2', {}, 'Tasks'));
  if (!data.tasks.length) {
    app.append(el('p', {class: 'muted'},
      'No task has reported yet. Start the agents with -a and -p pointing at this service.'));
  } else {
    const rows = data.tasks.map(t => [
      el('a', {href: '#/task/' + encodeURIComponent(t.name)}, t.name),
      t.ranks, t.states.running || 0, t.states.held || 0, t.states.exited || 0, t.failed,
      t.deadlocks, when(t.last_activity)]);
    app.append(table(['task', 'ranks', 'running', 'held', 'exited', 'failed', 'deadlock records',
                      'last activity'], rows, [1, 2, 3, 4, 5, 6]));
  }
  document.getElementById('app').replaceWith(app);
}

// A number finds the rank (or the port or pid) with that number; any other
// text is looked for in the node, state and messages.
function matches(r) {
  if (filterState && r.state !== filterState) return false;
  const f = filterText.trim().toLowerCase();
  if (!f) return true;
  if (/^\d+$/.test(f)) return [r.rank, r.port, r.pid].some(v => v !== null && String(v) === f);
  return [r.node, r.state, r.msg, r.reason].some(v => v && String(v).toLowerCase().includes(f));
}

function renderTask(data) {
  const refocus = document.activeElement && document.activeElement.id === 'filter';
  const t = data.task;
  document.getElementById('crumb').textContent = 'task ' + t.name;
  const app = el('main', {id: 'app'});
  const held = t.states.held || 0;
  const release = el('button', {id: 'release', onclick: async () => {
    release.disabled = true;
    try { await api('api/tasks/' + encodeURIComponent(t.name) + '/release', 'POST'); }
    catch (e) { alert(e.message); }
    refresh();
  }}, 'Release ' + held + ' held ranks');
  release.disabled = held === 0;
  app.append(el('h2', {}, 'Task ', t.name));
  const summary = el('div', {class: 'summary'},
    el('span', {}, el('b', {}, t.ranks), ' ranks'),
    ...STATES.filter(s => t.states[s]).map(s => el('span', {}, el('b', {}, t.states[s]), ' ' + s)),
    el('span', {}, el('b', {}, t.failed), ' failed reports'),
    el('span', {}, el('b', {}, t.deadlocks), ' deadlock records'),
    el('span', {class: 'muted'}, 'last activity ' + when(t.last_activity)));
  app.append(summary);
  if (data.hold || held) app.append(el('p', {}, release,
    el('span', {class: 'muted'}, '  ranks stay stopped at entry until released')));
  if (t.deadlocks) app.append(el('div', {class: 'alert', id: 'deadlock-alert'},
    t.deadlocks + ' deadlock records: some ranks have waited in an MPI call longer than the ' +
    'deadlock interval (see below).'));

  app.append(el('h3', {}, 'Rank map'));
  const legend = el('div', {class: 'legend'});
  const present = new Set(data.ranks.map(r => r.state));
  for (const s of STATES.filter(x => present.has(x))) {
    legend.append(el('span', {class: s === filterState ? 'active' : '', onclick: () => {
      filterState = filterState === s ? '' : s; renderTask(data);
    }}, el('i', {class: 'swatch s-' + s}), s));
  }
  app.append(legend);
  // Rows of 32 ranks, each labelled with its first rank, so that rank 37
  // of 512 is found at a glance.
  const map = el('div', {class: 'rankmap', id: 'rankmap'});
  let row = -1;
  for (const r of data.ranks) {
    if (Math.floor(r.rank / 32) !== row) {
      row = Math.floor(r.rank / 32);
      map.append(el('span', {class: 'rowlabel'}, row * 32));
      for (let gap = row * 32; gap < r.rank; gap++) map.append(el('i', {class: 'gap'}));
    }
    map.append(el('div', {class: stateClass(r) + (matches(r) && (filterText.trim() || filterState) ? ' pick' : ''),
      title: 'rank ' + r.rank + ': ' + stateText(r) + (r.reason ? ' - ' + r.reason : '') +
             ' (' + r.node + ')',
      'data-rank': r.rank, 'data-state': r.state,
      onclick: () => { filterText = String(r.rank); filterState = ''; renderTask(data); }}));
  }
  app.append(map);

  app.append(el('h3', {}, 'Ranks'));
  const filter = el('input', {type: 'search', id: 'filter', placeholder: 'filter: rank, node, state, message',
    value: filterText});
  filter.addEventListener('input', () => { filterText = filter.value; renderTask(data); });
  app.append(el('p', {}, filter));
  const rows = data.ranks.filter(matches).map(r => [r.rank, r.node, r.port ?? '', r.pid, r.status,
    el('span', {class: 'state'}, el('i', {class: 'swatch ' + stateClass(r)}), r.state),
    r.exit_status ?? '', r.reason || r.msg]);
  for (const u of data.unranked) rows.push(['?', u.node, '', u.pid, 2, 'failed', '', u.msg]);
  const rt = table(['rank', 'node', 'port', 'pid', 'status', 'state', 'exit status', 'message'],
                   rows, [0, 2, 3, 4, 6]);
  rt.id = 'ranks';
  app.append(el('div', {class: 'tablewrap'}, rt));

  app.append(el('h3', {}, 'Deadlock records'));
  if (!data.deadlocks.length) {
    app.append(el('p', {class: 'muted'}, 'none'));
  } else {
    const dt = table(['received', 'node', 'rank', 'call', 'peer', 'tag', 'comm', 'waited (s)'],
      data.deadlocks.map(d => [when(d.received), d.node, d.rank ?? '', d.fields.call || '',
        d.fields.peer || '', d.fields.tag || '', d.fields.comm || '', d.fields.waited_s || '']),
      [2, 4, 5, 6, 7]);
    dt.id = 'deadlocks';
    app.append(el('div', {class: 'tablewrap'}, dt));
  }

  app.append(el('h3', {}, 'MPI trace summary'));
  if (!data.traces.calls.length) {
    app.append(el('p', {class: 'muted'}, 'no trace records'));
  } else {
    const us = v => (v / 1000).toFixed(3);
    app.append(el('div', {class: 'cols'},
      el('div', {}, table(['call', 'count', 'total (ms)', 'mean (µs)'],
        data.traces.calls.map(c => [c.call, c.count, us(c.total_us), c.mean_us.toFixed(1)]),
        [1, 2, 3])),
      el('div', {class: 'tablewrap'}, table(['rank', 'calls', 'total (ms)', 'mean (µs)'],
        data.traces.ranks.map(r => [r.rank < 0 ? '?' : r.rank, r.count, us(r.total_us),
                                    r.mean_us.toFixed(1)]), [0, 1, 2, 3]))));
  }
  document.getElementById('app').replaceWith(app);
  if (refocus) {
    const f = document.getElementById('filter');
    f.focus();
    f.setSelectionRange(f.value.length, f.value.length);
  }
}

function currentRoute() {
  const m = location.hash.match(/^#\/task\/(.+)$/);
  return m ? {task: decodeURIComponent(m[1])} : {};
}

async function refresh() {
  const r = currentRoute();
  const key = JSON.stringify(r);
  if (key !== route) { route = key; version = null; filterText = ''; filterState = ''; }
  const since = version === null ? '' : '?since=' + version;
  const live = document.getElementById('live');
  try {
    const data = r.task ? await api('api/tasks/' + encodeURIComponent(r.task) + since)
                        : await api('api/tasks' + since);
    live.className = '';
    if (data) {
      version = data.version;
      if (r.task) renderTask(data); else renderList(data);
    }
  } catch (e) {
    live.className = 'stale';
    if (version === null) {
      const app = el('main', {id: 'app'}, el('p', {}, e.message));
      document.getElementById('app').replaceWith(app);
    }
  }
}

function loop() {
  clearTimeout(timer);
  refresh().finally(() => { timer = setTimeout(loop, 1000); });
}

window.addEventListener('hashchange', loop);
loop();
