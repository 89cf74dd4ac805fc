// The page of xchgweb: follows the server's stream of looks at the exchange
// and draws them.  Text from the exchange is only ever set as text.
"use strict";

const HIGHLIGHT_MS = 1500;  // how long a changed byte stays marked
const LOG_KEPT = 200;

let generation = null;
let lastLog = 0;
const byteChanged = new Map();  // "protocol:offset" -> time of the change
const lastBytes = new Map();    // "protocol:offset" -> hex of the byte

function el(tag, text, cls) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  if (cls) e.className = cls;
  return e;
}

function row(cells, cls) {
  const tr = el("tr", null, cls);
  for (const c of cells) tr.appendChild(c instanceof Node ? c : el("td", c));
  return tr;
}

function fill(tbody, rows) {
  tbody.replaceChildren(...rows);
}

function hex(n, width) {
  return "0x" + (n >>> 0).toString(16).padStart(width || 1, "0");
}

function clockText(ms) {
  return new Date(ms).toLocaleTimeString();
}

function show(id, text) {
  const e = document.getElementById(id);
  e.hidden = !text;
  e.textContent = text || "";
}

function drawEntries(state) {
  const entries = state ? state.table.entries : [];
  document.getElementById("entry-count").textContent =
    state ? `${entries.length} of max_entry ${state.table.max_entry}, fieldbus_num ${state.table.fieldbus_num}` : "";
  fill(document.querySelector("#entries tbody"), entries.map(e => {
    const tr = row([e.entry, hex(e.tag), `protocol ${e.src_protocol} @ ${e.src_offset}`,
                    `protocol ${e.dst_protocol} @ ${e.dst_offset}`, e.length], "entry");
    tr.dataset.entry = e.entry;
    return tr;
  }));
}

function rangeState(r) {
  if (r.expired === null) return "outside memory";
  if (r.timeout === null || r.timeout === 0) return r.touched ? `unsupervised, ${r.touched} touched` : "unsupervised";
  return r.expired > 0 ? "expired" : "fresh";
}

function protocolCard(i) {
  let card = document.querySelector(`.protocol[data-protocol="${i}"]`);
  if (!card) {
    card = document.getElementById("protocol-template").content.firstElementChild.cloneNode(true);
    card.dataset.protocol = i;
    card.querySelector(".name").textContent = `Protocol ${i}`;
    document.getElementById("protocols").appendChild(card);
  }
  return card;
}

function drawBytes(card, protocol, spans, now) {
  const box = card.querySelector(".bytes");
  const rows = [];
  for (const s of spans) {
    for (let at = 0; at < s.hex.length / 2; at += 16) {
      const line = el("div", null, "row");
      line.appendChild(el("span", s.offset + at, "addr"));
      for (let k = at; k < Math.min(at + 16, s.hex.length / 2); k++) {
        const offset = s.offset + k;
        const key = `${protocol}:${offset}`;
        const b = s.hex.substr(2 * k, 2);
        const before = lastBytes.get(key);
        if (before !== undefined && before !== b) byteChanged.set(key, now);
        lastBytes.set(key, b);
        const span = el("span", b, "byte");
        span.dataset.offset = offset;
        const when = byteChanged.get(key);
        if (when !== undefined && now - when < HIGHLIGHT_MS) span.classList.add("changed");
        line.appendChild(span);
      }
      rows.push(line);
    }
  }
  if (!rows.length) rows.push(el("div", "No output range or entry into this memory.", "dim"));
  box.replaceChildren(...rows);
}

function drawChart(card, rates, source) {
  const canvas = card.querySelector(".chart");
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height;
  const values = (rates ? rates.tenths_per_s : []).map(v => v / 10);
  const top = Math.max(1, ...values);
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#d5dae0";
  g.beginPath();
  g.moveTo(0, h - 0.5); g.lineTo(w, h - 0.5);
  g.moveTo(0, 0.5); g.lineTo(w, 0.5);
  g.stroke();
  g.fillStyle = "#6b7682";
  g.font = "10px sans-serif";
  g.fillText(top.toFixed(top < 10 ? 1 : 0) + "/s", 3, 11);
  if (values.length > 1) {
    const step = w / 299;  // five minutes, a value a second
    const x0 = w - (values.length - 1) * step;
    g.strokeStyle = "#1565c0";
    g.lineWidth = 1.5;
    g.beginPath();
    values.forEach((v, k) => {
      const x = x0 + k * step, y = h - 2 - (v / top) * (h - 16);
      if (k === 0) g.moveTo(x, y); else g.lineTo(x, y);
    });
    g.stroke();
  }
  const last = values.length ? values[values.length - 1] : 0;
  card.querySelector(".chart-label").textContent = `${source} per second, last 5 min: now ${last.toFixed(1)}/s`;
}

