// The tuning page: reads the state from cvx, draws the response of the
// controls' tuning as they move, and writes what the user asks for.
"use strict";

const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";

// The controls: range and number field, linked; `log` sliders move in log10.
// Each control's range, unit and the reason for the range come from cvx
// (the tuning library's table of limits, the state's "limits").
const CONTROLS = {
  "s0.hz": { label: "Centre", limit: "centreHz", step: 0.01, log: true },
  "s0.boostDb": { label: "Full boost", limit: "fullBoostDb", step: 0.01 },
  "s0.q": { label: "Q", limit: "q", step: 0.001, log: true },
  "s1.hz": { label: "Centre", limit: "centreHz", step: 0.01, log: true },
  "s1.boostDb": { label: "Full boost", limit: "fullBoostDb", step: 0.01 },
  "s1.q": { label: "Q", limit: "q", step: 0.001, log: true },
  inputGainDb: { label: "Input gain", limit: "inputGainDb", step: 0.1 },
  outputGainDb: { label: "Output gain", limit: "outputGainDb", step: 0.1 },
  ceilingDb: { label: "Boost ceiling", limit: "boostCeilingDb", step: 1 },
  slopeSelect: { label: "Slope select", limit: "slopeSelect", step: 1 },
};
let limitsShown = false;
const PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];
const SVG = "http://www.w3.org/2000/svg";

let busy = 0;          // requests in flight
let previewTimer = 0;  // a preview waiting to be asked for
let previewSerial = 0; // the latest preview asked for
let lastState = null;
// The stored tuning the controls started from (reading, Apply, Reset,
// Import, Reload): its version goes with every tuning write, and a store
// that holds another refuses the write (409).
let basedOn = null;

function $(id) { return document.getElementById(id); }

function setIdle() {
  document.body.dataset.idle = busy === 0 && previewTimer === 0 ? "1" : "0";
}

async function call(method, path, body, raw) {
  busy++;
  setIdle();
  try {
    const init = { method, headers: { "X-Cvx-Token": token } };
    if (body !== undefined) {
      init.body = raw ? body : JSON.stringify(body);
      init.headers["Content-Type"] = raw ? "application/octet-stream" : "application/json";
    }
    const res = await fetch(path, init);
    if (res.headers.get("Content-Type")?.startsWith("application/json")) {
      const json = await res.json();
      if (!res.ok) throw Object.assign(new Error(json.error || `HTTP ${res.status}`), { status: res.status, json });
      return json;
    }
    if (!res.ok) throw new Error(`HTTP ${res.status}`);
    return res;
  } finally {
    busy--;
    setIdle();
  }
}

function say(text, kind) {
  const m = $("message");
  m.textContent = text;
  m.className = "message " + (kind || "");
}

// ---- controls ----

function buildControls() {
  for (const div of document.querySelectorAll(".control")) {
    const key = div.dataset.key;
    const c = CONTROLS[key];
    const id = "ctl-" + key.replace(".", "-");
    div.innerHTML = "";
    const label = document.createElement("label");
    label.htmlFor = id;
    label.textContent = c.label;
    const range = document.createElement("input");
    range.type = "range";
    range.id = id + "-range";
    range.tabIndex = -1;
    range.step = c.log ? 0.001 : c.step;
    const number = document.createElement("input");
    number.type = "number";
    number.id = id;
    number.step = "any";
    const unit = document.createElement("span");
    unit.className = "unit";
    unit.id = id + "-unit";
    range.addEventListener("input", () => {
      const v = c.log ? Math.pow(10, Number(range.value)) : Number(range.value);
      number.value = roundTo(v, c.step);
      changed();
    });
    number.addEventListener("input", () => {
      syncRange(key);
      changed();
    });
    div.append(label, range, number, unit);
  }
}

// Gives every control the range of its field in cvx's table of limits.
function showLimits(limits) {
  for (const [key, c] of Object.entries(CONTROLS)) {
    const limit = limits.find((l) => l.name === c.limit);
    if (!limit) continue;
    c.min = limit.min;
    c.max = limit.max;
    c.unit = limit.unit;
    const id = "ctl-" + key.replace(".", "-");
    const range = $(id + "-range");
    const number = $(id);
    range.min = c.log ? Math.log10(c.min) : c.min;
    range.max = c.log ? Math.log10(c.max) : c.max;
    number.min = c.min;
    number.max = c.max;
    number.title = `${c.min} to ${c.max}${limit.unit ? " " + limit.unit : ""}: ${limit.reason}`;
    $(id + "-unit").textContent = limit.unit;
    syncRange(key);
  }
  limitsShown = true;
}

