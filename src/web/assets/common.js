// What every page of the web view shares: the session, the API, times, levels and live events.
'use strict';

const kelvor = (() => {
  const levelRank = { action: 5, alarm: 4, alert: 3, 'no-data': 2, offline: 1, none: 0 };
  let session = null;

  // Fetches an API path as JSON; a lost session leads back to the log-in page.
  async function api(path, options = {}) {
    const init = { credentials: 'same-origin', headers: {}, ...options };
    if (init.method && init.method !== 'GET') {
      init.headers['X-CSRF-Token'] = session ? session.csrf : '';
      if (init.body !== undefined) init.headers['Content-Type'] = 'application/json';
    }
    const answer = await fetch(path, init);
    if (answer.status === 401) {
      location.assign('/login');
      throw new Error('login required');
    }
    if (!answer.ok) {
      let reason = answer.statusText;
      try { reason = (await answer.json()).error || reason; } catch (e) { /* not JSON */ }
      throw new Error(`${answer.status} ${reason}`);
    }
    return answer.status === 204 ? null : answer.json();
  }

  // The session and the header: who is logged in, the log-out form's token, the page shown.
  async function start() {
    session = await api('/api/v1/session');
    document.getElementById('who').textContent = `${session.user} (${session.role})`;
    document.getElementById('logout-csrf').value = session.csrf;
    for (const link of document.querySelectorAll('.top nav a'))
      if (link.getAttribute('href') === location.pathname) link.setAttribute('aria-current', 'page');
    refreshAlarmCount();
    return session;
  }

  async function refreshAlarmCount() {
    try {
      const groups = await api('/api/v1/alarm-groups');
      const open = groups.filter(g => g.state !== 'cleared').length;
      const badge = document.getElementById('alarm-count');
      badge.textContent = open ? String(open) : '';
      badge.setAttribute('aria-label', `${open} boreholes with alarms`);
    } catch (e) { /* the count is a hint; the page says what failed */ }
  }

  // ISO 8601 with offset → the browser's local time with seconds, as the windows show it.
  function time(iso) {
    if (!iso) return '—';
    const d = new Date(iso);
    if (Number.isNaN(d.getTime())) return iso;
    const p = n => String(n).padStart(2, '0');
    return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
  }

  function number(v, digits = 2) {
    return v === null || v === undefined ? '—' : Number(v).toFixed(digits);
  }

  // A cell showing a level in the palette's colours, its name written out for every reader.
  function levelCell(level) {
    const td = document.createElement('td');
    const span = document.createElement('span');
    const name = level || 'none';
    span.className = `level ${name}`;
    span.textContent = name === 'none' ? '—' : name;
    td.appendChild(span);
    return td;
  }

  function cell(text, className) {
    const td = document.createElement('td');
    td.textContent = text === null || text === undefined ? '—' : String(text);
    if (className) td.className = className;
    return td;
  }

  function boreholeHref(collector, channel) {
    return `/borehole/${encodeURIComponent(collector)}/${encodeURIComponent(channel)}`;
  }

  function boreholeLink(collector, channel) {
    const a = document.createElement('a');
    a.href = boreholeHref(collector, channel);
    a.textContent = `${collector} · ${channel}`;
    return a;
  }

  function status(text, problem = false) {
    const line = document.getElementById('status');
    line.textContent = text;
    line.classList.toggle('problem', problem);
  }

  // Live events: handlers by event type; the stream reconnects by itself.
  function live(handlers) {
    const stream = new EventSource('/api/v1/events');
    for (const [type, handler] of Object.entries(handlers))
      stream.addEventListener(type, e => handler(JSON.parse(e.data)));
    stream.onerror = () => status('Live updates interrupted; reconnecting…', true);
    stream.onopen = () => status('Live');
    return stream;
  }

  // Runs fn at most once per `ms`, the last call winning.
  function debounce(fn, ms) {
    let timer = null;
    return () => {
      if (timer) return;
      timer = setTimeout(() => { timer = null; fn(); }, ms);
    };
  }

  const canAcknowledge = () => session && (session.role === 'operator' || session.role === 'admin');

  return { api, start, time, number, levelCell, cell, boreholeHref, boreholeLink, status, live, debounce,
           levelRank, refreshAlarmCount, canAcknowledge };
})();
