'use strict';

const { invoke, appWindow } = window.shell;

const el = (id) => document.getElementById(id);

const state = { stop: false };

function setAct(text) {
  el('sl-act').textContent = text;
}

function wireWindowButtons() {
  el('win-min').addEventListener('click', () => appWindow.minimize());
  el('win-max').addEventListener('click', () => appWindow.toggleMaximize());
  el('win-close').addEventListener('click', () => {
    state.stop = true;
    appWindow.close();
  });
}

async function boot() {
  try {
    const health = await invoke('health');
    el('sl-ver').textContent = health && health.iperf3_version != null ? String(health.iperf3_version) : '';
    setAct('Ready');
  } catch (e) {
    setAct(String(e));
  }
}

wireWindowButtons();
boot();