function roundTo(v, step) {
  const digits = Math.max(0, Math.round(-Math.log10(step)));
  return Number(v.toFixed(digits));
}

function syncRange(key) {
  const c = CONTROLS[key];
  const id = "ctl-" + key.replace(".", "-");
  const v = Number($(id).value);
  if (Number.isFinite(v) && v > 0 || !c.log) $(id + "-range").value = c.log ? Math.log10(v) : v;
}

function setControl(key, value) {
  $("ctl-" + key.replace(".", "-")).value = value;
  syncRange(key);
}

function readControl(key) {
  const text = $("ctl-" + key.replace(".", "-")).value;
  // An empty or malformed field goes to cvx as null, which it refuses by name.
  return text === "" ? null : Number(text);
}

function showTuning(t) {
  t.sections.forEach((s, i) => {
    setControl(`s${i}.hz`, s.hz);
    setControl(`s${i}.boostDb`, s.boostDb);
    setControl(`s${i}.q`, s.q);
  });
  $("default-gains").checked = t.defaultGains;
  setControl("inputGainDb", t.inputGainDb);
  setControl("outputGainDb", t.outputGainDb);
  setControl("ceilingDb", t.ceilingDb);
  setControl("slopeSelect", t.slopeSelect);
  $("rate").value = String(t.rate);
  gainsEnabled();
}

function currentTuning() {
  return {
    rate: Number($("rate").value),
    sections: [0, 1].map((i) => ({
      hz: readControl(`s${i}.hz`), boostDb: readControl(`s${i}.boostDb`), q: readControl(`s${i}.q`),
    })),
    defaultGains: $("default-gains").checked,
    inputGainDb: readControl("inputGainDb"),
    outputGainDb: readControl("outputGainDb"),
    ceilingDb: readControl("ceilingDb"),
    slopeSelect: readControl("slopeSelect"),
  };
}

function currentSteps() {
  return $("steps").value.split(/[\s,]+/).filter((s) => s !== "").map(Number);
}

function gainsEnabled() {
  const off = $("default-gains").checked;
  for (const k of ["inputGainDb", "outputGainDb"]) {
    $("ctl-" + k).disabled = off;
    $("ctl-" + k + "-range").disabled = off;
  }
}

function changed() {
  window.cvxLive?.changed();
  clearTimeout(previewTimer);
  previewTimer = setTimeout(() => { previewTimer = 0; preview(); }, 60);
  setIdle();
}

// ---- status ----

function showState(state) {
  if (!limitsShown && state.limits) showLimits(state.limits);
  lastState = state;
  const status = $("status");
  status.textContent = state.summary;
  status.className = "status " + (state.effectRuns ? "runs" : "passes");
  for (const [name, s] of Object.entries(state.switches)) {
    const button = $("switch-" + name);
    button.setAttribute("aria-checked", s.on ? "true" : "false");
    button.classList.toggle("refused", !s.accepted);
    $("stored-" + name).textContent = s.stored + (s.accepted ? "" : " (refused: the effect passes audio through)");
  }
  const panel = $("endpoints");
  if (state.endpoints.supported && panel.hidden) {
    panel.hidden = false;
    act("Reading the endpoints", loadEndpoints);
  }
}

async function refreshState(andControls) {
  const state = await call("GET", "/api/state");
  showState(state);
  if (andControls) {
    fromStore(state);
    if (state.tuning) {
      showTuning(state.tuning);
      if (!state.tuningExact) say("The stored blob is not exactly one of this page's designs: the controls show the nearest; Apply replaces it.", "warn");
    } else {
      say("The store holds no blob the page can read as two sections: the controls show the built-in tuning.", "warn");
      showTuning(state.builtinTuning);
    }
    await preview();
  }
  return state;
}

// ---- plots ----

function el(name, attrs, parent) {
  const e = document.createElementNS(SVG, name);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (parent) parent.appendChild(e);
  return e;
}

function text(parent, x, y, content, attrs) {
  const t = el("text", Object.assign({ x, y }, attrs || {}), parent);
  t.textContent = content;
  return t;
}

function logTicks(lo, hi) {
  const ticks = [];
  for (let d = Math.pow(10, Math.floor(Math.log10(lo))); d <= hi; d *= 10) {
    for (const m of [1, 2, 5]) if (m * d >= lo && m * d <= hi) ticks.push(m * d);
  }
  return ticks;
}

function linTicks(lo, hi, step) {
  const ticks = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + 1e-9; v += step) ticks.push(Number(v.toFixed(6)));
  return ticks;
}

