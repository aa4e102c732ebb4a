// jyb-cloud console. Plain JavaScript, no outside resource.
// Everything that comes from a device or the server is put into the page as
// text (textContent, attribute values), never parsed as HTML.
'use strict';

(function () {
  const TOKEN_KEY = 'jyb-cloud-token';
  const MAX_FRAMES = 300;

  // ---- access token ------------------------------------------------------
  // The login URL printed by jyb-cloud carries ?token=...; the page keeps it
  // for this tab only and takes it out of the address bar (and so out of the
  // history and of anything copied from there).
  function takeToken() {
    const params = new URLSearchParams(window.location.search);
    const fromUrl = params.get('token');
    if (fromUrl) {
      try { sessionStorage.setItem(TOKEN_KEY, fromUrl); } catch (e) { /* storage off: keep it in memory */ }
      params.delete('token');
      const rest = params.toString();
      history.replaceState(null, '', window.location.pathname + (rest ? '?' + rest : '') + window.location.hash);
      return fromUrl;
    }
    try { return sessionStorage.getItem(TOKEN_KEY) || ''; } catch (e) { return ''; }
  }
  const token = takeToken();

  // ---- small DOM helpers -------------------------------------------------
  const $ = (id) => document.getElementById(id);

  // el('td', {class: 'x', title: t}, child, 'text', ...): children are nodes
  // or text; text always becomes a text node.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    if (attrs) {
      for (const [k, v] of Object.entries(attrs)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === 'class') node.className = v;
        else if (k === 'dataset') Object.assign(node.dataset, v);
        else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
        else if (k in node && typeof v !== 'string') node[k] = v;
        else node.setAttribute(k, v === true ? '' : String(v));
      }
    }
    for (const c of children) {
      if (c === undefined || c === null || c === false) continue;
      node.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  // ---- messages for the user --------------------------------------------
  let bannerTimer = null;
  function showMessage(text, kind) {
    const b = $('banner');
    $('banner-text').textContent = text;
    b.className = 'banner' + (kind === 'info' ? ' info' : '');
    b.hidden = false;
    clearTimeout(bannerTimer);
    if (kind === 'info') bannerTimer = setTimeout(() => { b.hidden = true; }, 4000);
  }
  function showError(err) {
    showMessage(err && err.message ? err.message : String(err), 'error');
  }
  $('banner-close').addEventListener('click', () => { $('banner').hidden = true; });

  // ---- API ---------------------------------------------------------------
  class ApiError extends Error {
    constructor(status, message) { super(message); this.status = status; }
  }

  async function api(method, path, body) {
    const opts = { method, headers: { 'Accept': 'application/json' }, cache: 'no-store' };
    if (token) opts.headers['Authorization'] = 'Bearer ' + token;
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    let resp;
    try {
      resp = await fetch(path, opts);
    } catch (e) {
      throw new ApiError(0, 'The server cannot be reached (' + e.message + ').');
    }
    const text = await resp.text();
    let data = null;
    if (text) {
      try { data = JSON.parse(text); } catch (e) { data = null; }
    }
    if (!resp.ok) {
      if (resp.status === 401) {
        throw new ApiError(401, 'Access refused: open the login URL that jyb-cloud printed when it started.');
      }
      const why = data && typeof data.error === 'string' ? data.error : (text || resp.statusText);
      throw new ApiError(resp.status, why + ' (HTTP ' + resp.status + ')');
    }
    return data;
  }

  const enc = encodeURIComponent;

  // ---- formatting --------------------------------------------------------
  // Times arrive as Unix seconds, milliseconds or ISO text.
  function toDate(t) {
    if (t === undefined || t === null || t === '' || t === 0) return null;
    if (typeof t === 'number') return new Date(t < 1e12 ? t * 1000 : t);
    if (/^\d+(\.\d+)?$/.test(String(t))) return toDate(Number(t));
    const d = new Date(t);
    return isNaN(d.getTime()) ? null : d;
  }
  function pad2(n) { return String(n).padStart(2, '0'); }
  function clock(t) {
    const d = toDate(t);
    if (!d) return '';
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }
  function fullTime(t) {
    const d = toDate(t);
    return d ? d.toLocaleString() : '';
  }
  function ago(t) {
    const d = toDate(t);
    if (!d) return 'never';
    const s = Math.round((Date.now() - d.getTime()) / 1000);
    if (s < 5) return 'just now';
    if (s < 60) return s + ' s ago';
    if (s < 3600) return Math.floor(s / 60) + ' min ago';
    if (s < 86400) return Math.floor(s / 3600) + ' h ago';
    return d.toLocaleDateString();
  }
  function valueText(v) {
    if (v === undefined || v === null) return '—';
    if (typeof v === 'boolean') return v ? 'true' : 'false';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }
  function truthy(v) {
    if (typeof v === 'boolean') return v;
    if (typeof v === 'number') return v !== 0;
    const s = String(v === undefined || v === null ? '' : v).toLowerCase();
    return s === 'true' || s === '1' || s === 'on' || s === 'y';
  }

  // ---- state -------------------------------------------------------------
  const state = {
    devices: new Map(),   // id -> device summary
    selected: null,       // id of the device shown
    detail: null,         // GET /api/devices/{id} of the selected device
    frames: [],           // newest first
    frameIds: new Set(),
    upgrades: new Map(),  // upgrade id -> upgrade
    files: [],
  };

  // ---- device list -------------------------------------------------------
  // Rows are kept and updated in place (keyed by device id), so that focus
  // and clicks survive the updates that arrive all the time.
  function deviceCells(d) {
    return [
      el('td', null, el('span', { class: 'dot' + (d.online ? ' online' : ''), title: d.online ? 'online' : 'offline' })),
      el('td', null,
        el('div', { class: 'dev-name' }, d.name || d.id),
        d.name && d.name !== d.id ? el('div', { class: 'dev-id' }, d.id) : null),
      el('td', { title: fullTime(d.last_seen), class: 'last-seen' }, d.online ? 'online' : ago(d.last_seen)),
      el('td', { class: 'mono' }, d.fw_version || '—'),
      el('td', { class: 'mono' }, d.profile_version || '—'),
    ];
  }

  function renderDevices() {
    const rows = $('device-rows');
    const list = [...state.devices.values()].sort((a, b) =>
      (b.online ? 1 : 0) - (a.online ? 1 : 0) || String(a.name || a.id).localeCompare(String(b.name || b.id)));
    const old = new Map([...rows.children].map((tr) => [tr.dataset.device, tr]));
    let at = rows.firstChild;
    for (const d of list) {
      const id = String(d.id);
      let tr = old.get(id);
      old.delete(id);
      if (!tr) {
        tr = el('tr', {
          dataset: { device: id },
          tabindex: 0,
          onclick: () => selectDevice(id),
          onkeydown: (ev) => { if (ev.key === 'Enter') selectDevice(id); },
        });
      }
      const cells = deviceCells(d);
      for (let i = 0; i < cells.length; i += 1) {
        const cur = tr.children[i];
        if (!cur) tr.appendChild(cells[i]);
        else if (!cur.isEqualNode(cells[i])) tr.replaceChild(cells[i], cur);
      }
      tr.classList.toggle('selected', id === state.selected);
      if (tr !== at) rows.insertBefore(tr, at); else at = at.nextSibling;
    }
    for (const tr of old.values()) tr.remove();
    $('no-devices').hidden = list.length > 0;
    const online = list.filter((d) => d.online).length;
    $('device-count').textContent = list.length ? online + ' of ' + list.length + ' online' : '';
  }

  async function loadDevices() {
    const data = await api('GET', '/api/devices');
    state.devices.clear();
    for (const d of (data && data.devices) || []) state.devices.set(String(d.id), d);
    renderDevices();
  }

  // ---- device view -------------------------------------------------------
  function selectDevice(id) {
    if (state.selected === id) return;
    state.selected = id;
    state.detail = null;
    state.frames = [];
    state.frameIds.clear();
    state.upgrades.clear();
    history.replaceState(null, '', window.location.pathname + '#device=' + enc(id));
    renderDevices();
    $('device-placeholder').hidden = true;
    $('device-view').hidden = false;
    clear($('dp-rows'));
    clear($('frame-rows'));
    clear($('up-rows'));
    $('device-title').textContent = id;
    Promise.all([loadDetail(), loadHistory(), loadUpgrades(), loadFiles()]).catch(showError);
  }

  async function loadDetail() {
    const id = state.selected;
    const data = await api('GET', '/api/devices/' + enc(id));
    if (id !== state.selected) return;
    state.detail = data;
    if (data) {
      const summary = Object.assign({}, state.devices.get(id) || {}, data);
      delete summary.datapoints;
      state.devices.set(id, summary);
      renderDevices();
    }
    renderDetail();
  }

  function renderDetail() {
    const d = state.detail;
    if (!d) return;
    $('device-title').textContent = d.name || d.id;
    const st = $('device-state');
    st.textContent = d.online ? 'online' : 'offline';
    st.className = 'state' + (d.online ? ' online' : '');

    const facts = $('device-facts');
    clear(facts);
    const mods = (d.modules || []).map((m) => m.name + (m.version ? ' ' + m.version : '')).join(', ');
    const pairs = [
      ['Device id', d.id],
      ['Product', d.kxup],
      ['Firmware', d.fw_version],
      ['Profile', d.profile_version],
      ['Modules', mods],
      ['Last seen', d.online ? 'online now' : ago(d.last_seen) + (d.last_seen ? ' (' + fullTime(d.last_seen) + ')' : '')],
    ];
    if (d.log !== undefined || d.log_enabled !== undefined) pairs.push(['Device log', truthy(d.log !== undefined ? d.log : d.log_enabled) ? 'on' : 'off']);
    for (const [k, v] of pairs) {
      if (v === undefined || v === null || v === '') continue;
      facts.appendChild(el('dt', null, k));
      facts.appendChild(el('dd', { class: k === 'Device id' ? 'mono' : '' }, v));
    }
    renderDatapoints();
    renderModuleChoice();
  }

  // One row per data point; a row is rebuilt only when its definition
  // changes, so that typing in a control is not lost when a value arrives.
  function renderDatapoints() {
    const d = state.detail;
    const rows = $('dp-rows');
    const dps = (d && d.datapoints) || [];
    $('no-datapoints').hidden = dps.length > 0;
    const seen = new Set();
    for (const dp of dps) {
      seen.add(dp.name);
      let tr = rows.querySelector('tr[data-dp="' + CSS.escape(dp.name) + '"]');
      const shape = JSON.stringify([dp.type, dp.control, dp.min, dp.max, dp.step, dp.options]);
      if (!tr || tr.dataset.shape !== shape) {
        const fresh = buildDatapointRow(dp);
        fresh.dataset.shape = shape;
        if (tr) rows.replaceChild(fresh, tr); else rows.appendChild(fresh);
        tr = fresh;
      }
      updateDatapointValue(tr, dp);
    }
    for (const tr of [...rows.children]) if (!seen.has(tr.dataset.dp)) rows.removeChild(tr);
  }

  function updateDatapointValue(tr, dp) {
    const cell = tr.querySelector('td.value');
    const text = valueText(dp.value);
    if (cell.textContent !== text) {
      const had = cell.dataset.set === '1';
      cell.textContent = text;
      cell.dataset.set = '1';
      if (had) { tr.classList.remove('flash'); void tr.offsetWidth; tr.classList.add('flash'); }
    }
    const upd = tr.querySelector('td.updated');
    upd.textContent = clock(dp.updated);
    upd.title = fullTime(dp.updated);
    const sw = tr.querySelector('button.switch');
    if (sw) {
      const on = dp.value !== undefined && dp.value !== null && truthy(dp.value);
      sw.classList.toggle('on', on);
      sw.textContent = on ? 'On' : 'Off';
      sw.setAttribute('aria-pressed', on ? 'true' : 'false');
      sw.dataset.value = on ? '1' : '0';
    }
  }

  const TYPE_NAMES = { 0: 'bool', 1: 'value', 2: 'enum', 3: 'string', 4: 'raw' };

  function optionList(dp) {
    // "options" is a list of values, or of {value, label} objects, or an
    // object mapping values to labels.
    const o = dp.options;
    if (Array.isArray(o)) {
      return o.map((x) => (x !== null && typeof x === 'object')
        ? { value: x.value, label: x.label !== undefined ? x.label : (x.name !== undefined ? x.name : x.value) }
        : { value: x, label: x });
    }
    if (o && typeof o === 'object') return Object.entries(o).map(([v, l]) => ({ value: v, label: l }));
    const lo = Number.isFinite(dp.min) ? dp.min : 0;
    const hi = Number.isFinite(dp.max) ? dp.max : lo;
    const out = [];
    for (let v = lo; v <= hi && out.length < 256; v += 1) out.push({ value: v, label: v });
    return out;
  }

  function buildDatapointRow(dp) {
    const status = el('span', { class: 'sent', 'aria-live': 'polite' });
    const control = el('div', { class: 'dp-control' });
    const kind = dp.control || 'text';

    const send = async (value, button) => {
      status.textContent = '';
      status.className = 'sent';
      if (button) button.disabled = true;
      try {
        await sendCommand(dp.name, value);
        status.textContent = 'sent';
        setTimeout(() => { if (status.textContent === 'sent') status.textContent = ''; }, 3000);
      } catch (e) {
        status.textContent = 'failed';
        status.className = 'sent failed';
        // The server's message usually names the data point already.
        showError(new Error(e.message.startsWith(dp.name + ':') ? e.message : dp.name + ': ' + e.message));
      } finally {
        if (button) button.disabled = false;
      }
    };

    if (kind === 'switch') {
      const b = el('button', { type: 'button', class: 'switch dp-switch', 'aria-pressed': 'false' }, 'Off');
      b.addEventListener('click', () => send(b.dataset.value !== '1', b));
      control.appendChild(b);
    } else if (kind === 'select') {
      const sel = el('select', { class: 'dp-input', 'aria-label': dp.name });
      for (const o of optionList(dp)) sel.appendChild(el('option', { value: String(o.value) }, String(o.label)));
      const b = el('button', { type: 'button', class: 'dp-send' }, 'Set');
      b.addEventListener('click', () => {
        const raw = sel.value;
        send(/^\d+$/.test(raw) ? Number(raw) : raw, b);
      });
      control.append(sel, b);
    } else if (kind === 'number') {
      const inp = el('input', {
        type: 'number', class: 'dp-input', 'aria-label': dp.name,
        min: Number.isFinite(dp.min) ? dp.min : 0,
        max: Number.isFinite(dp.max) ? dp.max : undefined,
        step: Number.isFinite(dp.step) && dp.step > 0 ? dp.step : 1,
      });
      const b = el('button', { type: 'button', class: 'dp-send' }, 'Set');
      const go = () => {
        inp.classList.add('checked');
        if (inp.value.trim() === '' || !inp.checkValidity()) {
          status.textContent = 'not a valid number';
          status.className = 'sent failed';
          return;
        }
        send(Number(inp.value), b);
      };
      b.addEventListener('click', go);
      inp.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') go(); });
      control.append(inp, b);
    } else if (kind === 'hex') {
      const inp = el('input', {
        type: 'text', class: 'dp-input mono', 'aria-label': dp.name, spellcheck: 'false',
        pattern: '([0-9A-Fa-f]{2})+', placeholder: 'hex bytes, e.g. 0a1b',
        maxlength: Number.isFinite(dp.max) && dp.max > 0 ? 2 * dp.max : undefined,
      });
      const b = el('button', { type: 'button', class: 'dp-send' }, 'Set');
      const go = () => {
        inp.classList.add('checked');
        const v = inp.value.replace(/\s+/g, '');
        if (!/^([0-9A-Fa-f]{2})+$/.test(v)) {
          status.textContent = 'two hex digits per byte';
          status.className = 'sent failed';
          return;
        }
        send(v.toLowerCase(), b);
      };
      b.addEventListener('click', go);
      inp.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') go(); });
      control.append(inp, b);
    } else {
      const inp = el('input', {
        type: 'text', class: 'dp-input', 'aria-label': dp.name, spellcheck: 'false',
        maxlength: Number.isFinite(dp.max) && dp.max > 0 ? dp.max : undefined,
      });
      const b = el('button', { type: 'button', class: 'dp-send' }, 'Set');
      const go = () => {
        if (inp.value === '') {
          status.textContent = 'empty text';
          status.className = 'sent failed';
          return;
        }
        send(inp.value, b);
      };
      b.addEventListener('click', go);
      inp.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') go(); });
      control.append(inp, b);
    }
    control.appendChild(status);

    let typeText = TYPE_NAMES[dp.type] || kind;
    if (kind === 'number' && (Number.isFinite(dp.min) || Number.isFinite(dp.max))) {
      typeText += ' ' + (Number.isFinite(dp.min) ? dp.min : '') + '…' + (Number.isFinite(dp.max) ? dp.max : '');
    }
    return el('tr', { dataset: { dp: dp.name, control: kind } },
      el('td', { class: 'dp-name' }, dp.name, dp.id !== undefined ? el('span', { class: 'muted' }, ' #' + dp.id) : null),
      el('td', { class: 'muted' }, typeText),
      el('td', { class: 'value' }, '—'),
      el('td', { class: 'updated muted' }),
      el('td', null, control));
  }

  async function sendCommand(name, value) {
    const set = {};
    set[name] = value;
    await api('POST', '/api/devices/' + enc(state.selected) + '/command', { set });
  }

  // ---- event log ---------------------------------------------------------
  const CODE_NAMES = {
    1000: 'heartbeat', 1001: 'heartbeat answer', 1002: 'login', 1003: 'login answer',
    1004: 'link', 1005: 'link answer', 2002: 'status query answer', 2003: 'status query',
    2004: 'control answer', 2005: 'control', 2006: 'status report', 2007: 'status report answer',
    2008: 'alarm', 2009: 'alarm answer', 2010: 'fault', 2011: 'fault answer',
    2014: 'sub-device answer', 2015: 'sub-device', 2024: 'check answer', 2025: 'check',
    2026: 'upgrade result', 2027: 'upgrade result answer', 2028: 'resource report',
    2029: 'resource report answer', 2030: 'resource setting answer', 2031: 'resource setting',
    2032: 'event', 2033: 'event answer', 4000: 'profile version', 4001: 'profile version answer',
    4002: 'profile upgrade answer', 4003: 'profile upgrade', 4004: 'profile upgrade result',
    4005: 'profile upgrade result answer', 4006: 'log', 4007: 'log answer', 4008: 'log switch answer',
    4009: 'log switch', 4010: 'module versions', 4011: 'module versions answer',
    4012: 'module upgrade answer', 4013: 'module upgrade', 4014: 'module upgrade result',
    4015: 'module upgrade result answer',
  };

  function pairs(list, nameKey, valueKey) {
    return (Array.isArray(list) ? list : [])
      .map((x) => (x && typeof x === 'object') ? x[nameKey] + '=' + valueText(x[valueKey]) : '')
      .filter(Boolean);
  }

  // One line about a frame: its name (the server's, or ours) and the
  // values it carries.
  function describe(f) {
    let d = f.data;
    if (typeof d === 'string') { try { d = JSON.parse(d); } catch (e) { d = null; } }
    const parts = [f.summary ? String(f.summary) : (CODE_NAMES[f.code] || ('code ' + f.code))];
    if (d && typeof d === 'object') {
      const vals = [];
      for (const g of Array.isArray(d.statusSerials) ? d.statusSerials : []) vals.push(...pairs(g.statusSerial, 'statusName', 'curStatusValue'));
      for (const g of Array.isArray(d.resourceSerials) ? d.resourceSerials : []) vals.push(...pairs(g.resourceSerial, 'resourceName', 'resourceInfo'));
      vals.push(...pairs(d.cmd, 'cmdName', 'cmdParam'));
      vals.push(...pairs(d.event, 'eventName', 'eventInfo'));
      vals.push(...pairs(d.modules, 'name', 'version'));
      if (d.alarm && typeof d.alarm === 'object') vals.push(d.alarm.statusName + '=' + valueText(d.alarm.curStatusValue));
      if (d.error && typeof d.error === 'object') vals.push('fault ' + valueText(d.error.errorCode) + ' ' + valueText(d.error.errorInfo));
      if (d.profileVersion !== undefined) vals.push('version ' + valueText(d.profileVersion));
      if (d.switch !== undefined) vals.push('switch ' + valueText(d.switch));
      if (d.result !== undefined && String(d.result) !== '0') vals.push('result ' + valueText(d.result));
      if (d.status !== undefined) vals.push('status ' + valueText(d.status));
      if (vals.length) parts.push(vals.join(', '));
    }
    return parts.join(': ');
  }

  function frameDevice(f) {
    return f.device !== undefined ? String(f.device)
      : f.device_id !== undefined ? String(f.device_id) : null;
  }

  function addFrame(f, live) {
    const key = f.id !== undefined ? String(f.id) : null;
    if (key !== null) {
      if (state.frameIds.has(key)) return;
      state.frameIds.add(key);
    }
    if (live) state.frames.unshift(f); else state.frames.push(f);
    while (state.frames.length > MAX_FRAMES) {
      const old = state.frames.pop();
      if (old.id !== undefined) state.frameIds.delete(String(old.id));
    }
  }

  function frameRow(f) {
    const up = f.dir === 'up';
    const tr = el('tr', { dataset: { frame: f.id !== undefined ? f.id : '' }, class: 'frame ' + (up ? 'up' : 'down') },
      el('td', { title: fullTime(f.time) }, clock(f.time)),
      el('td', { class: 'dir ' + (up ? 'up' : 'down'), title: up ? 'from the device' : 'to the device' }, up ? '↑' : '↓'),
      el('td', { class: 'num' }, f.code !== undefined ? f.code : ''),
      el('td', { class: 'num' }, f.seq !== undefined ? f.seq : ''),
      el('td', { class: 'summary' }, describe(f)));
    tr.addEventListener('click', () => {
      const next = tr.nextSibling;
      if (next && next.classList && next.classList.contains('detail')) { next.remove(); return; }
      let text;
      if (typeof f.data === 'string') {
        try { text = JSON.stringify(JSON.parse(f.data), null, 2); } catch (e) { text = f.data; }
      } else {
        text = JSON.stringify(f.data, null, 2);
      }
      tr.after(el('tr', { class: 'detail' }, el('td', { colspan: 5 }, el('pre', null, text || '(no data)'))));
    });
    return tr;
  }

  function renderFrames() {
    const rows = $('frame-rows');
    clear(rows);
    for (const f of state.frames) rows.appendChild(frameRow(f));
    $('no-frames').hidden = state.frames.length > 0;
  }

  async function loadHistory() {
    const id = state.selected;
    const data = await api('GET', '/api/devices/' + enc(id) + '/history?limit=100');
    if (id !== state.selected) return;
    const frames = (data && data.frames) || [];
    // Newest first, whatever order the server used.
    frames.sort((a, b) => (toDate(b.time) || 0) - (toDate(a.time) || 0) || (Number(b.id) || 0) - (Number(a.id) || 0));
    for (const f of frames) addFrame(f, false);
    renderFrames();
  }

  // ---- upgrades ----------------------------------------------------------
  function renderModuleChoice() {
    const sel = $('up-module');
    const current = sel.value;
    // The module itself (8710BN) is upgraded as "firmware"; the others are
    // the modules its application registered.
    const mods = ((state.detail && state.detail.modules) || []).filter((m) => m && m.name && m.name !== '8710BN');
    // Rebuilt only when the list changed: an open choice is not closed by
    // the updates that keep arriving.
    const key = JSON.stringify(mods.map((m) => [m.name, m.version]));
    if (sel.dataset.key === key) { updateUpgradeForm(); return; }
    sel.dataset.key = key;
    clear(sel);
    for (const m of mods) sel.appendChild(el('option', { value: m.name }, m.name + (m.version ? ' (' + m.version + ')' : '')));
    if (mods.some((m) => m.name === current)) sel.value = current;
    updateUpgradeForm();
  }

  function updateUpgradeForm() {
    const isModule = $('up-kind').value === 'module';
    $('up-module-label').hidden = !isModule;
    const noModule = isModule && $('up-module').options.length === 0;
    $('up-start').disabled = noModule || $('up-file').options.length === 0;
    $('up-start').title = noModule ? 'The device has registered no module.'
      : ($('up-file').options.length === 0 ? 'No upgrade file on the server.' : '');
  }
  $('up-kind').addEventListener('change', updateUpgradeForm);
  // Files put in the folder while the page is open are listed when the choice is opened.
  $('up-file').addEventListener('focus', () => loadFiles().catch(showError));

  async function loadFiles() {
    const data = await api('GET', '/api/files');
    state.files = (data && data.files) || [];
    const sel = $('up-file');
    const chosen = sel.value;  // files come and go: the choice stays while its file does
    clear(sel);
    for (const f of state.files) {
      const name = typeof f === 'string' ? f : f.name;
      const size = typeof f === 'object' && f.size !== undefined ? ' (' + f.size + ' bytes)' : '';
      sel.appendChild(el('option', { value: name }, name + size));
    }
    if (chosen && [...sel.options].some((o) => o.value === chosen)) sel.value = chosen;
    updateUpgradeForm();
  }

  // A download has no id of its own: its announcement's sequence, or its
  // kind and file.
  function upgradeKey(u) {
    // The download's number: "id" in the list, "download" in the upgrade call's answer.
    const dl = u.id !== undefined && u.id !== null ? u.id : u.download;
    if (dl !== undefined && dl !== null) return 'dl:' + dl;
    if (u.seq !== undefined && u.seq !== null) return 'seq:' + u.seq;
    return [u.kind, u.module || '', u.file, u.version || ''].join('|');
  }

  function renderUpgrades() {
    const rows = $('up-rows');
    clear(rows);
    const list = [...state.upgrades.values()].sort((a, b) =>
      (toDate(b.time) || 0) - (toDate(a.time) || 0) || (Number(b.seq) || 0) - (Number(a.seq) || 0));
    for (const u of list) {
      const size = Number(u.size) || 0;
      const sent = Math.min(Number(u.sent) || 0, size || Number(u.sent) || 0);
      const done = u.result !== undefined && u.result !== null && u.result !== '';
      const progress = size > 0
        ? el('span', null, el('progress', { max: size, value: sent }), ' ' + sent + ' / ' + size)
        : el('span', { class: 'muted' }, sent ? sent + ' bytes' : (u.state || 'waiting'));
      let result = u.state || 'running';
      let cls = '';
      if (done) {
        const ok = Number(u.result) === 0;
        result = ok ? 'done' : 'failed (' + u.result + ')';
        cls = ok ? 'result-ok' : 'result-bad';
      }
      rows.appendChild(el('tr', { dataset: { upgrade: upgradeKey(u), kind: u.kind || '' } },
        el('td', { title: fullTime(u.time) }, clock(u.time)),
        el('td', null, u.kind || ''),
        el('td', { class: 'mono' }, u.kind === 'module' ? (u.module || '') + ' · ' + (u.file || '') : (u.file || '')),
        el('td', { class: 'mono' }, u.version || ''),
        el('td', { class: 'progress' }, progress),
        el('td', { class: cls }, result)));
    }
    $('no-upgrades').hidden = list.length > 0;
  }

  async function loadUpgrades() {
    const id = state.selected;
    const data = await api('GET', '/api/devices/' + enc(id) + '/upgrades');
    if (id !== state.selected) return;
    state.upgrades.clear();
    for (const u of (data && (data.downloads || data.upgrades)) || []) state.upgrades.set(upgradeKey(u), u);
    renderUpgrades();
  }

  $('upgrade-form').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const kind = $('up-kind').value;
    const body = { kind, file: $('up-file').value, version: $('up-version').value.trim() };
    if (!body.version) { showError(new Error('Give the version the device will report after the upgrade.')); return; }
    if (kind === 'module') body.module = $('up-module').value;
    const b = $('up-start');
    b.disabled = true;
    try {
      const res = await api('POST', '/api/devices/' + enc(state.selected) + '/upgrade', body);
      if (res && res.seq !== undefined) {
        state.upgrades.set(upgradeKey(res), Object.assign({ time: Date.now() / 1000, sent: 0, result: null }, body, res));
      }
      renderUpgrades();
      showMessage('Upgrade announced to ' + state.selected + '.', 'info');
      loadUpgrades().catch(showError);
    } catch (e) {
      showError(e);
    } finally {
      updateUpgradeForm();
    }
  });

  // ---- log switch --------------------------------------------------------
  async function setLog(enable) {
    try {
      await api('POST', '/api/devices/' + enc(state.selected) + '/log', { enable, level: $('log-level').value });
      $('log-state').textContent = enable ? 'log on requested' : 'log off requested';
    } catch (e) {
      showError(e);
    }
  }
  $('log-on').addEventListener('click', () => setLog(true));
  $('log-off').addEventListener('click', () => setLog(false));

  $('query').addEventListener('click', async () => {
    try {
      await api('POST', '/api/devices/' + enc(state.selected) + '/query', {});
      showMessage('Status query sent to ' + state.selected + '.', 'info');
    } catch (e) {
      showError(e);
    }
  });

  // ---- live updates ------------------------------------------------------
  let detailTimer = null;
  function refreshDetailSoon() {
    if (detailTimer) return;
    detailTimer = setTimeout(() => {
      detailTimer = null;
      if (state.selected) loadDetail().catch(showError);
    }, 150);
  }

  function parseEvent(ev) {
    try { return JSON.parse(ev.data); } catch (e) { return null; }
  }

  function onFrame(ev) {
    const f = parseEvent(ev);
    if (!f) return;
    const dev = frameDevice(f);
    if (dev !== null && state.devices.has(dev)) {
      const d = state.devices.get(dev);
      d.last_seen = f.time || d.last_seen;
    }
    if (dev === null || dev !== state.selected) return;
    addFrame(f, true);
    if ($('log-follow').checked) renderFrames();
    // A report changes values, an answer may too: read the device again.
    refreshDetailSoon();
  }

  function onDevice(ev) {
    const d = parseEvent(ev);
    if (!d || d.id === undefined) return;
    const id = String(d.id);
    const merged = Object.assign({}, state.devices.get(id) || {}, d);
    delete merged.datapoints;
    state.devices.set(id, merged);
    renderDevices();
    if (id === state.selected) {
      if (state.detail) Object.assign(state.detail, d);
      if (d.datapoints) renderDetail(); else refreshDetailSoon();
    }
  }

  // Progress of a running download: the newest listed download of the same
  // kind and file (and module) takes it; one not listed yet is read again.
  function onUpgrade(ev) {
    const u = parseEvent(ev);
    if (!u) return;
    const dev = frameDevice(u);
    if (dev !== null && dev !== state.selected) return;
    let target = null;
    for (const x of state.upgrades.values()) {
      if (x.kind !== u.kind || x.file !== u.file) continue;
      if (u.module && x.module && u.module !== x.module) continue;
      if (!target || (toDate(x.time) || 0) > (toDate(target.time) || 0) || Number(x.seq) > Number(target.seq)) target = x;
    }
    if (target) {
      for (const k of ['sent', 'size', 'result']) if (u[k] !== undefined) target[k] = u[k];
      renderUpgrades();
    }
    if (!target || (u.result !== undefined && u.result !== null)) loadUpgrades().catch(showError);
  }

  let source = null;
  function connectEvents() {
    if (!window.EventSource) { showError(new Error('This browser has no EventSource: no live updates.')); return; }
    // EventSource cannot send headers, so the token goes in the query.
    source = new EventSource('/api/events' + (token ? '?token=' + enc(token) : ''));
    const live = $('live');
    source.addEventListener('open', () => {
      live.textContent = 'live';
      live.className = 'live on';
      // Whatever happened while disconnected: read the lists again.
      loadDevices().catch(showError);
      if (state.selected) refreshDetailSoon();
    });
    source.addEventListener('error', () => {
      live.textContent = source.readyState === EventSource.CLOSED ? 'offline' : 'reconnecting';
      live.className = 'live off';
      if (source.readyState === EventSource.CLOSED) {
        // The server refused the stream (token?) or went away: try again later.
        setTimeout(connectEvents, 5000);
      }
    });
    source.addEventListener('frame', onFrame);
    source.addEventListener('device', onDevice);
    source.addEventListener('upgrade', onUpgrade);
  }

  // "last seen" texts age without events.
  setInterval(() => { if (state.devices.size) renderDevices(); }, 10000);

  // ---- start -------------------------------------------------------------
  async function start() {
    // Without a token of this tab the cookie set by the login URL may still admit the page.
    try {
      await loadDevices();
    } catch (e) {
      if (e.status === 401 && !token) {
        showMessage('No access token: open the login URL that jyb-cloud printed when it started.', 'error');
        return;
      }
      showError(e);
      if (e.status === 401) return;
    }
    loadFiles().catch(showError);
    connectEvents();
    const m = /^#device=(.+)$/.exec(window.location.hash);
    if (m) {
      const id = decodeURIComponent(m[1]);
      if (state.devices.has(id)) selectDevice(id);
    }
  }

  // Tests and the curious can see what the page holds.
  window.jybConsole = { state, selectDevice };
  start();
})();
