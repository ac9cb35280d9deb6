// The report's actions: copy, save, and the installer's download.
import { answerAct, el, errText, invoke, isRecord, text } from './shared.js';
import { state } from './state.js';

// The installer this platform downloads: a fixed "latest" name, so the button keeps working
// without a new build.
const LATEST_URL = 'https://download.vexa.net/pathlume/Pathlume-latest.deb';

// The tooltip as the document gives it; the last saved path follows it.
let saveTip = '';

export function wireReport() {
  saveTip = el('btn-save').title;
  el('btn-dl').addEventListener('click', openInstaller);
  el('btn-copy').addEventListener('click', copyReport);
  el('btn-save').addEventListener('click', saveReport);
}

async function copyReport() {
  const reportText = state.text;
  if (!reportText) return;
  try {
    await navigator.clipboard.writeText(reportText);
    answerAct('Report copied');
  } catch (_) {
    answerAct('Could not copy the report');
  }
}

export function reportFileName(report) {
  const target = isRecord(report.target) ? report.target : {};
  const address = (text(target.ip) || 'nas').replace(/[^A-Za-z0-9_.-]/gu, '_');
  const stamp = text(report.generated_local).replace(/[^0-9]/g, '').slice(0, 14);
  return 'pathlume_' + address + '_' + (stamp || 'report') + '.txt';
}

async function saveReport() {
  const report = state.report;
  const reportText = state.text;
  if (!reportText || !report) return;
  try {
    const name = reportFileName(report);
    const service = window.shell.path;
    const folder = service && typeof service.downloadDir === 'function' ? text(await service.downloadDir()) : '';
    // Joined with this platform's separator.
    const path = folder === '' ? name : folder.endsWith('/') ? folder + name : folder + '/' + name;
    const written = text(await invoke('save_report', { path, text: reportText }));
    answerAct('Saved ' + written);
    el('btn-save').title = saveTip + ' — last saved to ' + written;
  } catch (e) {
    answerAct(`Could not save the report: ${errText(e)}`);
  }
}

async function openInstaller() {
  try {
    await invoke('open_url', { url: LATEST_URL });
    answerAct('Opened the installer download in your browser');
  } catch (e) {
    answerAct(`Could not open the download: ${errText(e)}`);
  }
}
