// The alarms, one row per borehole as in the station's alarm list; each row opens to its
// level and quantity alarms. Operators acknowledge the rows they select.
'use strict';

(() => {
  const { api, start, time, number, cell, levelCell, boreholeLink, status, live, debounce, levelRank,
          canAcknowledge } = kelvor;
  const open = new Set();     // boreholes whose alarms are shown
  const selected = new Set(); // boreholes to acknowledge
  let groups = [];
  let alarmsById = new Map();

  const keyOf = g => JSON.stringify([g.collector, g.channel]);

  function zone(g) {
    if (g.zone_top_m === null || g.zone_top_m === undefined) return '—';
    return `${number(g.zone_top_m, 1)}–${number(g.zone_bottom_m, 1)}`;
  }

  function draw() {
    const body = document.getElementById('groups');
    body.replaceChildren();
    const acknowledging = canAcknowledge();
    for (const g of groups) {
      const key = keyOf(g);
      const tr = document.createElement('tr');
      tr.className = 'group';
      const first = document.createElement('td');
      const expand = document.createElement('button');
      expand.type = 'button';
      expand.textContent = open.has(key) ? '▾' : '▸';
      expand.setAttribute('aria-expanded', String(open.has(key)));
      expand.setAttribute('aria-label', `Alarms of ${g.collector} ${g.channel}`);
      expand.onclick = () => { open.has(key) ? open.delete(key) : open.add(key); draw(); };
      first.appendChild(expand);
      if (acknowledging && g.state === 'raised') {
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.checked = selected.has(key);
        box.setAttribute('aria-label', `Select ${g.collector} ${g.channel} to acknowledge`);
        box.onchange = () => { box.checked ? selected.add(key) : selected.delete(key); updateButton(); };
        first.appendChild(box);
      }
      tr.appendChild(first);
      const name = document.createElement('td');
      name.appendChild(boreholeLink(g.collector, g.channel));
      tr.appendChild(name);
      tr.appendChild(levelCell(g.level));
      tr.appendChild(cell(g.quantity + (g.estimated ? ' (estimated)' : '')));
      // Limits in mm (mm/day for a rate); silence in minutes.
      const unit = g.quantity ? (g.quantity === 'rate' ? ' mm/d' : ' mm') : ' min';
      tr.appendChild(cell(number(g.value_raised) + unit, 'num'));
      tr.appendChild(cell(number(g.value_now) + unit, 'num'));
      tr.appendChild(cell(number(g.peak) + unit, 'num'));
      tr.appendChild(cell(zone(g)));
      tr.appendChild(cell(g.state));
      body.appendChild(tr);
      if (!open.has(key)) continue;
      for (const id of g.alarms) {
        const a = alarmsById.get(id);
        if (!a) continue;
        const member = document.createElement('tr');
        member.className = 'member';
        member.appendChild(cell(''));
        member.appendChild(cell(`raised ${time(a.raised)}`));
        member.appendChild(levelCell(a.level));
        member.appendChild(cell(`${a.quantity}${a.sensor ? ` · sensor ${a.sensor}` : ''}`));
        member.appendChild(cell(number(a.value), 'num'));
        member.appendChild(cell(`limit ${number(a.limit)}`, 'num'));
        member.appendChild(cell(a.depth_m === null ? '' : `at ${number(a.depth_m, 1)} m`));
        member.appendChild(cell(a.acknowledged_by ? `by ${a.acknowledged_by}${a.comment ? `: ${a.comment}` : ''}` : ''));
        member.appendChild(cell(a.state + (a.cleared ? ` ${time(a.cleared)}` : '')));
        body.appendChild(member);
      }
    }
    if (!groups.length) status('No alarm in force.');
    updateButton();
  }

  function updateButton() {
    document.getElementById('ack').disabled = selected.size === 0;
  }

  async function load() {
    const [g, a] = await Promise.all([api('/api/v1/alarm-groups'), api('/api/v1/alarms')]);
    groups = g.sort((x, y) => (levelRank[y.level] || 0) - (levelRank[x.level] || 0)
      || x.collector.localeCompare(y.collector) || x.channel.localeCompare(y.channel));
    alarmsById = new Map(a.map(x => [x.id, x]));
    const raised = new Set(groups.filter(x => x.state === 'raised').map(keyOf));
    for (const key of [...selected]) if (!raised.has(key)) selected.delete(key);
    draw();
  }

  async function acknowledge(event) {
    event.preventDefault();
    const comment = document.getElementById('comment').value;
    const chosen = groups.filter(g => selected.has(keyOf(g)));
    try {
      for (const g of chosen) {
        await api(`/api/v1/boreholes/${encodeURIComponent(g.collector)}/${encodeURIComponent(g.channel)}/ack`,
                  { method: 'POST', body: JSON.stringify({ comment }) });
        selected.delete(keyOf(g));
      }
      status(`Acknowledged ${chosen.length} borehole${chosen.length === 1 ? '' : 's'}.`);
      document.getElementById('comment').value = '';
    } catch (e) {
      status(`Not acknowledged: ${e.message}`, true);
    }
    await load();
    kelvor.refreshAlarmCount();
  }

  const reload = debounce(() => load().catch(e => status(e.message, true)), 300);

  start()
    .then(() => {
      if (canAcknowledge()) {
        const form = document.getElementById('ack-form');
        form.hidden = false;
        form.addEventListener('submit', acknowledge);
      }
      return load();
    })
    .then(() => live({ alarm: () => { reload(); kelvor.refreshAlarmCount(); }, report: reload }))
    .catch(e => status(e.message, true));
})();
