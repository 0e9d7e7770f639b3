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
    }
  }

  // The depth a cumulative value is drawn at: the segment's end away from the fixed end.
  const depthOf = (row, fixed) => (fixed === 'top' ? row.bottom_m : row.top_m);

  function profileUrl(at) {
    const base = document.getElementById('base').value;
    return `/api/v1/profile?${query}${at ? `&at=${encodeURIComponent(at)}` : ''}${base ? `&base=${base}` : ''}`;
  }

  // One panel of the profile on a canvas of its own: depth down the page from 0, displacement
  // across it, one curve per date (the first the latest), the limits as dashed lines.
  function drawPanel(el, title, curves, lines, range, maxDepth, legend) {
    el.replaceChildren();
    const h3 = document.createElement('h3');
    h3.textContent = title;
    const canvas = document.createElement('canvas');
    const cssWidth = Math.max(220, el.clientWidth);
    const cssHeight = 420;
    const ratio = window.devicePixelRatio || 1;
    canvas.width = cssWidth * ratio;
    canvas.height = cssHeight * ratio;
    canvas.style.width = `${cssWidth}px`;
    canvas.style.height = `${cssHeight}px`;
    el.append(h3, canvas);
    const ctx = canvas.getContext('2d');
    ctx.scale(ratio, ratio);
    const box = { left: 48, top: 10, right: cssWidth - 12, bottom: cssHeight - 36 };
    const [lo, hi] = range;
    const xOf = v => box.left + (v - lo) / (hi - lo) * (box.right - box.left);
    const yOf = d => box.top + d / maxDepth * (box.bottom - box.top);
    ctx.font = '12px system-ui, sans-serif';
    ctx.fillStyle = '#333';
    ctx.strokeStyle = '#e3e6ea';
    ctx.lineWidth = 1;
    const step = niceStep((hi - lo) / 5);
    ctx.textAlign = 'center';
    for (let v = Math.ceil(lo / step) * step; v <= hi + 1e-9; v += step) {
      ctx.beginPath(); ctx.moveTo(xOf(v), box.top); ctx.lineTo(xOf(v), box.bottom); ctx.stroke();
      ctx.fillText(String(Math.round(v * 100) / 100), xOf(v), box.bottom + 14);
    }
    ctx.fillText('mm', (box.left + box.right) / 2, box.bottom + 30);
    const dStep = niceStep(maxDepth / 6);
    ctx.textAlign = 'right';
    for (let d = 0; d <= maxDepth + 1e-9; d += dStep) {
      ctx.beginPath(); ctx.moveTo(box.left, yOf(d)); ctx.lineTo(box.right, yOf(d)); ctx.stroke();
      ctx.fillText(`${Math.round(d * 10) / 10} m`, box.left - 4, yOf(d) + 4);
    }
    ctx.strokeStyle = '#888';
    ctx.beginPath(); ctx.moveTo(xOf(0), box.top); ctx.lineTo(xOf(0), box.bottom); ctx.stroke();
    for (const l of lines) {
      ctx.save();
      ctx.strokeStyle = levelColours[l.level] || '#7a7a7a';
      ctx.setLineDash([6, 4]);
      ctx.lineWidth = 1.5;
      ctx.beginPath(); ctx.moveTo(xOf(l.value), box.top); ctx.lineTo(xOf(l.value), box.bottom); ctx.stroke();
      ctx.restore();
    }
    curves.forEach((c, i) => {
      ctx.strokeStyle = ctx.fillStyle = curveColours[i % curveColours.length];
      ctx.lineWidth = i === 0 ? 2 : 1.5;
      let drawing = false;
      ctx.beginPath();
      for (const [d, v] of c.points) {
        if (v === null) { drawing = false; continue; }
        drawing ? ctx.lineTo(xOf(v), yOf(d)) : ctx.moveTo(xOf(v), yOf(d));
        drawing = true;
      }
      ctx.stroke();
      for (const [d, v, estimated] of c.points) {
        if (v === null) continue;
        ctx.beginPath();
        ctx.arc(xOf(v), yOf(d), 3, 0, 2 * Math.PI);
        estimated ? ctx.stroke() : ctx.fill(); // an estimated value hollow, as the window draws it
      }
    });
    if (legend) {
      const list = document.createElement('ul');
      list.className = 'legend';
      curves.forEach((c, i) => {
        const item = document.createElement('li');
        item.textContent = c.label;
        item.style.color = curveColours[i % curveColours.length];
        list.appendChild(item);
      });
      el.appendChild(list);
    }
  }

  function niceStep(raw) {
    const power = Math.pow(10, Math.floor(Math.log10(raw || 1)));
    const f = raw / power;
    return (f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10) * power;
  }

  function drawProfiles(profiles) {
    const latest = profiles[0];
    const pointsOf = (p, key) => p.rows.map(r => [depthOf(r, p.fixed), r[key], r.estimated])
      .concat([[p.fixed === 'top' ? 0 : Math.max(...p.rows.map(r => r.bottom_m)), 0, false]])
      .sort((a, b) => a[0] - b[0]);
    const maxDepth = Math.max(1, ...profiles.flatMap(p => p.rows.map(r => r.bottom_m)));
    const panels = [['plot-x', 'cum_x_mm', 'cum_x', 'Cumulative X (mm)'], ['plot-y', 'cum_y_mm', 'cum_y', 'Cumulative Y (mm)'],
                    ['plot-r', 'resultant_mm', 'resultant', 'Resultant (mm)']];
    const same = document.getElementById('same-scale').checked;
    const spanOf = (keys, quantities) => {
      let span = 0;
      for (const p of profiles) for (const r of p.rows) for (const k of keys) if (r[k] !== null) span = Math.max(span, Math.abs(r[k]));
      for (const l of limits) if (quantities.includes(l.quantity)) span = Math.max(span, l.limit_mm);
      return span * 1.1 || 1;
    };
    const shared = spanOf(['cum_x_mm', 'cum_y_mm'], ['cum_x', 'cum_y']);
    window.kelvorDrawn = { at: latest.at, depths: [], cum_x_mm: [], cum_y_mm: [], resultant_mm: [] };
    for (const [id, key, quantity, title] of panels) {
      const lines = limits.filter(l => l.quantity === quantity).flatMap(l =>
        quantity === 'resultant' ? [{ level: l.level, value: l.limit_mm }]
                                 : [{ level: l.level, value: l.limit_mm }, { level: l.level, value: -l.limit_mm }]);
      const span = quantity === 'resultant' ? spanOf([key], [quantity]) : same ? shared : spanOf([key], [quantity]);
      const range = quantity === 'resultant' ? [0, span] : [-span, span];
      const curves = profiles.map((p, i) => ({ label: i === 0 ? `Latest ${time(p.at)}` : time(p.at), points: pointsOf(p, key) }));
      drawPanel(document.getElementById(id), title, curves, lines, range, maxDepth, id === 'plot-r');
      // What is drawn, for a reader that checks the page against the command line.
      const rows = latest.rows;
      window.kelvorDrawn[key] = rows.map(r => r[key]);
      window.kelvorDrawn.depths = rows.map(r => depthOf(r, latest.fixed));
    }
    const estimated = latest.rows.filter(r => r.estimated).map(r => r.sensor);
    document.getElementById('estimated-note').textContent = estimated.length
      ? `Estimated: a failed reading took its last known one (at most 7 days old), and the values that run through it are estimated too: sensor${estimated.length > 1 ? 's' : ''} ${estimated.join(', ')}.`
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
