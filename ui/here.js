// "This computer": its adapters and the listener a NAS would test towards.
import { el, listOf, make, text, useSymbol } from './shared.js';
import { loop, state } from './state.js';
import { factsOf, renderUnits } from './roster.js';

function hereRow(key, value, valueClass) {
  const row = make('div', 'hp-row');
  const dd = make('dd', 'hp-v', value);
  if (valueClass) dd.classList.add(valueClass);
  row.append(make('dt', 'hp-k', key), dd);
  return row;
}

// The links of one adapter, in answered order: an adapter with several addresses is one
// card with an address row for each.
function adapterGroups(links) {
  const groups = new Map();
  links.forEach((entry, i) => {
    const f = factsOf(entry);
    const key = text(f.alias) || text(f.name) || '#' + i;
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(entry);
  });
  return [...groups.values()];
}

const addressText = (f) => {
  const prefix = Number(f.prefix) || 0;
  return (text(f.ipv4) || 'none') + (prefix !== 0 ? '/' + prefix : '');
};

function hereCard(entries) {
  const f = factsOf(entries[0]);
  const card = make('div', 'hp-nic');
  const head = make('div', 'hp-h');
  head.append(make('span', 'hp-name', text(f.alias) || text(f.name)), make('span', 'hp-speed', text(f.link_speed) || 'no link'));
  const dl = make('dl', 'hp-dl');
  dl.append(
    ...entries.map((entry) => hereRow('address', addressText(factsOf(entry)))),
    hereRow('adapter', text(f.name)),
    hereRow('driver', text(f.driver_version) || 'not reported'),
    hereRow('bus', f.is_usb === true ? 'USB' : 'internal'),
  );
  if (text(f.parent_name)) dl.append(hereRow('hangs off', text(f.parent_name)));
  const siblings = listOf(f.hub_siblings).map(text);
  if (siblings.length) dl.append(hereRow('shares it with', siblings.join(', '), 'is-warn'));
  if (f.received_discarded !== null && f.received_discarded !== undefined) {
    dl.append(hereRow('receive discards', text(f.received_discarded)));
  }
  for (const pair of listOf(f.settings)) {
    if (Array.isArray(pair)) dl.append(hereRow(text(pair[0]), text(pair[1])));
  }
  card.append(head, dl);
  return card;
}

function showHere() {
  state.sel = null;
  loop.wake();
  renderUnits();
  el('btn-here').classList.add('is-on');
  el('run').hidden = true;
  el('empty-main').hidden = true;
  let pane = el('here-pane');
  if (!pane) {
    pane = make('div', 'here-pane');
    pane.id = 'here-pane';
    el('main').appendChild(pane);
  }
  pane.hidden = false;

  const adapters = adapterGroups(listOf(state.links));
  const who = make('div', 'who');
  const title = make('div', 'who-id');
  title.append(useSymbol('mark-here', 'hp-flag'), make('span', 'who-ip', 'This computer'),
    make('span', 'chip', adapters.length + ' adapters'));
  const listener = make('div', 'who-via');
  const copy = make('span', 'hp-listener', el('sl-listener').textContent);
  copy.id = 'hp-listener';
  listener.append(make('span', 'who-k', 'LISTENER'), copy);
  who.append(title, listener);

  const parts = [who, make('p', 'hp-note',
    'A NAS on any reachable segment can measure towards this machine while the listener is up. ' +
    'Nothing has to be started here for that to work.')];
  if (adapters.length) parts.push(...adapters.map(hereCard));
  else parts.push(make('p', 'hp-note', 'No adapter with a usable address.'));
  pane.replaceChildren(...parts);
}

export function hideHere() {
  const pane = el('here-pane');
  if (pane) pane.hidden = true;
  el('btn-here').classList.remove('is-on');
}

export function toggleHere() {
  if (!el('btn-here').classList.contains('is-on')) {
    showHere();
    return;
  }
  hideHere();
  el('run').hidden = state.sel === null;
  el('empty-main').hidden = state.sel !== null;
}