function hzLabel(v) { return v >= 1000 ? (v / 1000) + "k" : String(v); }

// Draws axes and grid in `svg`; returns the mapping of data to page units.
// The plot area carries its mapping as data- attributes.
function frame(svg, box, x, y) {
  svg.innerHTML = "";
  const { left, top, right, bottom } = box;
  const px = (v) => x.log
    ? left + (Math.log10(v) - Math.log10(x.min)) / (Math.log10(x.max) - Math.log10(x.min)) * (right - left)
    : left + (v - x.min) / (x.max - x.min) * (right - left);
  const py = (v) => top + (y.max - Math.min(y.max, Math.max(y.min, v))) / (y.max - y.min) * (bottom - top);
  const area = el("g", {
    class: "plot-area", "data-left": left, "data-right": right, "data-top": top, "data-bottom": bottom,
    "data-xmin": x.min, "data-xmax": x.max, "data-xlog": x.log ? 1 : 0, "data-ymin": y.min, "data-ymax": y.max,
  }, svg);
  el("rect", { x: left, y: top, width: right - left, height: bottom - top, class: "plot-bg" }, area);
  for (const t of x.ticks) {
    el("line", { x1: px(t), x2: px(t), y1: top, y2: bottom, class: "grid" }, area);
    text(area, px(t), bottom + 16, x.label(t), { class: "tick", "text-anchor": "middle" });
  }
  for (const t of y.ticks) {
    el("line", { x1: left, x2: right, y1: py(t), y2: py(t), class: t === 0 ? "grid zero" : "grid" }, area);
    text(area, left - 6, py(t) + 4, String(t), { class: "tick", "text-anchor": "end" });
  }
  text(area, (left + right) / 2, bottom + 34, x.title, { class: "axis-title", "text-anchor": "middle" });
  text(area, 16, (top + bottom) / 2, y.title, { class: "axis-title", "text-anchor": "middle", transform: `rotate(-90 16 ${(top + bottom) / 2})` });
  return { area, px, py };
}

function polyline(parent, xs, ys, map, attrs) {
  const pts = xs.map((xv, i) => `${map.px(xv).toFixed(2)},${map.py(ys[i]).toFixed(3)}`).join(" ");
  return el("polyline", Object.assign({ points: pts, fill: "none" }, attrs), parent);
}

function drawResponse(p) {
  let lo = 0, hi = 0;
  for (const c of p.curves) for (const part of ["section0", "section1", "cascade"]) for (const v of c[part]) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  const y = { min: Math.floor(lo / 5) * 5, max: Math.ceil((hi + 0.5) / 5) * 5, title: "Gain (dB)" };
  y.ticks = linTicks(y.min, y.max, y.max - y.min > 40 ? 10 : 5);
  const f = p.frequencies;
  const x = { min: f[0], max: f[f.length - 1], log: true, title: "Frequency (Hz)", label: hzLabel };
  x.ticks = logTicks(x.min, x.max);
  const map = frame($("response-plot"), { left: 56, top: 12, right: 640, bottom: 290 }, x, y);
  p.curves.forEach((c, i) => {
    const colour = PALETTE[i % PALETTE.length];
    polyline(map.area, f, c.section0, map, { stroke: colour, "stroke-width": 1.2, "stroke-dasharray": "1.5 3", "data-step": c.step, "data-part": "section0" });
    polyline(map.area, f, c.section1, map, { stroke: colour, "stroke-width": 1.2, "stroke-dasharray": "6 4", "data-step": c.step, "data-part": "section1" });
    polyline(map.area, f, c.cascade, map, { stroke: colour, "stroke-width": 2, "data-step": c.step, "data-part": "cascade" });
    const ly = 24 + 18 * i;
    el("line", { x1: 652, x2: 676, y1: ly, y2: ly, stroke: colour, "stroke-width": 2 }, map.area);
    text(map.area, 682, ly + 4, `step ${c.step}`, { class: "legend" });
  });
}

function drawLaw(p) {
  const levels = p.law.levelsDbfs;
  const x = { min: levels[0], max: levels[levels.length - 1], log: false, title: "Input peak level (dBFS)", label: String };
  x.ticks = linTicks(x.min, x.max, 10);
  const y = { min: 0, max: 21, title: "Boost (dB)", ticks: linTicks(0, 20, 5) };
  const map = frame($("law-plot"), { left: 56, top: 12, right: 560, bottom: 212 }, x, y);
  p.law.series.forEach((s, i) => {
    const colour = PALETTE[i % PALETTE.length];
    polyline(map.area, levels, s.boostDb, map, { stroke: colour, "stroke-width": 2, "data-series": i });
    const ly = 24 + 18 * i;
    el("line", { x1: 572, x2: 596, y1: ly, y2: ly, stroke: colour, "stroke-width": 2 }, map.area);
    text(map.area, 602, ly + 4, s.label, { class: "legend" });
  });
}

