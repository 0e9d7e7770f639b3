// One borehole: its profile against the base in force (or another date), compared with other
// dates, its trend at chosen depths with their rates, and the limits it is judged against.
'use strict';

(() => {
  const { api, start, time, number, status, live, debounce } = kelvor;
  // Data curves keep clear of the level colours (amber, orange, red, grey).
  const curveColours = ['#1f77b4', '#2ca02c', '#9467bd', '#17becf', '#e377c2', '#5b8c00'];
  const levelColours = { alert: '#e0a000', alarm: '#f06c00', action: '#d01818' };
  const parts = location.pathname.split('/'); // split before decoding: names may hold '/'
  const collector = decodeURIComponent(parts[2] || '');
  const channel = decodeURIComponent(parts[3] || '');
  const query = `collector=${encodeURIComponent(collector)}&channel=${encodeURIComponent(channel)}`;
  const compared = []; // ISO times of the dates drawn beside the latest
  let limits = [];
  let plots = [];
  let trendPlot = null;

  document.getElementById('title').textContent = `Borehole ${collector} · ${channel}`;
  document.title = `${collector} · ${channel} · Kelvor station`;

  function fact(list, name, value) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    list.append(dt, dd);
  }

  async function loadFacts(profile) {
    const rows = await api('/api/v1/boreholes');
    const b = rows.find(r => r.collector === collector && r.channel === channel);
    const list = document.getElementById('facts');
    list.replaceChildren();
    fact(list, 'Latest report', time(profile.at));
    fact(list, 'Base in force', profile.base ? `${time(profile.base)} (${profile.base_source})` : 'none: absolute');
    fact(list, 'Fixed end', profile.fixed);
    if (b) {
      fact(list, 'Alarm', b.alarm === 'none' ? 'none' : b.alarm);
      fact(list, 'Sensors', String(b.sensors));
      fact(list, 'Reports', `${b.reports}, ${time(b.first)} to ${time(b.last)}`);
      fact(list, 'Last DTU', b.last_dtu || '—');
    }
  }

  // The depth a cumulative value is drawn at: the segment's end away from the fixed end.
  const depthOf = (row, fixed) => (fixed === 'top' ? row.bottom_m : row.top_m);

  function profileUrl(at) {
    const base = document.getElementById('base').value;
    return `/api/v1/profile?${query}${at ? `&at=${encodeURIComponent(at)}` : ''}${base ? `&base=${base}` : ''}`;
  }

  function limitHook(quantity) {
    return u => {
      const ctx = u.ctx;
      for (const l of limits.filter(x => x.quantity === quantity)) {
        for (const v of quantity === 'resultant' ? [l.limit_mm] : [l.limit_mm, -l.limit_mm]) {
          const x = u.valToPos(v, 'mm', true);
          if (x < u.bbox.left || x > u.bbox.left + u.bbox.width) continue;
          ctx.save();
          ctx.strokeStyle = levelColours[l.level] || '#7a7a7a';
          ctx.setLineDash([6, 4]);
          ctx.lineWidth = 1.5 * devicePixelRatio;
          ctx.beginPath();
          ctx.moveTo(x, u.bbox.top);
          ctx.lineTo(x, u.bbox.top + u.bbox.height);
          ctx.stroke();
          ctx.restore();
        }
      }
    };
  }

  function drawProfiles(profiles) {
    for (const p of plots) p.destroy();
    plots = [];
    const latest = profiles[0];
    const depths = [...new Set(profiles.flatMap(p => p.rows.map(r => depthOf(r, p.fixed))))].sort((a, b) => a - b);
    const seriesOf = key => profiles.map(p => {
      const byDepth = new Map(p.rows.map(r => [depthOf(r, p.fixed), r[key]]));
      return depths.map(d => (byDepth.has(d) ? byDepth.get(d) : null));
    });
    const panels = [['plot-x', 'cum_x_mm', 'cum_x'], ['plot-y', 'cum_y_mm', 'cum_y'], ['plot-r', 'resultant_mm', 'resultant']];
    const same = document.getElementById('same-scale').checked;
    let span = 0;
    if (same) {
      for (const key of ['cum_x_mm', 'cum_y_mm'])
        for (const s of seriesOf(key)) for (const v of s) if (v !== null) span = Math.max(span, Math.abs(v));
      for (const l of limits) if (l.quantity !== 'resultant') span = Math.max(span, l.limit_mm);
      span = span * 1.1 || 1;
    }
    for (const [id, key, quantity] of panels) {
      const el = document.getElementById(id);
      const width = Math.max(220, el.clientWidth);
      const shared = same && quantity !== 'resultant';
      const opts = {
        width, height: 420,
        scales: { x: { time: false, ori: 1, dir: 1 }, mm: shared ? { range: [-span, span] } : { auto: true } },
        axes: [{ scale: 'x', side: 3, label: 'Depth (m)' }, { scale: 'mm', side: 2, label: 'mm' }],
        series: [{ label: 'Depth (m)' }, ...profiles.map((p, i) => ({
          label: i === 0 ? `Latest ${time(p.at)}` : time(p.at), scale: 'mm', spanGaps: false,
          stroke: curveColours[i % curveColours.length], width: i === 0 ? 2 : 1.5,
          points: { show: true, size: 5 },
        }))],
        legend: { show: id === 'plot-r' },
        hooks: { draw: [limitHook(quantity)] },
      };
      plots.push(new uPlot(opts, [depths, ...seriesOf(key)], el));
    }
    // What is drawn, for a reader that checks the page against the command line.
    window.kelvorDrawn = { at: latest.at, depths, cum_x_mm: seriesOf('cum_x_mm')[0], cum_y_mm: seriesOf('cum_y_mm')[0],
                           resultant_mm: seriesOf('resultant_mm')[0] };
    const estimated = latest.rows.filter(r => r.estimated).map(r => r.sensor);
    document.getElementById('estimated-note').textContent = estimated.length
      ? `Estimated from the last known reading (within 7 days): sensor${estimated.length > 1 ? 's' : ''} ${estimated.join(', ')}.`
      : '';
    const unknown = latest.rows.filter(r => !r.valid).map(r => r.sensor);
    if (unknown.length) status(`Unknown in the latest report: sensor${unknown.length > 1 ? 's' : ''} ${unknown.join(', ')}.`, true);
  }

  async function loadProfile() {
    const profiles = [await api(profileUrl(null))];
    for (const at of compared) profiles.push(await api(profileUrl(at)));
    await loadFacts(profiles[0]);
    drawProfiles(profiles);
    fillSensors(profiles[0]);
    return profiles[0];
  }

  function fillSensors(profile) {
    const select = document.getElementById('sensors');
    if (select.options.length) return;
    for (const r of profile.rows) {
      const o = document.createElement('option');
      o.value = String(r.sensor);
      o.textContent = `Sensor ${r.sensor} · ${number(depthOf(r, profile.fixed), 1)} m`;
      select.appendChild(o);
    }
    // The depth that moved most is the first one worth a trend.
    let most = profile.rows[0];
    for (const r of profile.rows) if ((r.resultant_mm || 0) > ((most && most.resultant_mm) || 0)) most = r;
    if (most) select.querySelector(`option[value="${most.sensor}"]`).selected = true;
  }

  function localToIso(value) {
    return value ? new Date(value).toISOString() : '';
  }

  async function loadTrend() {
    const chosen = [...document.getElementById('sensors').selectedOptions].slice(0, 6);
    if (!chosen.length) return;
    const from = localToIso(document.getElementById('from').value);
    const to = localToIso(document.getElementById('to').value);
    const range = `${from ? `&from=${encodeURIComponent(from)}` : ''}${to ? `&to=${encodeURIComponent(to)}` : ''}`;
    const base = document.getElementById('base').value;
    const trends = await Promise.all(chosen.map(o =>
      api(`/api/v1/trend?${query}&sensor=${o.value}${range}${base ? `&base=${base}` : ''}&rate_window=24`)));
    const tables = trends.map(t => [t.rows.map(r => new Date(r.time).getTime() / 1000), t.rows.map(r => r.resultant_mm)]);
    const data = tables.length === 1 ? tables[0] : uPlot.join(tables);
    if (trendPlot) trendPlot.destroy();
    const el = document.getElementById('plot-trend');
    trendPlot = new uPlot({
      width: Math.max(300, el.clientWidth), height: 320,
      scales: { x: { time: true } },
      axes: [{}, { label: 'Resultant (mm)' }],
      series: [{}, ...chosen.map((o, i) => ({ label: o.textContent, stroke: curveColours[i % curveColours.length], width: 1.5 }))],
    }, data, el);
    const body = document.getElementById('rates');
    body.replaceChildren();
    chosen.forEach((o, i) => {
      const rows = trends[i].rows;
      const last = rows[rows.length - 1] || {};
      const tr = document.createElement('tr');
      const depth = o.textContent.split('·')[1] || '';
      for (const [text, cls] of [[o.value, ''], [depth.replace(' m', '').trim(), 'num'],
        [number(last.rate_x_mm_per_day), 'num'], [number(last.rate_y_mm_per_day), 'num'],
        [number(last.rate_resultant_mm_per_day), 'num'], [number(last.resultant_mm), 'num']]) {
        const td = document.createElement('td');
        td.textContent = text;
        if (cls) td.className = cls;
        tr.appendChild(td);
      }
      body.appendChild(tr);
    });
  }

  async function loadLimits() {
    try {
      limits = (await api(`/api/v1/levels?${query}`)).limits || [];
    } catch (e) {
      limits = []; // a borehole without levels draws none
    }
  }

  const fail = e => status(e.message, true);
  const reload = debounce(() => loadProfile().then(loadTrend).catch(fail), 1000);

  document.getElementById('add-date').onclick = () => {
    const at = localToIso(document.getElementById('compare').value);
    if (at && compared.length < 5 && !compared.includes(at)) compared.push(at);
    loadProfile().catch(fail);
  };
  document.getElementById('clear-dates').onclick = () => { compared.length = 0; loadProfile().catch(fail); };
  document.getElementById('base').onchange = () => loadProfile().then(loadTrend).catch(fail);
  document.getElementById('same-scale').onchange = () => loadProfile().catch(fail);
  document.getElementById('draw-trend').onclick = () => loadTrend().catch(fail);

  start()
    .then(loadLimits)
    .then(loadProfile)
    .then(loadTrend)
    .then(() => live({
      report: r => { if (r.collector === collector && r.channel === channel) reload(); },
      alarm: () => kelvor.refreshAlarmCount(),
    }))
    .catch(fail);
})();