function drawProtocols(msg, now) {
  const state = msg.state;
  const shown = new Set();
  for (const p of state ? state.protocols : []) {
    shown.add(String(p.protocol));
    const card = protocolCard(p.protocol);
    const live = card.querySelector(".liveness");
    live.textContent = p.listening === null ? "liveness unknown" : p.listening ? "listening" : "not listening";
    live.className = "liveness " + (p.listening ? "listening" : p.listening === false ? "not-listening" : "");
    const channel = msg.channels[p.protocol];
    card.querySelector(".channel").textContent = channel ? `channel: ${channel}` : "";
    const tbody = card.querySelector(".ranges tbody");
    if (p.error) {
      fill(tbody, [row([el("td", p.error)], "error")]);
      continue;
    }
    fill(tbody, p.output_ranges.map(r => {
      const st = rangeState(r);
      const tr = row([r.id, `${r.start}..${r.end} (${r.len})`, r.owner_key, r.mode_name,
                      r.timeout === null || r.timeout === 0 ? "-" : r.timeout === "mixed" ? "mixed" : `${r.timeout} ms`,
                      r.age === null ? "-" : `${r.age} ms`, r.expired === null ? "-" : r.expired,
                      el("td", [st, ...r.state_bits].join(" "), "state")], st === "expired" ? "range expired" : "range");
      tr.dataset.range = r.id;
      return tr;
    }));
    card.querySelector(".inputs").textContent = p.input_ranges.length
      ? "input ranges: " + p.input_ranges.map(r => `${r.id}: ${r.start}..${r.end}`).join(", ") : "";
    const mem = msg.memory.find(m => m.protocol === p.protocol);
    drawBytes(card, p.protocol, mem ? mem.spans : [], now);
    drawChart(card, msg.rates.protocols.find(r => r.protocol === p.protocol), msg.rates.source);
  }
  for (const card of document.querySelectorAll(".protocol"))
    if (!shown.has(card.dataset.protocol)) card.remove();
}

function drawPoints(points) {
  const list = points ? points.points : [];
  document.getElementById("no-points").hidden = list.length > 0;
  fill(document.querySelector("#points tbody"), list.map(p => {
    const q = p.quality + (p.age !== null && p.quality !== "unsupervised" ? ` (${p.age} ms)` : "");
    const value = el("td", p.value === null ? "-" : p.value, "value");
    value.title = p.desc;
    const tr = row([p.name, `${p.protocol} ${p.direction}`, p.offset, p.type, value, p.unit,
                    el("td", q, "quality " + p.quality), el("td", p.raw === null ? "-" : p.raw, "raw")], "point");
    tr.dataset.point = p.name;
    return tr;
  }));
}

// Rates of the counters: from the looks a second apart.
let lastHealth = null;
function perSecond(now, key, value) {
  if (!lastHealth || !(key in lastHealth.values)) return "-";
  const secs = (now - lastHealth.time) / 1000;
  const d = value - lastHealth.values[key];
  return secs > 0 && d >= 0 ? (d / secs).toFixed(1) : "-";
}

function drawHealth(health, now) {
  document.getElementById("no-health").hidden = !!health;
  const values = {};
  const pairs = health ? health.pairs : [];
  const owners = health ? health.owners : [];
  fill(document.querySelector("#pairs tbody"), pairs.map(p => {
    const key = `p${p.writer}:${p.destination}`;
    values[key] = p.events_sent;
    return row([p.writer, p.destination, p.events_sent, perSecond(now, key, p.events_sent), p.ids_sent,
                p.connect_failures, p.ids_dropped, p.unreachable ? "yes" : "no", p.last_error || "-"], "pair");
  }));
  fill(document.querySelector("#owners tbody"), owners.map(o => {
    const key = `o${o.protocol}`;
    values[key] = o.events_received;
    return row([o.protocol, o.events_received, perSecond(now, key, o.events_received), o.ids_skipped,
                o.closed_incomplete, o.closed_malformed], "owner");
  }));
  if (!lastHealth || now - lastHealth.time >= 1000) lastHealth = { time: now, values };
}

function drawLog(changes) {
  const log = document.getElementById("log");
  for (const c of changes) {
    if (c.id <= lastLog) continue;
    lastLog = c.id;
    const span = c.first === c.last ? `${c.first}` : `${c.first}..${c.last}`;
    log.prepend(el("li", `${clockText(c.time_ms)}  protocol ${c.protocol}  bytes ${span}  ${c.bytes}`, "change"));
  }
  while (log.children.length > LOG_KEPT) log.lastElementChild.remove();
}

function draw(msg) {
  const now = Date.now();
  if (generation !== null && msg.generation !== generation) {
    // The exchange was made anew: what was seen of the old one means nothing.
    lastBytes.clear();
    byteChanged.clear();
    lastHealth = null;
  }
  generation = msg.generation;
  document.getElementById("clock").textContent = clockText(msg.time_ms);
  show("notice", msg.notice);
  show("problem", msg.problem);
  show("errors", msg.errors.join("\n"));
  drawEntries(msg.state);
  drawProtocols(msg, now);
  drawPoints(msg.points);
  drawHealth(msg.health, now);
  drawLog(msg.changes);
  document.body.dataset.seq = msg.seq;
}

function connect() {
  const link = document.getElementById("link");
  const source = new EventSource("/events");
  source.onopen = () => { link.textContent = "live"; link.classList.add("live"); };
  source.onmessage = ev => draw(JSON.parse(ev.data));
  source.onerror = () => { link.textContent = "reconnecting"; link.classList.remove("live"); };
}

connect();
