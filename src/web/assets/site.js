// The site: every DTU with its link state and alarm, the most serious first, and the boreholes.
'use strict';

(() => {
  const { api, start, time, cell, levelCell, boreholeLink, status, live, debounce, levelRank } = kelvor;
  const stateRank = { offline: 2, quiet: 1, online: 0 };
  const dtus = new Map();

  // Most serious first: the alarm's level, then a lost link, then the name.
  function worstFirst(a, b) {
    return (levelRank[b.alarm] || 0) - (levelRank[a.alarm] || 0)
      || (stateRank[b.state] || 0) - (stateRank[a.state] || 0)
      || a.dtu.localeCompare(b.dtu);
  }

  function drawDtus() {
    const body = document.getElementById('dtus');
    body.replaceChildren();
    for (const d of [...dtus.values()].sort(worstFirst)) {
      const tr = document.createElement('tr');
      tr.appendChild(cell(d.dtu));
      tr.appendChild(cell(d.state, `state-${d.state}`));
      tr.appendChild(levelCell(d.alarm));
      const borehole = document.createElement('td');
      if (d.collector) borehole.appendChild(boreholeLink(d.collector, d.channel));
      tr.appendChild(borehole);
      tr.appendChild(cell(time(d.last_report)));
      tr.appendChild(cell(d.reports_today, 'num'));
      tr.appendChild(cell(d.reconnects_today, 'num hide-narrow'));
      tr.appendChild(cell(d.sensors, 'num hide-narrow'));
      tr.appendChild(cell(d.failed, 'num hide-narrow'));
      tr.appendChild(cell(d.peer, 'hide-narrow'));
      body.appendChild(tr);
    }
    if (!dtus.size) status('No DTU has registered yet.');
  }

  async function loadDtus() {
    dtus.clear();
    for (const d of await api('/api/v1/dtus')) dtus.set(d.dtu, d);
    drawDtus();
  }

  async function loadBoreholes() {
    const rows = await api('/api/v1/boreholes');
    rows.sort((a, b) => (levelRank[b.alarm] || 0) - (levelRank[a.alarm] || 0)
      || a.collector.localeCompare(b.collector) || a.channel.localeCompare(b.channel));
    const body = document.getElementById('boreholes');
    body.replaceChildren();
    for (const b of rows) {
      const tr = document.createElement('tr');
      const name = document.createElement('td');
      name.appendChild(boreholeLink(b.collector, b.channel));
      tr.appendChild(name);
      tr.appendChild(levelCell(b.alarm));
      tr.appendChild(cell(time(b.last)));
      tr.appendChild(cell(b.reports, 'num'));
      tr.appendChild(cell(b.sensors, 'num hide-narrow'));
      tr.appendChild(cell(b.base ? `${time(b.base)} (${b.base_source})` : '—', 'hide-narrow'));
      body.appendChild(tr);
    }
  }

  const reloadBoreholes = debounce(() => loadBoreholes().catch(e => status(e.message, true)), 2000);
  const reloadAll = debounce(() => {
    Promise.all([loadDtus(), loadBoreholes()]).catch(e => status(e.message, true));
    kelvor.refreshAlarmCount();
  }, 500);

  start()
    .then(() => Promise.all([loadDtus(), loadBoreholes()]))
    .then(() => live({
      dtu: d => { dtus.set(d.dtu, d); drawDtus(); },
      alarm: reloadAll,
      report: reloadBoreholes,
    }))
    .catch(e => status(e.message, true));
})();