function showCheck(p) {
  const box = $("check");
  const peaks = p.peaks.map((k, i) => `section ${i} peaks at ${k.db.toFixed(2)} dB, ${k.hz.toFixed(0)} Hz`).join("; ");
  if (p.check.ok) {
    box.className = "check-result ok";
    box.textContent = `Checks passed in every column of both sections; the product's parser: ${p.parser}. At full boost, ${peaks}.`;
  } else {
    box.className = "check-result bad";
    box.textContent = `Checks FAILED (${p.check.count} problem${p.check.count === 1 ? "" : "s"}): the first is ${p.check.first}. Apply will refuse this tuning.`;
  }
}

async function preview() {
  const serial = ++previewSerial;
  try {
    const p = await call("POST", "/api/preview", { tuning: currentTuning(), steps: currentSteps() });
    if (serial !== previewSerial) return;
    drawResponse(p);
    drawLaw(p);
    showCheck(p);
    document.body.dataset.preview = String(serial);
  } catch (e) {
    if (serial !== previewSerial) return;
    const box = $("check");
    box.className = "check-result bad";
    box.textContent = "Refused: " + e.message;
  }
}

// ---- actions ----

async function act(what, run) {
  try {
    await run();
  } catch (e) {
    say(`${what} refused: ${e.message}`, "error");
  }
}

function fromStore(state) {
  basedOn = { version: state.version, tuning: state.tuning };
  $("conflict").hidden = true;
}

// What differs between two tunings, in the controls' words.
function tuningChanges(was, now) {
  if (!now) return ["the store no longer holds a tuning this page can read"];
  if (!was) return ["the store now holds a tuning this page can read"];
  const out = [];
  const note = (label, a, b, unit) => { if (a !== b) out.push(`${label} ${a} \u2192 ${b}${unit ? " " + unit : ""}`); };
  now.sections.forEach((s, i) => {
    for (const f of ["hz", "boostDb", "q"]) {
      const c = CONTROLS[`s${i}.${f}`];
      note(`section ${i} ${c.label.toLowerCase()}`, was.sections[i][f], s[f], c.unit);
    }
  });
  if (was.defaultGains !== now.defaultGains) out.push(now.defaultGains ? "default gains on" : "default gains off");
  for (const k of ["inputGainDb", "outputGainDb", "ceilingDb", "slopeSelect"]) {
    note(CONTROLS[k].label.toLowerCase(), was[k], now[k], CONTROLS[k].unit);
  }
  note("designed for", was.rate, now.rate, "Hz");
  return out.length ? out : ["nothing a control shows (the blob's bytes differ)"];
}

// A tuning write based on an older store: say what changed, and offer to
// take the stored tuning or to write this page's over it.
async function writeTuning(what, path, body, done) {
  try {
    const state = await call("POST", path, { ...body, basedOn: basedOn?.version });
    fromStore(state);
    showState(state);
    await done(state);
  } catch (e) {
    if (e.status !== 409 || !e.json?.state) throw e;
    const now = e.json.state;
    showState(now);
    say("", "");
    $("conflict-text").textContent = `${what} not done: the stored tuning changed since this page read it ` +
        `(another page or cvx wrote it): ${tuningChanges(basedOn?.tuning, now.tuning).join(", ")}.`;
    $("conflict").hidden = false;
    $("conflict-reload").onclick = () => act("Reload", async () => {
      fromStore(now);
      showTuning(now.tuning || now.builtinTuning);
      await preview();
      say("Reloaded: the controls show the stored tuning.", "ok");
    });
    $("conflict-overwrite").onclick = () => {
      basedOn = { version: now.version, tuning: now.tuning };
      $("conflict").hidden = true;
      act(what, () => writeTuning(what, path, body, done));
    };
    $("conflict-reload").focus();
  }
}

async function applyTuning() {
  if (window.cvxLive?.on) return window.cvxLive.apply();
  await writeTuning("Apply", "/api/apply", { tuning: currentTuning() }, async () => {
    say("Applied: ClarivoxData in the store now holds this tuning.", "ok");
  });
}

async function resetTuning() {
  await writeTuning("Reset", "/api/reset", {}, resetDone);
}

