// The document, the caption, the status line, boot and the listener poll.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, close, openPage, LAB } from './harness.mjs';

before(launch);
after(close);

const HOLD = { hold: true };

test('the document carries every region with its texts, names and tooltips', async () => {
  const p = await openPage({ answers: { server_status: HOLD } });
  try {
    const doc = await p.eval(() => {
      const q = (id) => document.getElementById(id);
      const t = (id) => q(id) && q(id).textContent;
      return {
        lang: document.documentElement.lang,
        title: document.title,
        css: document.querySelector('head link[rel=stylesheet]').getAttribute('href'),
        last: document.body.lastElementChild.outerHTML,
        inline: document.querySelectorAll('script:not([src])').length,
        handlers: [...document.querySelectorAll('*')].filter((n) => [...n.attributes].some((a) => a.name.startsWith('on'))).length,
        symbols: [...document.querySelectorAll('svg.symbols symbol')].map((s) => [s.id, s.getAttribute('viewBox')]),
        symbolsHidden: document.querySelector('svg.symbols').getAttribute('aria-hidden'),
        capDrag: document.querySelector('header.cap').getAttribute('data-drag-region'),
        statsDrag: q('cap-stats').getAttribute('data-drag-region'),
        undragged: ['cap-tools', 'cap-win'].map((id) => q(id).hasAttribute('data-drag-region')),
        stats: [...document.querySelectorAll('#cap-stats .stat')].map((s) => [s.title, s.querySelector('.stat-k').textContent, s.querySelector('.stat-v').id]),
        input: ['spellcheck', 'autocomplete', 'placeholder', 'aria-label'].map((a) => q('tgt-in').getAttribute(a)),
        go: [t('tgt-go'), q('tgt-go').type],
        here: [q('btn-here').className, t('btn-here'), q('btn-here').title],
        all: [q('btn-all').className, t('btn-all')],
        dl: [q('btn-dl').className, q('btn-dl').title],
        win: ['win-min', 'win-max', 'win-close'].map((id) => [q(id).className, q(id).getAttribute('aria-label')]),
        units: [q('units').className, q('units').getAttribute('role'), q('units').getAttribute('aria-label')],
        links: [q('links').className, q('links').getAttribute('aria-label')],
        cycle: [q('units-cycle').className, q('units-cycle').title, t('units-age')],
        empty: t('units-empty'),
        save: [q('btn-save').className, q('btn-save').disabled, t('btn-save'), q('btn-save').title],
        emptyMain: [t('em-h'), t('em-p')],
        run: q('run').hidden,
        who: [t('who-ip'), q('who-model').hidden, q('who-inst').className, q('who-inst').hidden, t('who-alias'), t('who-via').startsWith('THROUGH')],
        dx: [t('dx-h'), t('dx-ceil-label'), q('dx-state').querySelector('.led').dataset.led, t('dx-state-v'), t('dx-here-now'), t('dx-there-now')],
        canvas: [q('dx-canvas').width, q('dx-canvas').height, q('dx-canvas').getAttribute('aria-hidden')],
        sides: [q('dx-here').querySelector('.dx-lbl').textContent, q('dx-there').querySelector('.dx-lbl').textContent],
        counters: q('counters').tagName,
        verdict: [q('v-top').querySelector('h2').textContent, q('btn-copy').className, t('btn-copy'), q('findings').className, t('v-empty')],
        main: [q('main').tagName, q('main').className, q('rail').tagName, q('rail').className],
        footer: [...document.querySelector('footer.sline').children].map((c) => c.id || c.firstElementChild.id),
        status: [q('sl-led').dataset.led, t('sl-listener'), q('sl-peer').hidden, q('sl-spin').hidden, t('sl-act'), q('sl-duty').hidden, q('sl-ver').className],
      };
    });
    assert.deepEqual(doc, {
      lang: 'en',
      title: 'Pathlume',
      css: 'app.css',
      last: '<script src="app.js"></script>',
      inline: 0,
      handlers: 0,
      symbols: [['mark-pathlume', '0 0 48 48'], ['mark-here', '0 0 512 512'], ['mark-save', '0 0 24 24'], ['mark-dl', '0 0 24 24']],
      symbolsHidden: 'true',
      capDrag: '',
      statsDrag: '',
      undragged: [false, false],
      stats: [
        ['iperf3 listener on this computer', 'LISTENER', 'cap-listener-v'],
        ['local interfaces with a usable IPv4 address', 'LINKS', 'cap-links-v'],
        ['Vexa units on the roster', 'UNITS', 'cap-units-v'],
      ],
      input: ['false', 'off', 'IP, host or host:port', 'Address of an iperf3 listener to add'],
      go: ['Go', 'submit'],
      here: ['tb-btn tb-here', 'This computer', 'This computer — its adapters, and the listener a NAS would test towards'],
      all: ['tb-btn', 'Run every probe'],
      dl: ['tb-btn tb-icon', 'Download the latest Pathlume installer'],
      win: [['wbtn', 'Minimize'], ['wbtn', 'Maximize'], ['wbtn wbtn-x', 'Close']],
      units: ['rlist', 'listbox', 'Vexa units'],
      links: ['rlist rlist-nic', 'Local adapters'],
      cycle: ['rcycle', 'discovery cycle', '–'],
      empty: 'Looking for Vexa units on every link. Nothing found yet.',
      save: ['save-fab', true, 'Save report', 'Save the report of the last run as a text file'],
      emptyMain: ['Pick a unit on the left to start measuring it.',
        'The listener is already running, so a NAS can test towards this computer without anything being started here.'],
      run: true,
      who: ['–', true, 'chip chip-inst', true, '–', true],
      dx: ['Duplex', 'ceiling –', 'wait', 'idle', '–', '–'],
      canvas: [1600, 360, 'true'],
      sides: ['This computer sends', 'The NAS sends'],
      counters: 'DL',
      verdict: ['Findings', 'abtn', 'Copy report', 'flist', 'Findings appear once both directions have been measured.'],
      main: ['MAIN', 'main', 'ASIDE', 'rail'],
      footer: ['sl-led', 'sl-peer', 'sl-spin', 'sl-duty', 'sl-ver'],
      status: ['wait', 'listener starting', true, true, 'Starting up', true, 'sl-cell sl-ver'],
    });
    assert.deepEqual(p.errors, []);
    assert.deepEqual(await p.eval(() => __fake.violations), []);
  } finally {
    await p.close();
  }
});
