// The record server's viewer: one fixed page with its style sheet and
// script inline, allowed by their hashes. Every record value reaches the
// page as text (hosts and process names come from the network).

#include <openssl/sha.h>

#include "api/request_records.h"
#include "common/base64.h"

namespace quarn::api {

namespace {

constexpr std::string_view kStyle = R"css(
:root{color-scheme:dark;--bg:#000000;--surface:#0a0a0a;--hover:#141414;--chip:#1f1f1f;--border:#1f1f1f;
--strong:#2e2e2e;--fg:#ededed;--muted:#a1a1a1;--dim:#8f8f8f;--proxy:#3291ff;--direct:#50e3c2;--reject:#ff6369;
--live:#4ade80;--focus:#3291ff;--t:150ms}
:root[data-theme=light]{color-scheme:light;--bg:#ffffff;--surface:#ffffff;--hover:#fafafa;--chip:#f2f2f2;
--border:#ebebeb;--strong:#dcdcdc;--fg:#171717;--muted:#666666;--dim:#6e6e6e;--proxy:#0068d6;--direct:#0f766e;
--reject:#cd2b31;--live:#17803d;--focus:#0068d6}
@media (prefers-reduced-motion:reduce){:root{--t:1ms}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:13px/1.5 Geist,system-ui,-apple-system,"Segoe UI",sans-serif}
.mono{font-family:"Geist Mono",ui-monospace,SFMono-Regular,Menlo,monospace;font-variant-numeric:tabular-nums}
header{position:sticky;top:0;z-index:2;display:flex;flex-wrap:wrap;gap:12px;align-items:center;padding:12px 20px;
background:var(--bg);border-bottom:1px solid var(--border)}
h1{font-size:15px;margin:0;font-weight:600}
.state{display:flex;gap:6px;align-items:center;color:var(--muted)}
.dot{width:8px;height:8px;border-radius:50%;background:var(--dim);display:inline-block;flex:none}
.state.live .dot{background:var(--live)}
#uptime{color:var(--muted)}
.spacer{flex:1}
.themes{display:flex;border:1px solid var(--strong);border-radius:6px;overflow:hidden}
.themes button{background:transparent;color:var(--muted);border:0;padding:3px 8px;cursor:pointer;font:inherit}
.themes button[aria-checked=true]{background:var(--chip);color:var(--fg)}
button:focus-visible,a:focus-visible,input:focus-visible{outline:2px solid var(--focus);outline-offset:1px}
a{color:var(--proxy)}
.toolbar{display:flex;flex-wrap:wrap;gap:12px;align-items:center;padding:12px 20px}
.tabs{display:flex;gap:4px}
.tabs button{background:transparent;color:var(--muted);border:1px solid transparent;border-radius:6px;
padding:4px 10px;cursor:pointer;font:inherit}
.tabs button[aria-selected=true]{color:var(--fg);border-color:var(--strong);background:var(--surface)}
.count{background:var(--chip);border-radius:9px;padding:0 6px;margin-left:6px}
#filter{flex:1;min-width:180px;background:var(--surface);color:var(--fg);border:1px solid var(--strong);
border-radius:6px;padding:5px 10px;font:inherit}
#note{margin:0 20px 8px;color:var(--muted)}
#list{margin:0 20px 20px;border:1px solid var(--border);border-radius:8px;background:var(--surface)}
.empty{padding:24px;color:var(--muted);text-align:center}
.row{display:grid;grid-template-columns:1.4fr 128px 1.4fr 184px;gap:12px;padding:10px 14px;
border-top:1px solid var(--border);transition:background var(--t)}
.row.first{border-top:0}
.row:hover{background:var(--hover)}
.row.enter{animation:enter 200ms ease-out}
@media (prefers-reduced-motion:reduce){.row.enter{animation:none}}
@keyframes enter{from{opacity:0;transform:translateY(4px)}to{opacity:1;transform:none}}
.target{display:flex;gap:6px;align-items:center;min-width:0}
.target .text{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.badge{background:var(--chip);border-radius:4px;padding:0 5px;font-size:11px;color:var(--muted)}
.sub{color:var(--dim);font-size:12px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.route.proxy{color:var(--proxy)}.route.direct{color:var(--direct)}.route.reject{color:var(--reject)}
.dot.reject{background:var(--reject)}.dot.active{background:var(--live)}
.time{text-align:right}
.process{grid-column:1/-1;color:var(--dim);font-size:12px}
@media (max-width:1000px){.row{grid-template-columns:1fr 1fr}.row .cell-target,.row .time{grid-column:1/-1}
.time{text-align:left}}
@media (max-width:620px){.row{grid-template-columns:1fr}}
)css";

constexpr std::string_view kScript = R"js(
(function () {
  'use strict';
  var maxRows = 500;
  var root = document.documentElement;
  var themeKey = 'veltrip.requests.theme';
  var lightQuery = window.matchMedia('(prefers-color-scheme: light)');
  function storedTheme() {
    var v = null;
    try { v = window.localStorage.getItem(themeKey); } catch (e) {}
    return v === 'light' || v === 'dark' ? v : 'system';
  }
  var preference = storedTheme();
  function applyTheme() {
    var light = preference === 'light' || (preference === 'system' && lightQuery.matches);
    root.setAttribute('data-theme', light ? 'light' : 'dark');
  }
  applyTheme();

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function empty(v) { return v === undefined || v === null || v === ''; }
  function show(v) { return empty(v) ? '-' : String(v); }
  function routeKind(route) {
    var r = String(route).toUpperCase();
    if (r.indexOf('REJECT') >= 0) return 'reject';
    if (r.indexOf('DIRECT') >= 0) return 'direct';
    return 'proxy';
  }
  function endpoint(rec) {
    var ip = rec.destinationIP, port = rec.destinationPort;
    var hasIp = !empty(ip), hasPort = !empty(port) && port !== 0;
    if (hasIp && hasPort) return ip + ':' + port;
    if (hasPort) return 'port ' + port;
    if (hasIp) return String(ip);
    return '-';
  }
  function bytes(v) {
    var n = Number(v);
    if (!isFinite(n) || n <= 0) return '0 B';
    var units = ['B', 'KB', 'MB', 'GB', 'TB'], i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 || n >= 10 ? Math.round(n).toString() : n.toFixed(1)) + ' ' + units[i];
  }
  function duration(seconds) {
    var s = Math.max(0, Math.round(seconds));
    var d = Math.floor(s / 86400), h = Math.floor(s % 86400 / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
    if (d) return d + 'd' + (h ? ' ' + h + 'h' : '');
    if (h) return h + 'h' + (m ? ' ' + m + 'm' : '');
    if (m) return m + 'm' + (sec ? ' ' + sec + 's' : '');
    return sec + 's';
  }
  var fullFormat = new Intl.DateTimeFormat(undefined, {month: 'short', day: 'numeric', hour: '2-digit',
    minute: '2-digit', second: '2-digit', hour12: false});
  var timeFormat = new Intl.DateTimeFormat(undefined, {hour: '2-digit', minute: '2-digit', second: '2-digit',
    hour12: false});
  function parseTime(v) { var t = new Date(v); return isNaN(t.getTime()) ? null : t; }
  function sameDay(a, b) {
    return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
  }
  function formatTime(v, timeOnly) {
    var t = parseTime(v);
    if (!t) return String(v);
    return (timeOnly ? timeFormat : fullFormat).format(t);
  }
  function timeLabel(rec) {
    var s = parseTime(rec.start), e = parseTime(rec.end);
    if (!empty(rec.start) && !empty(rec.end)) {
      var same = s && e && sameDay(s, e);
      return formatTime(rec.start, same) + ' \u2192 ' + formatTime(rec.end, same);
    }
    if (!empty(rec.start)) return formatTime(rec.start, s !== null && sameDay(s, new Date()));
    return '-';
  }
  function metaLine(rec) {
    if (rec.status === 'closed') {
      var s = parseTime(rec.start), e = parseTime(rec.end);
      if (!s || !e || e < s) return '-';
      return duration((e - s) / 1000);
    }
    return String(rec.id).slice(0, 8);
  }
  function filterText(v) {
    if (v === null || v === undefined) return '';
    if (Array.isArray(v)) return v.map(filterText).join(' ');
    if (typeof v === 'object') {
      return Object.keys(v).map(function (k) { return k + ' ' + filterText(v[k]); }).join(' ');
    }
    return String(v);
  }

  var stateBox = document.getElementById('state');
  var stateWord = document.getElementById('state-word');
  var uptime = document.getElementById('uptime');
  var list = document.getElementById('list');
  var note = document.getElementById('note');
  var filter = document.getElementById('filter');
  var tabs = {active: document.getElementById('tab-active'), closed: document.getElementById('tab-closed')};
  var counts = {active: document.getElementById('count-active'), closed: document.getElementById('count-closed')};
  var rows = new Map();
  var tab = 'active';
  var drawn = false;
  var startedAt = null, uptimeTimer = null;
  var placeholder = el('div', 'empty', 'Waiting for the first snapshot.');
  list.appendChild(placeholder);

  function setState(word, live) {
    stateWord.textContent = word;
    stateBox.classList.toggle('live', live);
  }
  function refreshUptime() {
    if (!startedAt) return;
    uptime.textContent = 'up ' + duration((Date.now() - startedAt.getTime()) / 1000) + ' \u00b7 since ' +
      timeFormat.format(startedAt);
  }
  function setStarted(v) {
    startedAt = empty(v) ? null : parseTime(v);
    if (uptimeTimer) { clearInterval(uptimeTimer); uptimeTimer = null; }
    if (!startedAt) { uptime.hidden = true; return; }
    uptime.hidden = false;
    refreshUptime();
    uptimeTimer = setInterval(refreshUptime, 1000);
  }

  function drawRow(row, rec) {
    row.textContent = '';
    var kind = routeKind((rec.chains || []).join(' '));
    var targetCell = el('div', 'cell-target');
    var target = el('div', 'target');
    var dot = el('span', 'dot' + (kind === 'reject' ? ' reject' : rec.status === 'active' ? ' active' : ''));
    target.appendChild(dot);
    target.appendChild(el('span', 'badge mono', show(rec.requestType)));
    target.appendChild(el('span', 'text', show(rec.target)));
    targetCell.appendChild(target);
    targetCell.appendChild(el('div', 'sub mono', endpoint(rec)));
    row.appendChild(targetCell);
    var traffic = el('div', 'mono');
    traffic.appendChild(el('div', 'up', '\u2191 ' + bytes(rec.upload)));
    traffic.appendChild(el('div', 'down', '\u2193 ' + bytes(rec.download)));
    row.appendChild(traffic);
    var route = el('div');
    var chains = rec.chains || [];
    route.appendChild(el('div', 'route mono ' + kind, chains.length ? chains.join(' \u2192 ') : '-'));
    if (!empty(rec.rule) || !empty(rec.rulePayload)) {
      route.appendChild(el('div', 'sub rule', show(rec.rule) + (empty(rec.rulePayload) ? '' : ' \u00b7 ' +
        rec.rulePayload)));
    }
    row.appendChild(route);
    var time = el('div', 'time mono');
    time.appendChild(el('div', 'label', timeLabel(rec)));
    time.appendChild(el('div', 'sub meta', metaLine(rec)));
    row.appendChild(time);
    if (!empty(rec.process) || !empty(rec.uid)) {
      var parts = [];
      if (!empty(rec.process)) parts.push(String(rec.process));
      if (!empty(rec.processPath) && rec.processPath !== rec.process) parts.push(String(rec.processPath));
      if (!empty(rec.uid)) parts.push('uid ' + rec.uid);
      row.appendChild(el('div', 'process mono', parts.join(' \u00b7 ')));
    }
  }

  function applyFilter() {
    var query = filter.value.trim().toLowerCase();
    var n = {active: 0, closed: 0}, shown = 0;
    rows.forEach(function (row) {
      var match = query === '' || row.filterText.indexOf(query) >= 0;
      if (match && n[row.status] !== undefined) n[row.status]++;
      var visible = match && row.status === tab;
      row.hidden = !visible;
      row.classList.toggle('first', visible && shown === 0);
      if (visible) shown++;
    });
    counts.active.textContent = n.active;
    counts.closed.textContent = n.closed;
    if (!drawn) return;
    if (shown === 0) {
      if (query !== '') {
        placeholder.textContent = 'No ' + tab + ' requests match "' + filter.value.trim() + '".';
      } else if (tab === 'active') {
        placeholder.textContent = 'No requests in flight. New connections through the tunnel show up here as ' +
          'they open.';
      } else {
        placeholder.textContent = 'No requests have finished yet.';
      }
      placeholder.hidden = false;
      list.appendChild(placeholder);
    } else {
      placeholder.hidden = true;
    }
  }

  function drawSnapshot(snap) {
    var records = (snap.records || []).slice(0, maxRows);
    var seen = new Set();
    records.forEach(function (rec) {
      if (empty(rec.id)) return;
      var key = String(rec.id);
      seen.add(key);
      var row = rows.get(key);
      if (!row) {
        row = el('div', 'row');
        row.setAttribute('role', 'listitem');
        rows.set(key, row);
        if (drawn && !window.matchMedia('(prefers-reduced-motion: reduce)').matches) {
          row.classList.add('enter');
          setTimeout(function () { row.classList.remove('enter'); }, 220);
        }
      }
      row.status = rec.status;
      row.dataset.status = rec.status;
      row.filterText = filterText(rec).toLowerCase();
      drawRow(row, rec);
      list.appendChild(row);
    });
    rows.forEach(function (row, key) {
      if (!seen.has(key)) { row.remove(); rows.delete(key); }
    });
    var dropped = Number(snap.droppedRecords), limit = Number(snap.historyLimit);
    if (dropped > 0 && limit > 0) {
      var fmt = new Intl.NumberFormat();
      note.textContent = 'History keeps the latest ' + fmt.format(limit) + ' requests. ' + fmt.format(dropped) +
        ' older records have been dropped.';
      note.hidden = false;
    } else {
      note.hidden = true;
    }
    drawn = true;
    applyFilter();
  }

  function selectTab(name) {
    tab = name;
    Object.keys(tabs).forEach(function (k) { tabs[k].setAttribute('aria-selected', String(k === name)); });
    applyFilter();
  }
  tabs.active.addEventListener('click', function () { selectTab('active'); });
  tabs.closed.addEventListener('click', function () { selectTab('closed'); });
  filter.addEventListener('input', applyFilter);

  var themeButtons = Array.prototype.slice.call(document.querySelectorAll('.themes button'));
  function markTheme() {
    themeButtons.forEach(function (b) {
      var on = b.dataset.theme === preference;
      b.setAttribute('aria-checked', String(on));
      b.tabIndex = on ? 0 : -1;
    });
  }
  function chooseTheme(value) {
    preference = value;
    try { window.localStorage.setItem(themeKey, value); } catch (e) {}
    applyTheme();
    markTheme();
  }
  themeButtons.forEach(function (b, i) {
    b.addEventListener('click', function () { chooseTheme(b.dataset.theme); });
    b.addEventListener('keydown', function (ev) {
      var step = ev.key === 'ArrowRight' || ev.key === 'ArrowDown' ? 1 :
        ev.key === 'ArrowLeft' || ev.key === 'ArrowUp' ? -1 : 0;
      if (!step) return;
      ev.preventDefault();
      var next = themeButtons[(i + step + themeButtons.length) % themeButtons.length];
      chooseTheme(next.dataset.theme);
      next.focus();
    });
  });
  markTheme();
  lightQuery.addEventListener('change', function () { if (preference === 'system') applyTheme(); });

  var plain = new URL(window.location.href);
  plain.searchParams.set('format', 'text');
  document.getElementById('plain').href = plain.toString();

  var source = new EventSource(window.location.pathname.replace(/\/$/, '') + '/events' + window.location.search);
  source.addEventListener('open', function () { setState('Live', true); });
  source.addEventListener('error', function () { setState('Reconnecting', false); });
  function parse(ev) {
    try { return JSON.parse(ev.data); } catch (e) { console.error('unreadable event', e); return null; }
  }
  source.addEventListener('ready', function (ev) {
    var data = parse(ev);
    setStarted(data ? data.connectionStartedAt : null);
  });
  source.addEventListener('snapshot', function (ev) {
    var data = parse(ev);
    if (data) drawSnapshot(data);
  });
})();
)js";

// Runs before the body is drawn: a light-mode viewer never sees a dark
// flash.
constexpr std::string_view kThemeScript = R"js(
(function () {
  var v = null;
  try { v = window.localStorage.getItem('veltrip.requests.theme'); } catch (e) {}
  var light = v === 'light' || (v !== 'dark' && window.matchMedia('(prefers-color-scheme: light)').matches);
  document.documentElement.setAttribute('data-theme', light ? 'light' : 'dark');
})();
)js";

constexpr std::string_view kHead = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Veltrip Requests</title><style>)html";

constexpr std::string_view kThemeOpen = "</style><script>";
constexpr std::string_view kBody = R"html(</script></head><body>
<header>
<h1>Veltrip Requests</h1>
<span id="state" class="state"><span class="dot"></span><span id="state-word">Connecting</span></span>
<span id="uptime" class="mono" hidden></span>
<span class="spacer"></span>
<div class="themes" role="radiogroup" aria-label="Color theme">
<button type="button" role="radio" data-theme="system" title="System" aria-label="Match system theme">System</button>
<button type="button" role="radio" data-theme="light" title="Light" aria-label="Use light theme">Light</button>
<button type="button" role="radio" data-theme="dark" title="Dark" aria-label="Use dark theme">Dark</button>
</div>
<a id="plain" href="?format=text">Plain text</a>
</header>
<div class="toolbar">
<div class="tabs" role="tablist" aria-label="Request status">
<button type="button" role="tab" id="tab-active" aria-selected="true">Active<span id="count-active" class="count mono">0</span></button>
<button type="button" role="tab" id="tab-closed" aria-selected="false">Closed<span id="count-closed" class="count mono">0</span></button>
</div>
<input id="filter" type="search" placeholder="Filter requests" aria-label="Filter requests across all fields">
</div>
<p id="note" hidden></p>
<div id="list" role="list" aria-label="Request records"></div>
<script>)html";

constexpr std::string_view kTail = "</script></body></html>\n";

std::string sha256_source(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest, sizeof digest)) + "'";
}

}  // namespace

std::string_view record_viewer_html() {
  static const std::string page = [] {
    std::string p;
    p.append(kHead).append(kStyle).append(kThemeOpen).append(kThemeScript).append(kBody).append(kScript).append(kTail);
    return p;
  }();
  return page;
}

const std::string& record_viewer_csp() {
  static const std::string csp = "default-src 'none'; script-src " + sha256_source(kThemeScript) + " " + sha256_source(kScript) +
                                 "; style-src " +
                                 sha256_source(kStyle) + "; connect-src 'self'; img-src 'none'; base-uri 'none'; "
                                 "form-action 'none'; frame-ancestors 'none'";
  return csp;
}

}  // namespace quarn::api