async function resetDone(state) {
  showTuning(state.tuning || state.builtinTuning);
  await preview();
  say("Reset: ClarivoxData holds the built-in tuning.", "ok");
}

async function importFile(file) {
  const bytes = await file.arrayBuffer();
  const state = await call("POST", "/api/import", bytes, true);
  fromStore(state);
  showState(state);
  if (state.tuning) showTuning(state.tuning);
  await preview();
  say(`Imported ${state.imported} value${state.imported === 1 ? "" : "s"} from ${file.name}.`, "ok");
}

async function exportFile() {
  const res = await call("GET", "/api/export");
  const blob = await res.blob();
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = "clarivox-settings.reg";
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  say("Exported the effect's settings as clarivox-settings.reg.", "ok");
}

async function toggle(button) {
  const on = button.getAttribute("aria-checked") !== "true";
  showState(await call("POST", "/api/switch", { name: button.dataset.name, on }));
}

// ---- endpoints (where the platform has them) ----

async function loadEndpoints() {
  showEndpoints(await call("GET", "/api/endpoints"));
}

// Attach or detach one endpoint, as `cvx endpoint attach|detach ID` would.
async function bindEndpoint(e, attach) {
  const out = $("endpoint-message");
  try {
    const data = await call("POST", attach ? "/api/endpoints/attach" : "/api/endpoints/detach", { id: e.id });
    showEndpoints(data);
    out.textContent = data.message || "";
    out.className = "message ok";
  } catch (err) {
    out.textContent = `${attach ? "Attach" : "Detach"} refused: ${err.message}`;
    out.className = "message error";
    await loadEndpoints().catch(() => {});
  }
}

function showEndpoints(data) {
  const rows = $("endpoint-rows");
  rows.innerHTML = "";
  for (const e of data.endpoints || []) {
    const tr = document.createElement("tr");
    tr.dataset.id = e.id;
    tr.dataset.attached = e.attached ? "1" : "0";
    tr.dataset.runs = e.runs ? "1" : "0";
    for (const v of [e.name, e.state, e.binding]) {
      const td = document.createElement("td");
      td.textContent = v;
      tr.appendChild(td);
    }
    const td = document.createElement("td");
    const b = document.createElement("button");
    b.type = "button";
    b.className = "bind";
    b.textContent = e.attached ? "Detach" : "Attach";
    b.disabled = !e.canAttach && !e.attached;
    if (b.disabled) b.title = "This endpoint has no effect slots.";
    b.addEventListener("click", () => bindEndpoint(e, !e.attached));
    td.appendChild(b);
    tr.appendChild(td);
    rows.appendChild(tr);
  }
  const list = $("findings");
  list.innerHTML = "";
  for (const f of data.findings || []) {
    const li = document.createElement("li");
    li.className = f.ok ? "ok" : "fail";
    // The doctor lays its lines out for a terminal: one paragraph here.
    const flat = (t) => t.replace(/\s*\n\s*/g, " ");
    li.textContent = `${f.ok ? "ok" : "FAIL"}: ${f.title}` + (f.detail ? ` (${flat(f.detail)})` : "") +
        (!f.ok && f.fix ? `; fix: ${flat(f.fix)}` : "");
    list.appendChild(li);
  }
}

// ---- start ----

function start() {
  // The token comes with the address: a new one means a new start.
  window.addEventListener("hashchange", () => location.reload());
  buildControls();
  $("tuning").addEventListener("submit", (e) => e.preventDefault());
  $("default-gains").addEventListener("change", () => { gainsEnabled(); changed(); });
  $("rate").addEventListener("change", changed);
  $("steps").addEventListener("input", changed);
  for (const b of document.querySelectorAll(".switch")) b.addEventListener("click", () => act("The switch", () => toggle(b)));
  $("apply").addEventListener("click", () => act("Apply", applyTuning));
  $("revert").addEventListener("click", () => act("Revert", async () => { await window.cvxLive?.cancel(); await refreshState(true); say("Reverted to what the store holds.", "ok"); }));
  $("reset").addEventListener("click", () => act("Reset", resetTuning));
  $("export").addEventListener("click", () => act("Export", exportFile));
  $("import-file").addEventListener("change", (e) => {
    const file = e.target.files[0];
    e.target.value = "";
    if (file) act("Import", () => importFile(file));
  });
  if (!token) {
    say("This address has no token: open the address that cvx ui printed.", "error");
    return;
  }
  act("Reading the settings", () => refreshState(true));
  // Switches changed elsewhere (cvx settings set) show up here too.
  setInterval(() => { if (busy === 0) call("GET", "/api/state").then(showState, () => {}); }, 4000);
}

start();
