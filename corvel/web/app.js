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
let lastData = null;
let highlight = null;       // ranks picked from the hang report, shown in the rank map
let highlightText = '';   // the same, as the report writes it
let report = null;          // the task's last hang report
let reportTask = null;
let consoleRank = null;     // the rank the console talks to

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

async function api(path, method, body) {
  const headers = token ? {Authorization: 'Bearer ' + token} : {};
  const init = {method: method || 'GET', headers, credentials: 'same-origin'};
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  if (r.status === 204) return null;
  const answer = await r.json();
  if (!r.ok) throw new Error(answer.error || ('HTTP ' + r.status));
  return answer;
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

// "0-511 except 37" / "0,3" / "1-2,5" -> a Set of ranks.
function parseRanks(text) {
  const out = new Set();
  if (!text) return out;
  const [keep, drop] = text.split(' except ');
  const runs = t => t.split(',').filter(Boolean).map(p => p.split('-').map(Number));
  for (const [a, b] of runs(keep)) for (let r = a; r <= (b ?? a); r++) out.add(r);
  if (drop) for (const [a, b] of runs(drop)) for (let r = a; r <= (b ?? a); r++) out.delete(r);
  return out;
}

function rankSet(text) {
  return el('button', {class: 'rankset', title: 'show these ranks in the rank map',
    onclick: () => {
      highlight = parseRanks(text);
      highlightText = text;
      if (lastData) renderBody(lastData);
      const m = document.getElementById('rankmap');
      if (m) m.scrollIntoView({block: 'center'});
    }}, text);
}

function treeNode(n, depth) {
  const label = el('span', {class: n.mpi ? 'frame mpi' : 'frame'}, n.label);
  const line = [rankSet(n.ranks), ' ', label,
    n.threads > n.count ? el('span', {class: 'muted'}, ' (' + n.threads + ' threads)') : null];
  if (!n.children.length) return el('div', {class: 'leaf'}, ...line);
  const d = el('details', depth < 12 ? {open: ''} : {}, el('summary', {}, ...line));
  for (const c of n.children) d.append(treeNode(c, depth + 1));
  return d;
}

function renderReport() {
  const pane = document.getElementById('report');
  if (!pane) return;
  const body = el('div', {id: 'report-body'});
  if (!report) {
    body.append(el('p', {class: 'muted'}, 'No hang report yet. It interrupts every running ' +
      'rank for a moment, reads the stacks of all their threads and lets them run on.'));
  } else {
    const r = report;
    body.append(el('div', {class: 'verdict v-' + r.verdict, id: 'diagnosis'},
      el('b', {}, r.summary),
      el('div', {class: 'muted'}, r.ranks_read + ' of ' + r.ranks + ' ranks read in ' +
        r.seconds.toFixed(2) + ' s at ' + when(r.taken_at) + '; ranks ' +
        (r.keep_stopped ? 'left stopped' : 'continued'))));
    if (r.findings.length) {
      const ul = el('ul', {id: 'findings'});
      for (const f of r.findings)
        ul.append(el('li', {class: 'f-' + f.kind}, f.text, ' ', rankSet(f.ranks)));
      body.append(ul);
    }
    body.append(el('h4', {}, 'Main threads: groups of identical stacks'));
    const groups = el('ul', {id: 'groups'});
    for (const g of r.groups)
      groups.append(el('li', {}, rankSet(g.ranks), ' ', g.path.join(' > ')));
    body.append(groups);
    body.append(el('h4', {}, 'Merged stacks of the main threads'));
    const tree = el('div', {class: 'tree', id: 'tree'});
    for (const c of r.tree.children) tree.append(treeNode(c, 0));
    body.append(tree);
    if (r.other_tree.children.length) {
      const other = el('div', {class: 'tree', id: 'other-tree'});
      for (const c of r.other_tree.children) other.append(treeNode(c, 0));
      body.append(el('details', {}, el('summary', {}, 'Other threads (' +
        r.other_groups.length + ' groups)'), other));
    }
  }
  document.getElementById('report-body').replaceWith(body);
}

function reportPane(task) {
  const keep = el('input', {type: 'checkbox', id: 'keep-stopped'});
  const status = el('span', {class: 'muted', id: 'report-status'});
  const make = el('button', {id: 'make-report', onclick: async () => {
    make.disabled = true;
    status.textContent = ' reading the ranks…';
    try {
      report = await api('api/tasks/' + encodeURIComponent(task) + '/hang-report' +
                         (keep.checked ? '?keep_stopped=1' : ''), 'POST');
      status.textContent = '';
      highlight = null;
      renderReport();
      refresh();
    } catch (e) { status.textContent = ' ' + e.message; }
    make.disabled = false;
  }}, 'Make hang report');
  return el('section', {id: 'report'}, el('h3', {}, 'Hang report'),
    el('p', {}, make, ' ', el('label', {}, keep, ' leave the ranks stopped'), status),
    el('div', {id: 'report-body'}));
}

function consolePane(task) {
  const rank = el('input', {type: 'number', id: 'console-rank', min: '0', placeholder: 'rank',
    value: consoleRank ?? ''});
  rank.addEventListener('input', () => { consoleRank = rank.value === '' ? null : Number(rank.value); });
  const cmd = el('input', {type: 'text', id: 'console-command', placeholder:
    'bt, frame select 1, frame variable, p EXPR, register read, continue, process interrupt…'});
  const out = el('pre', {id: 'console-output', class: 'console'});
  const run = async () => {
    const line = cmd.value.trim();
    if (!line || rank.value === '') return;
    cmd.disabled = go.disabled = true;
    out.append(el('span', {class: 'prompt'}, '(rank ' + rank.value + ') ' + line + '\n'));
    try {
      const r = await api('api/tasks/' + encodeURIComponent(task) + '/ranks/' +
                          Number(rank.value) + '/console', 'POST', {command: line});
      if (r.output) out.append(r.output.endsWith('\n') ? r.output : r.output + '\n');
      if (r.error) out.append(el('span', {class: 'error'}, r.error + '\n'));
    } catch (e) { out.append(el('span', {class: 'error'}, e.message + '\n')); }
    out.scrollTop = out.scrollHeight;
    cmd.disabled = go.disabled = false;
    cmd.select();
    cmd.focus();
  };
  const go = el('button', {id: 'console-run', onclick: run}, 'Run');
  cmd.addEventListener('keydown', e => { if (e.key === 'Enter') run(); });
  return el('section', {id: 'console'}, el('h3', {}, 'Console'),
    el('p', {class: 'muted'}, 'One LLDB command at a time on a rank\'s debugger connection ' +
      '(click a rank in the map to pick it).'),
    el('p', {class: 'console-line'}, rank, ' ', cmd, ' ', go), out);
}

function renderTask(data) {
  lastData = data;
  const t = data.task;
  if (reportTask !== t.name || !document.getElementById('report')) {
    reportTask = t.name;
    report = null;
    highlight = null;
    const app = el('main', {id: 'app'}, el('div', {id: 'taskhead'}), reportPane(t.name),
      consolePane(t.name), el('div', {id: 'taskbody'}));
    document.getElementById('app').replaceWith(app);
    renderReport();
    api('api/tasks/' + encodeURIComponent(t.name) + '/hang-report').then(r => {
      if (r && !report && reportTask === t.name) { report = r; renderReport(); }
    }).catch(() => {});
  }
  renderHead(data);
  renderBody(data);
}

function renderHead(data) {
  const t = data.task;
  document.getElementById('crumb').textContent = 'task ' + t.name;
  const app = el('div', {id: 'taskhead'});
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
  document.getElementById('taskhead').replaceWith(app);
}

function renderBody(data) {
  const refocus = document.activeElement && document.activeElement.id === 'filter';
  const app = el('div', {id: 'taskbody'});
  app.append(el('h3', {}, 'Rank map'));
  if (highlight) app.append(el('p', {id: 'picked'}, 'Showing ranks ', el('b', {}, highlightText),
    ' (' + highlight.size + ') picked in the hang report. ', el('button', {class: 'rankset', onclick: () => {
      highlight = null; renderBody(data); }}, 'clear')));
  const legend = el('div', {class: 'legend'});
  const present = new Set(data.ranks.map(r => r.state));
  for (const s of STATES.filter(x => present.has(x))) {
    legend.append(el('span', {class: s === filterState ? 'active' : '', onclick: () => {
      filterState = filterState === s ? '' : s; renderBody(data);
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
    map.append(el('div', {class: stateClass(r) + (matches(r) && (filterText.trim() || filterState) ? ' pick' : '') +
      (highlight && highlight.has(r.rank) ? ' hl' : ''),
      title: 'rank ' + r.rank + ': ' + stateText(r) + (r.reason ? ' - ' + r.reason : '') +
             ' (' + r.node + ')',
      'data-rank': r.rank, 'data-state': r.state,
      onclick: () => {
        filterText = String(r.rank); filterState = ''; consoleRank = r.rank;
        const c = document.getElementById('console-rank');
        if (c) c.value = r.rank;
        renderBody(data);
      }}));
  }
  app.append(map);

  app.append(el('h3', {}, 'Ranks'));
  const filter = el('input', {type: 'search', id: 'filter', placeholder: 'filter: rank, node, state, message',
    value: filterText});
  filter.addEventListener('input', () => { filterText = filter.value; renderBody(data); });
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
  document.getElementById('taskbody').replaceWith(app);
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
