// The remote page: the racks, a rack's preamps, live updates over the
// WebSocket. Plain script, no build step; served by `ostrand-ctl serve`.
'use strict';

(function () {
  const TOKEN_KEY = 'korvel-ostrand-remote-token';
  const STEP_DB = 0.5;
  const GAIN_MAX_DB = 60;
  // While a slider is dragged: at most one PATCH per control per interval,
  // and never two in flight, so the rack sees the values in order.
  const SEND_INTERVAL_MS = 100;
  const CONFIRM_MS = 5000;
  const MESSAGE_MS = 4000;
  const API_TIMEOUT_MS = 65000;
  const PROBE_TIMEOUT_MS = 5000;
  // A connection that dies without a word (Wi-Fi gone, a server that hangs)
  // is found by a small request now and then while the page is looked at.
  const PROBE_EVERY_MS = 15000;
  const RECONNECT_FIRST_MS = 1000;
  const RECONNECT_MAX_MS = 10000;
  const MAX_BUFFERED_EVENTS = 2000;
  // Characters a WebSocket subprotocol may hold: the token travels as one.
  const TOKEN_PATTERN = /^[A-Za-z0-9!#$%&'*+\-.^_`|~]+$/;

  const $ = (id) => document.getElementById(id);

  // Ranges as the command line checks them: gain codes are 1/256 dB.
  const gainMin = (type) => (type === 80 ? 5 : -20);
  const hasPad = (type) => type === 80 || type === 84;

  function dbText(db) {
    const t = db.toFixed(1);
    return (t === '-0.0' ? '0.0' : t) + ' dB';
  }

  // "+5", "-20", "+0.5": a range's ends, short.
  function signedDb(db) {
    const t = String(Math.round(db * 10) / 10);
    return db > 0 ? '+' + t : t;
  }

  class AuthError extends Error {}

  const app = {
    token: null,
    racks: [],
    rackName: null,   // the rack the view is for (from the address's #rack=)
    rack: null,       // its detail as last fetched, updated by events
    rackGone: false,
    online: false,
    edits: new Map(), // preamp number -> what the user is doing to it
    viewGeneration: 0,
  };

  // ---- token -------------------------------------------------------------

  function loadToken() {
    try {
      return localStorage.getItem(TOKEN_KEY);
    } catch (e) {
      return null;
    }
  }

  function storeToken(token) {
    try {
      if (token)
        localStorage.setItem(TOKEN_KEY, token);
      else
        localStorage.removeItem(TOKEN_KEY);
    } catch (e) {
      // Private browsing may refuse storage; the token then lasts this visit.
    }
  }

  function showTokenForm(message) {
    disconnect();
    app.token = null;
    storeToken(null);
    const msg = $('token-message');
    msg.textContent = message || '';
    msg.hidden = !message;
    $('connection-banner').hidden = true;
    $('token-view').hidden = false;
    $('list-view').hidden = true;
    $('rack-view').hidden = true;
    $('back').hidden = true;
    $('title').textContent = 'Ostrand Remote';
    $('token-input').value = '';
    $('token-input').focus();
  }

  function authFailed() {
    showTokenForm('The remote did not accept this token. Enter it again.');
  }

  // ---- API ---------------------------------------------------------------

  // A PATCH is answered within the server's --wait (10 s unless set); the
  // default here only ends a request that nothing will ever answer.
  async function api(method, path, body, timeoutMs = API_TIMEOUT_MS) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    const init = {
      method,
      cache: 'no-store',
      headers: { Authorization: 'Bearer ' + app.token },
      signal: abort.signal,
    };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    let res;
    let data = null;
    try {
      res = await fetch(path, init);
      if (res.status !== 401) {
        try {
          data = await res.json();
        } catch (e) {
          if (abort.signal.aborted)
            throw e;
          data = null;
        }
      }
    } catch (e) {
      throw new Error('The remote did not answer.');
    } finally {
      clearTimeout(timer);
    }
    if (res.status === 401) {
      authFailed();
      throw new AuthError('token refused');
    }
    if (!res.ok) {
      const err = new Error(data && typeof data.error === 'string' ? data.error
        : 'The remote answered with status ' + res.status + '.');
      err.status = res.status;
      throw err;
    }
    return data;
  }

  const rackPath = (name) => '/api/racks/' + encodeURIComponent(name);

  // ---- messages ----------------------------------------------------------

  let messageTimer = null;
  function showMessage(text) {
    const box = $('message');
    box.textContent = text;
    box.hidden = false;
    clearTimeout(messageTimer);
    messageTimer = setTimeout(() => { box.hidden = true; }, MESSAGE_MS);
  }

  // The server's own words when it answered ("rack ... did not report the
  // new settings of preamp 3 ..."), else what failed and on which preamp.
  function reportError(e, what) {
    if (e instanceof AuthError || !app.online)
      return;
    const text = e && e.message ? e.message : String(e);
    if (e && e.status)
      showMessage(text.charAt(0).toUpperCase() + text.slice(1));
    else
      showMessage(what ? what + ': ' + text.charAt(0).toLowerCase() + text.slice(1) : text);
  }

  // ---- connection --------------------------------------------------------

  let socket = null;
  let socketGeneration = 0;
  let reconnectTimer = null;
  let reconnectDelay = RECONNECT_FIRST_MS;
  let everOnline = false;
  let slowedDown = false;

  function setOnline(online) {
    app.online = online;
    document.body.classList.toggle('offline', !online);
    const banner = $('connection-banner');
    banner.hidden = online;
    if (online) {
      everOnline = true;
      slowedDown = false;
    }
    showBannerText();
    if (!online)
      dropEdits();
    updateAllControls();
  }

  function showBannerText() {
    $('connection-banner').textContent = slowedDown
      ? 'Too many wrong tokens from this device: the remote waits a minute before it answers again. Retrying\u2026'
      : everOnline ? 'Connection lost \u2014 reconnecting\u2026' : 'Connecting\u2026';
  }

  // The remote slows an address down after wrong tokens (429): say so
  // rather than "Connecting…" for a minute.
  function noteRefusal(e) {
    if (e && e.status === 429 && !app.online) {
      slowedDown = true;
      showBannerText();
    }
  }

  function disconnect() {
    socketGeneration++;
    clearTimeout(reconnectTimer);
    reconnectTimer = null;
    if (socket) {
      socket.close();
      socket = null;
    }
    app.online = false;
    everOnline = false;
    reconnectDelay = RECONNECT_FIRST_MS;
  }

  // Without waiting for a close handshake the peer may never answer.
  function abandonSocket() {
    socketGeneration++;
    if (socket) {
      socket.close();
      socket = null;
    }
    setOnline(false);
    scheduleReconnect();
  }

  function scheduleReconnect() {
    if (!app.token || reconnectTimer)
      return;
    reconnectTimer = setTimeout(() => { reconnectTimer = null; connect(); }, reconnectDelay);
    reconnectDelay = Math.min(reconnectDelay * 2, RECONNECT_MAX_MS);
  }

  // Opens the event stream, then fetches the state; events that arrive
  // meanwhile are applied after it (each is a whole state, so the newest
  // wins whether it came before or after the fetch).
  function connect() {
    const generation = ++socketGeneration;
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/api/events';
    let ws;
    try {
      ws = new WebSocket(url, ['ostrand.v1', 'bearer.' + app.token]);
    } catch (e) {
      authFailed();
      return;
    }
    socket = ws;
    let opened = false;
    let synced = false;
    const buffered = [];

    ws.onopen = async () => {
      if (generation !== socketGeneration)
        return;
      opened = true;
      try {
        await fetchState();
      } catch (e) {
        if (!(e instanceof AuthError) && generation === socketGeneration) {
          abandonSocket();
          noteRefusal(e);
        }
        return;
      }
      if (generation !== socketGeneration)
        return;
      synced = true;
      for (const ev of buffered)
        applyEvent(ev);
      buffered.length = 0;
      reconnectDelay = RECONNECT_FIRST_MS;
      setOnline(true);
    };

    ws.onmessage = (m) => {
      if (generation !== socketGeneration || typeof m.data !== 'string')
        return;
      let ev;
      try {
        ev = JSON.parse(m.data);
      } catch (e) {
        return;
      }
      if (!ev || typeof ev !== 'object')
        return;
      if (synced)
        applyEvent(ev);
      else if (buffered.length < MAX_BUFFERED_EVENTS)
        buffered.push(ev);
      else
        abandonSocket();  // events lost while the state loads: start again
    };

    ws.onclose = async () => {
      if (generation !== socketGeneration)
        return;
      socket = null;
      setOnline(false);
      // A refused token closes the socket before it opens without saying
      // why; one plain request tells a refusal from a server that is away.
      if (!opened) {
        try {
          await api('GET', '/api/racks');
        } catch (e) {
          if (e instanceof AuthError)
            return;
          noteRefusal(e);
        }
      }
      if (generation === socketGeneration)
        scheduleReconnect();
    };
  }

  async function fetchState(timeoutMs) {
    const viewGeneration = app.viewGeneration;
    const racks = await api('GET', '/api/racks', undefined, timeoutMs);
    app.racks = Array.isArray(racks) ? racks : [];
    renderRackList();
    if (app.rackName !== null && viewGeneration === app.viewGeneration)
      await fetchRack(app.rackName, timeoutMs);
  }

  async function fetchRack(name, timeoutMs) {
    const viewGeneration = app.viewGeneration;
    let detail = null;
    try {
      detail = await api('GET', rackPath(name), undefined, timeoutMs);
    } catch (e) {
      if (e.status !== 404)
        throw e;
    }
    if (viewGeneration !== app.viewGeneration)
      return;
    app.rack = detail && Array.isArray(detail.preamps) ? detail : null;
    app.rackGone = !app.rack;
    renderRack();
  }

  // ---- events ------------------------------------------------------------

  let rackListRefresh = null;
  function refreshRackListSoon() {
    // A rack's arrival names no preamp count; a burst of arrivals asks once.
    if (rackListRefresh)
      return;
    rackListRefresh = setTimeout(async () => {
      rackListRefresh = null;
      try {
        const racks = await api('GET', '/api/racks');
        app.racks = Array.isArray(racks) ? racks : [];
        renderRackList();
      } catch (e) {
        // The next reconnect fetches it again.
      }
    }, 300);
  }

  function preampOf(ev) {
    if (!app.rack || ev.rack !== app.rackName || !Number.isInteger(ev.preamp))
      return null;
    return app.rack.preamps.find((p) => p.preamp === ev.preamp) || null;
  }

  function applyEvent(ev) {
    switch (ev.event) {
    case 'rack-added':
      refreshRackListSoon();
      if (ev.rack === app.rackName && app.rackGone)
        fetchRack(app.rackName).catch(() => {});
      break;
    case 'rack-removed':
      app.racks = app.racks.filter((r) => r.name !== ev.rack);
      renderRackList();
      if (ev.rack === app.rackName) {
        app.rackGone = true;
        renderRackState();
      }
      break;
    case 'preamp': {
      const p = preampOf(ev);
      if (!p) {
        if (ev.rack === app.rackName && app.rack && !app.rackGone)
          fetchRack(app.rackName).catch(() => {});
        break;
      }
      for (const key of ['type', 'gain_code', 'gain_db', 'pad', 'phantom']) {
        if (key in ev)
          p[key] = ev[key];
      }
      updatePreamp(p);
      break;
    }
    case 'name': {
      const p = preampOf(ev);
      if (p && typeof ev.name === 'string') {
        p.name = ev.name;
        updatePreamp(p);
      }
      break;
    }
    case 'firmware-version': {
      const r = app.racks.find((x) => x.name === ev.rack);
      if (r && typeof ev.firmware === 'string') {
        r.firmware = ev.firmware;
        renderRackList();
      }
      if (app.rack && ev.rack === app.rackName && typeof ev.firmware === 'string') {
        app.rack.firmware = ev.firmware;
        renderRackInfo();
      }
      break;
    }
    default:
      break;
    }
  }

  // ---- views -------------------------------------------------------------

  function route() {
    const hash = location.hash;
    let name = null;
    if (hash.startsWith('#rack=')) {
      try {
        name = decodeURIComponent(hash.slice(6));
      } catch (e) {
        name = null;
      }
    }
    app.viewGeneration++;
    app.rackName = name;
    app.rack = null;
    app.rackGone = false;
    dropEdits();
    const holder = $('preamps');
    holder.textContent = '';
    delete holder.dataset.shape;
    delete holder.dataset.rack;
    if (!app.token)
      return;
    $('token-view').hidden = true;
    $('back').hidden = name === null;
    $('list-view').hidden = name !== null;
    $('rack-view').hidden = name === null;
    $('title').textContent = name === null ? 'Ostrand Remote' : name;
    if (name === null) {
      renderRackList();
      return;
    }
    $('rack-info').textContent = 'Loading\u2026';
    $('rack-gone').hidden = true;
    window.scrollTo(0, 0);
    if (app.online)
      fetchRack(name).catch((e) => reportError(e));
  }

  function renderRackList() {
    const list = $('rack-list');
    const racks = app.racks.slice().sort((a, b) => String(a.name).localeCompare(String(b.name)));
    list.textContent = '';
    for (const r of racks) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'rack';
      button.dataset.rack = r.name;
      const name = document.createElement('span');
      name.className = 'rack-name';
      name.textContent = r.name;
      const info = document.createElement('span');
      info.className = 'rack-detail';
      if (r.supported) {
        const parts = [r.model, r.preamps === 1 ? '1 preamp' : r.preamps + ' preamps'];
        if (r.firmware)
          parts.push('firmware ' + r.firmware);
        info.textContent = parts.join(' \u00b7 ');
      } else {
        button.classList.add('unsupported');
        info.textContent = 'Not a rack this program controls';
      }
      button.append(name, info);
      button.addEventListener('click', () => {
        if (r.supported)
          location.hash = '#rack=' + encodeURIComponent(r.name);
      });
      item.append(button);
      list.append(item);
    }
    $('rack-list-empty').hidden = racks.length > 0 || !app.online;
    updateAllControls();
  }

  function renderRackInfo() {
    const r = app.rack;
    if (!r) {
      $('rack-info').textContent = '';
      return;
    }
    const parts = [r.model, r.preamps.length === 1 ? '1 preamp' : r.preamps.length + ' preamps'];
    if (r.firmware)
      parts.push('firmware ' + r.firmware);
    $('rack-info').textContent = parts.join(' \u00b7 ');
  }

  function renderRackState() {
    $('rack-gone').hidden = !app.rackGone;
    updateAllControls();
  }

  function renderRack() {
    renderRackInfo();
    renderRackState();
    const holder = $('preamps');
    if (!app.rack)
      return;
    // Rebuilt only when the preamps themselves change, so a finger on a
    // slider keeps it across a refetch.
    const shape = app.rack.preamps.map((p) => p.preamp + ':' + p.type).join(',');
    if (holder.dataset.shape !== shape || holder.dataset.rack !== app.rackName) {
      holder.textContent = '';
      holder.dataset.shape = shape;
      holder.dataset.rack = app.rackName;
      const template = $('preamp-template');
      for (const p of app.rack.preamps) {
        const node = template.content.firstElementChild.cloneNode(true);
        node.dataset.preamp = String(p.preamp);
        wirePreamp(node, p.preamp);
        holder.append(node);
      }
    }
    for (const p of app.rack.preamps)
      updatePreamp(p);
  }

  function preampNode(n) {
    return $('preamps').querySelector('.preamp[data-preamp="' + n + '"]');
  }

  function currentPreamp(n) {
    return app.rack ? app.rack.preamps.find((p) => p.preamp === n) || null : null;
  }

  // ---- what the user is doing to a preamp ----------------------------------

  function edit(n) {
    let e = app.edits.get(n);
    if (!e) {
      e = { wanted: null, shown: null, inFlight: false, busy: false, dragging: false,
            lastSent: 0, timer: null, confirmTimer: null, asking: false };
      app.edits.set(n, e);
    }
    return e;
  }

  function gainEditing(e) {
    return !!e && (e.dragging || e.inFlight || e.wanted !== null || e.timer !== null);
  }

  function dropEdits() {
    for (const e of app.edits.values()) {
      clearTimeout(e.timer);
      clearTimeout(e.confirmTimer);
      e.timer = null;
      e.wanted = null;
      e.dragging = false;
      e.asking = false;
    }
    app.edits.clear();
  }

  function controlsUsable() {
    return app.online && !!app.rack && !app.rackGone;
  }

  function updateAllControls() {
    for (const b of $('rack-list').querySelectorAll('button.rack'))
      b.disabled = !app.online || b.classList.contains('unsupported');
    if (app.rack) {
      for (const p of app.rack.preamps)
        updatePreamp(p);
    }
  }

  function updatePreamp(p) {
    const node = preampNode(p.preamp);
    if (!node)
      return;
    const e = app.edits.get(p.preamp);
    const usable = controlsUsable();
    const min = gainMin(p.type);
    const shownDb = gainEditing(e) && e.shown !== null ? e.shown : p.gain_db;

    node.querySelector('.preamp-number').textContent = String(p.preamp);
    node.querySelector('.preamp-name').textContent = p.name || '';

    const slider = node.querySelector('.gain-slider');
    slider.min = String(min);
    slider.max = String(GAIN_MAX_DB);
    slider.step = String(STEP_DB);
    if (!(e && e.dragging))
      slider.value = String(Math.min(Math.max(shownDb, min), GAIN_MAX_DB));
    const fill = (Math.min(Math.max(Number(slider.value), min), GAIN_MAX_DB) - min) / (GAIN_MAX_DB - min);
    slider.style.setProperty('--fill', (fill * 100).toFixed(1) + '%');
    slider.disabled = !usable;

    const value = node.querySelector('.gain-value');
    value.textContent = dbText(shownDb);
    const below = shownDb < min - 1e-9;
    const above = shownDb > GAIN_MAX_DB + 1e-9;
    node.classList.toggle('out-of-range', below || above);
    const note = node.querySelector('.range-note');
    note.hidden = !(below || above);
    note.textContent = below || above
      ? (below ? 'Below' : 'Above') + ' this preamp\'s range, ' + signedDb(min) + ' to ' + signedDb(GAIN_MAX_DB) + ' dB' : '';
    node.querySelector('.gain-down').disabled = !usable || shownDb <= min + 1e-9;
    node.querySelector('.gain-up').disabled = !usable || shownDb >= GAIN_MAX_DB - 1e-9;

    const pad = node.querySelector('.pad-toggle');
    pad.hidden = !hasPad(p.type);
    pad.setAttribute('aria-pressed', p.pad ? 'true' : 'false');
    pad.disabled = !usable || !!(e && e.busy);

    const phantom = node.querySelector('.phantom-toggle');
    phantom.setAttribute('aria-pressed', p.phantom ? 'true' : 'false');
    phantom.classList.toggle('asking', !!(e && e.asking));
    phantom.disabled = !usable || !!(e && e.busy);
    const confirm = node.querySelector('.phantom-confirm');
    confirm.hidden = !(e && e.asking) || p.phantom;
    confirm.disabled = !usable || !!(e && e.busy);
  }

  async function patchPreamp(n, body) {
    const rackName = app.rackName;
    const viewGeneration = app.viewGeneration;
    const preamp = await api('PATCH', rackPath(rackName) + '/preamps/' + n, body);
    if (viewGeneration !== app.viewGeneration || !preamp || typeof preamp !== 'object')
      return;
    const p = currentPreamp(n);
    if (!p)
      return;
    for (const key of ['name', 'type', 'gain_code', 'gain_db', 'pad', 'phantom']) {
      if (key in preamp)
        p[key] = preamp[key];
    }
  }

  function sendGain(n) {
    const e = edit(n);
    if (e.inFlight || e.wanted === null || e.timer !== null || !controlsUsable())
      return;
    const wait = e.lastSent + SEND_INTERVAL_MS - Date.now();
    if (wait > 0) {
      e.timer = setTimeout(() => { e.timer = null; sendGain(n); }, wait);
      return;
    }
    const db = e.wanted;
    e.wanted = null;
    e.inFlight = true;
    e.lastSent = Date.now();
    const viewGeneration = app.viewGeneration;
    patchPreamp(n, { gain_db: db })
      .catch((err) => reportError(err, 'Preamp ' + n))
      .finally(() => {
        if (viewGeneration !== app.viewGeneration || app.edits.get(n) !== e)
          return;
        e.inFlight = false;
        sendGain(n);
        if (!gainEditing(e))
          e.shown = null;
        const p = currentPreamp(n);
        if (p)
          updatePreamp(p);
      });
  }

  function wantGain(n, db) {
    const p = currentPreamp(n);
    if (!p || !controlsUsable())
      return;
    const e = edit(n);
    e.wanted = db;
    e.shown = db;
    updatePreamp(p);
    sendGain(n);
  }

  // The fine steps land on the 0.5 dB grid, so a gain turned to 20.3 dB on
  // the rack goes to 20.5 or 20.0, and a gain outside the range comes back
  // to its nearer end.
  function stepGain(n, direction) {
    const p = currentPreamp(n);
    if (!p)
      return;
    const e = app.edits.get(n);
    const current = gainEditing(e) && e.shown !== null ? e.shown : p.gain_db;
    const min = gainMin(p.type);
    let next = direction > 0
      ? Math.floor(current / STEP_DB + 1e-6) * STEP_DB + STEP_DB
      : Math.ceil(current / STEP_DB - 1e-6) * STEP_DB - STEP_DB;
    next = Math.min(Math.max(next, min), GAIN_MAX_DB);
    if (Math.abs(next - current) < 1e-9)
      return;
    wantGain(n, next);
  }

  async function toggleSwitch(n, body) {
    const e = edit(n);
    if (e.busy)
      return;
    e.busy = true;
    const viewGeneration = app.viewGeneration;
    const p = currentPreamp(n);
    if (p)
      updatePreamp(p);
    try {
      await patchPreamp(n, body);
    } catch (err) {
      reportError(err, 'Preamp ' + n);
    }
    if (viewGeneration !== app.viewGeneration || app.edits.get(n) !== e)
      return;
    e.busy = false;
    const after = currentPreamp(n);
    if (after)
      updatePreamp(after);
  }

  function stopAsking(n) {
    const e = app.edits.get(n);
    if (!e)
      return;
    clearTimeout(e.confirmTimer);
    e.confirmTimer = null;
    e.asking = false;
    const p = currentPreamp(n);
    if (p)
      updatePreamp(p);
  }

  function wirePreamp(node, n) {
    const slider = node.querySelector('.gain-slider');
    const startDrag = () => { edit(n).dragging = true; };
    const endDrag = () => {
      const e = app.edits.get(n);
      if (!e || !e.dragging)
        return;
      e.dragging = false;
      wantGain(n, Number(slider.value));
    };
    slider.addEventListener('pointerdown', startDrag);
    slider.addEventListener('input', () => wantGain(n, Number(slider.value)));
    // The final value on release, whatever the last throttled one was.
    slider.addEventListener('change', endDrag);
    slider.addEventListener('pointerup', endDrag);
    slider.addEventListener('pointercancel', endDrag);

    node.querySelector('.gain-down').addEventListener('click', () => stepGain(n, -1));
    node.querySelector('.gain-up').addEventListener('click', () => stepGain(n, +1));

    node.querySelector('.pad-toggle').addEventListener('click', () => {
      const p = currentPreamp(n);
      if (p)
        toggleSwitch(n, { pad: !p.pad });
    });

    // +48 V can damage gear not made for it: on takes a second tap on
    // "Confirm +48 V" within a few seconds; off goes at once.
    node.querySelector('.phantom-toggle').addEventListener('click', () => {
      const p = currentPreamp(n);
      if (!p)
        return;
      const e = edit(n);
      if (p.phantom) {
        stopAsking(n);
        toggleSwitch(n, { phantom: false });
        return;
      }
      if (e.asking) {
        stopAsking(n);
        return;
      }
      e.asking = true;
      e.confirmTimer = setTimeout(() => stopAsking(n), CONFIRM_MS);
      updatePreamp(p);
    });
    node.querySelector('.phantom-confirm').addEventListener('click', () => {
      const e = app.edits.get(n);
      if (!e || !e.asking)
        return;
      stopAsking(n);
      toggleSwitch(n, { phantom: true, confirm: true });
    });
  }

  // ---- start -------------------------------------------------------------

  function start(token) {
    app.token = token;
    storeToken(token);
    everOnline = false;
    setOnline(false);
    route();
    connect();
  }

  document.addEventListener('DOMContentLoaded', () => {
    $('token-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const token = $('token-input').value.trim();
      const msg = $('token-message');
      if (!TOKEN_PATTERN.test(token)) {
        msg.textContent = 'That is not a token: a token holds letters, digits and marks such as - _ . ~ but no spaces.';
        msg.hidden = false;
        return;
      }
      msg.hidden = true;
      start(token);
    });
    $('forget-token').addEventListener('click', () => {
      showTokenForm('The token is forgotten in this browser.');
    });
    $('back').addEventListener('click', () => {
      location.hash = '';
    });
    window.addEventListener('hashchange', route);
    // While online and looked at: a request that fails (not for the token)
    // means the connection is gone, whatever the socket says.
    const checkConnection = (request) => {
      if (document.visibilityState !== 'visible' || !app.online || !socket)
        return;
      const ws = socket;
      request().catch((e) => {
        if (!(e instanceof AuthError) && ws === socket)
          abandonSocket();
      });
    };
    // A phone that slept may hold a socket that died without a word: coming
    // back, fetch the state again.
    document.addEventListener('visibilitychange', () => checkConnection(() => fetchState(PROBE_TIMEOUT_MS)));
    setInterval(() => checkConnection(() => api('GET', '/api/racks', undefined, PROBE_TIMEOUT_MS)), PROBE_EVERY_MS);

    const token = loadToken();
    if (token && TOKEN_PATTERN.test(token))
      start(token);
    else
      showTokenForm('');
  });
})();
