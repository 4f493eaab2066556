// The tuning page: reads the state from cvx, draws the response of the
// controls' tuning as they move, and writes what the user asks for.
"use strict";

const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";

// The controls: range and number field, linked; `log` sliders move in log10.
// Each control's range, unit and the reason for the range come from cvx
// (the tuning library's table of limits, the state's "limits").
// `label` and `help` are the page's words for the control: what it does for
// the listener. Section keys are 0-based, their names 1-based.
const SECTION_HELP = {
  hz: { label: "Centre frequency", help: "the pitch this section lifts most" },
  boostDb: { label: "Boost", help: "how much this section lifts quiet sound at its centre; below 0, it cuts" },
  q: { label: "Q", help: "the width: a higher Q lifts a narrower band around the centre" },
};
const CONTROLS = {
  "s0.hz": { section: 0, field: "hz", limit: "centreHz", step: 0.01, log: true },
  "s0.boostDb": { section: 0, field: "boostDb", limit: "fullBoostDb", step: 0.01 },
  "s0.q": { section: 0, field: "q", limit: "q", step: 0.001, log: true },
  "s1.hz": { section: 1, field: "hz", limit: "centreHz", step: 0.01, log: true },
  "s1.boostDb": { section: 1, field: "boostDb", limit: "fullBoostDb", step: 0.01 },
  "s1.q": { section: 1, field: "q", limit: "q", step: 0.001, log: true },
  inputGainDb: { label: "Input level", help: "raises or lowers the sound before the sections", limit: "inputGainDb", step: 0.1 },
  outputGainDb: { label: "Output level", help: "raises or lowers the sound after the sections", limit: "outputGainDb", step: 0.1 },
  ceilingDb: { label: "Boost limit", help: "the most the sections may lift, however quiet the sound", limit: "boostCeilingDb", step: 1 },
  slopeSelect: { label: "Boost fade", help: "how fast the boost fades as the sound gets louder: 500 fades slowest, 0 fastest (steps at 100, 200, 300 and 500)", limit: "slopeSelect", step: 1 },
};
for (const c of Object.values(CONTROLS)) {
  if (c.section === undefined) continue;
  c.label = SECTION_HELP[c.field].label;
  c.help = SECTION_HELP[c.field].help;
  c.fullLabel = `Section ${c.section + 1} ${c.field === "q" ? c.label : c.label.toLowerCase()}`;
}
for (const c of Object.values(CONTROLS)) c.fullLabel = c.fullLabel || c.label;
let limitsShown = false;
const PALETTE = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"];
const SVG = "http://www.w3.org/2000/svg";

let busy = 0;          // requests in flight
let previewTimer = 0;  // a preview waiting to be asked for
let previewSerial = 0; // the latest preview asked for
let lastState = null;
let lastPreview = null; // the preview drawn, drawn again when the page's width changes
// Every edit since the page opened, as snapshots of the controls: `at` is
// the one shown; a snapshot is taken once the controls have been still for
// a moment (a drag is one edit).
const edits = { entries: [], at: -1, timer: 0 };
// The stored tuning the controls started from (reading, Apply, Reset,
// Import, Reload): its version goes with every tuning write, and a store
// that holds another refuses the write (409).
let basedOn = null;

function $(id) { return document.getElementById(id); }

function setIdle() {
  document.body.dataset.idle = busy === 0 && previewTimer === 0 && edits.timer === 0 ? "1" : "0";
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
    label.id = id + "-label";
    label.textContent = c.label;
    const range = document.createElement("input");
    range.type = "range";
    range.id = id + "-range";
    range.step = c.log ? 0.001 : c.step;
    // The slider moves in log10 for frequency and width: its value is not the
    // control's, so it says the control's value in words.
    range.setAttribute("aria-label", c.fullLabel + " (slider)");
    const number = document.createElement("input");
    number.type = "number";
    number.id = id;
    number.step = "any";
    number.setAttribute("aria-label", c.fullLabel);
    const unit = document.createElement("span");
    unit.className = "unit";
    unit.id = id + "-unit";
    unit.setAttribute("aria-hidden", "true");
    const help = document.createElement("small");
    help.className = "help";
    help.id = id + "-help";
    help.textContent = c.help;
    number.setAttribute("aria-describedby", help.id);
    range.setAttribute("aria-describedby", help.id);
    range.addEventListener("input", () => {
      const v = c.log ? Math.pow(10, Number(range.value)) : Number(range.value);
      number.value = roundTo(v, c.step);
      sayRange(key);
      changed();
    });
    number.addEventListener("input", () => {
      syncRange(key);
      changed();
    });
    div.append(label, range, number, unit, help);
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
    const u = limit.unit ? " " + limit.unit : "";
    number.title = `${c.min} to ${c.max}${u}: ${limit.reason}`;
    $(id + "-unit").textContent = limit.unit;
    $(id + "-help").textContent = `${c.min} to ${c.max}${u}${limit.whole ? ", whole numbers" : ""}: ${c.help}.`;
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
  sayRange(key);
}

// A slider's value in the control's own unit, for a screen reader.
function sayRange(key) {
  const c = CONTROLS[key];
  const id = "ctl-" + key.replace(".", "-");
  const v = $(id).value;
  $(id + "-range").setAttribute("aria-valuetext", v === "" ? "not set" : `${v}${c.unit ? " " + c.unit : ""}`);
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
  for (const b of document.querySelectorAll(".section-bypass")) b.checked = false;
  sectionsEnabled();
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

function bypassed(i) { return $(`bypass-s${i}`).checked; }

// The tuning the effect would run: a bypassed section's boost counts as 0 dB.
function currentTuning() {
  return {
    rate: Number($("rate").value),
    sections: [0, 1].map((i) => ({
      hz: readControl(`s${i}.hz`), boostDb: bypassed(i) ? 0 : readControl(`s${i}.boostDb`), q: readControl(`s${i}.q`),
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

function sectionsEnabled() {
  for (const i of [0, 1]) {
    for (const f of ["hz", "boostDb", "q"]) {
      $(`ctl-s${i}-${f}`).disabled = bypassed(i);
      $(`ctl-s${i}-${f}-range`).disabled = bypassed(i);
    }
  }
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
  if (state.listen) showClips(state.listen);
  lastState = state;
  const status = $("status");
  status.textContent = state.summary;
  status.className = "status " + (state.effectRuns ? "runs" : "passes");
  for (const [name, s] of Object.entries(state.switches)) {
    const button = $("switch-" + name);
    button.setAttribute("aria-checked", s.on ? "true" : "false");
    button.classList.toggle("refused", !s.accepted);
    const stored = $("stored-" + name);
    stored.textContent = s.accepted ? `Stored: ${s.on ? "on" : "off"}` : "Stored value not understood: the effect passes audio through unchanged";
    stored.title = "The store holds " + s.stored;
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
  // The section points (a layer of their own) stay, so that one being
  // dragged or focused keeps its pointer and its focus.
  for (const child of [...svg.children]) if (!child.classList.contains("handles")) child.remove();
  const { left, top, right, bottom } = box;
  const px = (v) => x.log
    ? left + (Math.log10(v) - Math.log10(x.min)) / (Math.log10(x.max) - Math.log10(x.min)) * (right - left)
    : left + (v - x.min) / (x.max - x.min) * (right - left);
  const py = (v) => top + (y.max - Math.min(y.max, Math.max(y.min, v))) / (y.max - y.min) * (bottom - top);
  const area = el("g", {
    class: "plot-area", "data-left": left, "data-right": right, "data-top": top, "data-bottom": bottom,
    "data-xmin": x.min, "data-xmax": x.max, "data-xlog": x.log ? 1 : 0, "data-ymin": y.min, "data-ymax": y.max,
  });
  svg.insertBefore(area, svg.querySelector(".handles"));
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
  const hzAt = (sx) => Math.pow(10, Math.log10(x.min) + (sx - left) / (right - left) * (Math.log10(x.max) - Math.log10(x.min)));
  const dbAt = (sy) => y.max - (sy - top) / (bottom - top) * (y.max - y.min);
  return { area, px, py, hzAt, dbAt, box };
}

function polyline(parent, xs, ys, map, attrs) {
  const pts = xs.map((xv, i) => `${map.px(xv).toFixed(2)},${map.py(ys[i]).toFixed(3)}`).join(" ");
  return el("polyline", Object.assign({ points: pts, fill: "none" }, attrs), parent);
}

// The drawing's size in page units follows the plot's width on screen, so
// that its labels keep their size on a narrow screen rather than shrink with
// a fixed drawing. Beside the plot at full width, the legend goes inside it
// on a narrow one.
function layout(svg, wideHeight, narrowHeight, legendWidth) {
  const shown = svg.getBoundingClientRect().width || 760;
  const width = Math.round(Math.min(760, Math.max(340, shown)));
  const wide = width >= 600;
  const height = wide ? wideHeight : narrowHeight;
  svg.setAttribute("viewBox", `0 0 ${width} ${height}`);
  const box = { left: 52, top: 12, right: width - (wide ? legendWidth + 12 : 12), bottom: height - 50 };
  const legendX = wide ? box.right + 12 : box.right - legendWidth;
  return { box, legendX };
}

function drawResponse(p) {
  let lo = 0, hi = 0;
  for (const c of p.curves) for (const part of ["section0", "section1", "cascade"]) for (const v of c[part]) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  const y = frozenY ? { ...frozenY } : { min: Math.floor(lo / 5) * 5, max: Math.ceil((hi + 0.5) / 5) * 5 };
  y.title = "Gain (dB)";
  y.ticks = linTicks(y.min, y.max, y.max - y.min > 40 ? 10 : 5);
  const f = p.frequencies;
  const x = { min: f[0], max: f[f.length - 1], log: true, title: "Frequency (Hz)", label: hzLabel };
  x.ticks = logTicks(x.min, x.max);
  const svg = $("response-plot");
  const { box, legendX } = layout(svg, 340, 250, 96);
  if (box.right - box.left < 400) x.ticks = x.ticks.filter((t) => String(t)[0] !== "5" || t === 500 || t === 5000);
  const map = frame(svg, box, x, y);
  p.curves.forEach((c, i) => {
    const colour = PALETTE[i % PALETTE.length];
    polyline(map.area, f, c.section0, map, { stroke: colour, "stroke-width": 1.2, "stroke-dasharray": "1.5 3", "data-step": c.step, "data-part": "section0" });
    polyline(map.area, f, c.section1, map, { stroke: colour, "stroke-width": 1.2, "stroke-dasharray": "6 4", "data-step": c.step, "data-part": "section1" });
    polyline(map.area, f, c.cascade, map, { stroke: colour, "stroke-width": 2, "data-step": c.step, "data-part": "cascade" });
    const ly = box.top + 12 + 18 * i;
    el("line", { x1: legendX, x2: legendX + 24, y1: ly, y2: ly, stroke: colour, "stroke-width": 2 }, map.area);
    text(map.area, legendX + 30, ly + 4, `boost ${c.step}`, { class: "legend" });
  });
  responseMap = map;
  responseMap.y = { min: y.min, max: y.max };
  responseMap.cascade = p.curves.find((c) => c.step === 400)?.cascade || p.curves[p.curves.length - 1].cascade;
  responseMap.frequencies = f;
  placeHandles();
}

// ---- editing on the plot ----

const SECTION_COLOURS = ["#1f5fbf", "#b5440b"];
let responseMap = null; // the response plot's mapping, as last drawn
let frozenY = null;     // the gain range held while a point is dragged
let dragging = null;    // {section, pointerId, offset: from the pointer to the point's centre}

function handleLabel(i) {
  const u = (k) => CONTROLS[`s${i}.${k}`].unit || "";
  return `Section ${i + 1} point: ${readControl(`s${i}.hz`)} ${u("hz")}, ${readControl(`s${i}.boostDb`)} ${u("boostDb")}, ` +
      `Q ${readControl(`s${i}.q`)}. Arrow keys move it, + and \u2212 change Q.`;
}

// One point per section, at its centre and full boost, on top of the
// curves; a bypassed section has none.
function placeHandles() {
  const svg = $("response-plot");
  let layer = svg.querySelector(".handles");
  if (!layer) {
    layer = el("g", { class: "handles" }, svg);
    for (const i of [0, 1]) {
      const g = el("g", { class: "handle-group", "data-section": i }, layer);
      const c = el("circle", { r: 11, class: "handle", stroke: SECTION_COLOURS[i], tabindex: 0, role: "button",
        id: `handle-s${i}`, "data-section": i }, g);
      text(g, 0, 0, String(i + 1), { class: "handle-label", "text-anchor": "middle", fill: SECTION_COLOURS[i] });
      wireHandle(c, i);
    }
  }
  if (!responseMap) return;
  for (const i of [0, 1]) {
    const g = layer.querySelector(`.handle-group[data-section="${i}"]`);
    const hz = readControl(`s${i}.hz`);
    const db = readControl(`s${i}.boostDb`);
    const shown = !bypassed(i) && Number.isFinite(hz) && hz > 0 && Number.isFinite(db);
    g.style.display = shown ? "" : "none";
    if (!shown) continue;
    const cx = responseMap.px(hz), cy = responseMap.py(db);
    const circle = g.querySelector("circle");
    circle.setAttribute("cx", cx.toFixed(2));
    circle.setAttribute("cy", cy.toFixed(2));
    circle.setAttribute("aria-label", handleLabel(i));
    const label = g.querySelector("text");
    label.setAttribute("x", cx.toFixed(2));
    label.setAttribute("y", (cy + 4).toFixed(2));
  }
}

function limitOf(key) {
  const c = CONTROLS[key];
  let max = c.max;
  if (key.endsWith(".hz")) max = Math.min(max, Number($("rate").value) / 2 - 1);
  return { min: c.min, max };
}

function clampTo(key, v) {
  const { min, max } = limitOf(key);
  return Math.min(max, Math.max(min, v));
}

// Sets a section's field from an edit on the plot, as typing it would.
function setFromPlot(key, v, step) {
  const rounded = roundTo(clampTo(key, v), step);
  setControl(key, rounded);
  changed();
}

function svgPoint(svg, clientX, clientY) {
  const point = new DOMPoint(clientX, clientY).matrixTransform(svg.getScreenCTM().inverse());
  return { x: point.x, y: point.y };
}

// The point follows the pointer, keeping where on the point it was taken.
function dragTo(i, e) {
  const at = svgPoint($("response-plot"), e.clientX, e.clientY);
  setFromPlot(`s${i}.hz`, responseMap.hzAt(at.x + dragging.offset.x), 1);
  setFromPlot(`s${i}.boostDb`, responseMap.dbAt(at.y + dragging.offset.y), 0.1);
  placeHandles();
}

function changeQ(i, factor) {
  setFromPlot(`s${i}.q`, readControl(`s${i}.q`) * factor, 0.001);
  placeHandles();
}

function wireHandle(circle, i) {
  circle.addEventListener("pointerdown", (e) => {
    if (!responseMap) return;
    e.preventDefault();
    circle.focus();
    circle.setPointerCapture(e.pointerId);
    const at = svgPoint($("response-plot"), e.clientX, e.clientY);
    const offset = { x: Number(circle.getAttribute("cx")) - at.x, y: Number(circle.getAttribute("cy")) - at.y };
    dragging = { section: i, pointerId: e.pointerId, offset };
    frozenY = { ...responseMap.y };
    circle.classList.add("dragging");
  });
  circle.addEventListener("pointermove", (e) => {
    if (dragging && dragging.pointerId === e.pointerId) dragTo(i, e);
  });
  const end = (e) => {
    if (!dragging || dragging.pointerId !== e.pointerId) return;
    dragging = null;
    frozenY = null;
    circle.classList.remove("dragging");
    changed();
  };
  circle.addEventListener("pointerup", end);
  circle.addEventListener("pointercancel", end);
  circle.addEventListener("wheel", (e) => {
    e.preventDefault();
    changeQ(i, e.deltaY < 0 ? 1.05 : 1 / 1.05);
  }, { passive: false });
  circle.addEventListener("keydown", (e) => {
    const hz = readControl(`s${i}.hz`);
    const db = readControl(`s${i}.boostDb`);
    const moves = {
      ArrowLeft: () => setFromPlot(`s${i}.hz`, hz / Math.pow(2, 1 / 12), 1),
      ArrowRight: () => setFromPlot(`s${i}.hz`, hz * Math.pow(2, 1 / 12), 1),
      ArrowUp: () => setFromPlot(`s${i}.boostDb`, db + 0.5, 0.1),
      ArrowDown: () => setFromPlot(`s${i}.boostDb`, db - 0.5, 0.1),
      "+": () => changeQ(i, 1.1), "=": () => changeQ(i, 1.1), PageUp: () => changeQ(i, 1.1),
      "-": () => changeQ(i, 1 / 1.1), PageDown: () => changeQ(i, 1 / 1.1),
    };
    const move = moves[e.key];
    if (!move) return;
    e.preventDefault();
    move();
    placeHandles();
  });
}

// The frequency under the pointer, the gain there, and what the tuning
// gives at that frequency at full boost.
function showReadout(e) {
  if (!responseMap) return;
  const at = svgPoint($("response-plot"), e.clientX, e.clientY);
  const { left, right, top, bottom } = responseMap.box;
  if (at.x < left || at.x > right || at.y < top || at.y > bottom) return;
  const hz = responseMap.hzAt(at.x);
  const f = responseMap.frequencies;
  let k = 1;
  while (k < f.length - 1 && f[k] < hz) k++;
  const share = (Math.log(hz) - Math.log(f[k - 1])) / (Math.log(f[k]) - Math.log(f[k - 1]));
  const curve = responseMap.cascade[k - 1] + Math.min(1, Math.max(0, share)) * (responseMap.cascade[k] - responseMap.cascade[k - 1]);
  const sign = (v) => (v >= 0 ? "+" : "\u2212") + Math.abs(v).toFixed(1);
  $("readout").textContent = `${hz >= 1000 ? (hz / 1000).toFixed(2) + " kHz" : hz.toFixed(0) + " Hz"}: ` +
      `pointer at ${sign(responseMap.dbAt(at.y))} dB; the tuning gives ${sign(curve)} dB at full boost`;
}

function drawLaw(p) {
  const levels = p.law.levelsDbfs;
  const x = { min: levels[0], max: levels[levels.length - 1], log: false, title: "Input peak level (dBFS)", label: String };
  const svg = $("law-plot");
  const { box, legendX } = layout(svg, 260, 230, 140);
  x.ticks = linTicks(x.min, x.max, box.right - box.left < 400 ? 20 : 10);
  const y = { min: 0, max: 21, title: "Boost (dB)", ticks: linTicks(0, 20, 5) };
  const map = frame(svg, box, x, y);
  p.law.series.forEach((s, i) => {
    const colour = PALETTE[i % PALETTE.length];
    polyline(map.area, levels, s.boostDb, map, { stroke: colour, "stroke-width": 2, "data-series": i });
    const ly = box.top + 12 + 18 * i;
    el("line", { x1: legendX, x2: legendX + 24, y1: ly, y2: ly, stroke: colour, "stroke-width": 2 }, map.area);
    text(map.area, legendX + 30, ly + 4, s.label, { class: "legend" });
  });
}

function showCheck(p) {
  const box = $("check");
  const peaks = p.peaks.map((k, i) => `section ${i + 1} peaks at ${k.db.toFixed(2)} dB, ${k.hz.toFixed(0)} Hz`).join("; ");
  if (p.check.ok && p.silence) {
    box.className = "check-result bad";
    box.textContent = `Checks passed, but ${p.silence}.`;
  } else if (p.check.ok) {
    box.className = "check-result ok";
    box.textContent = `Checks passed: the effect can run this tuning (every boost amount of both sections checked; the effect's reader: ${p.parser}). At full boost, ${peaks}.`;
  } else {
    box.className = "check-result bad";
    box.textContent = `Checks FAILED: the effect cannot run this tuning (${p.check.count} problem${p.check.count === 1 ? "" : "s"}; the first: ${p.check.first}). Apply will refuse it.`;
  }
}

async function preview() {
  const serial = ++previewSerial;
  try {
    const p = await call("POST", "/api/preview", { tuning: currentTuning(), steps: currentSteps() });
    if (serial !== previewSerial) return;
    lastPreview = p;
    drawResponse(p);
    drawLaw(p);
    showCheck(p);
    if (p.check.ok) listenFollow();
    $("check").dataset.blob = p.blob;
    scheduleRecord();
    showUnsaved();
    document.body.dataset.preview = String(serial);
  } catch (e) {
    if (serial !== previewSerial) return;
    const box = $("check");
    box.className = "check-result bad";
    box.textContent = "Not drawn: " + e.message;
  }
}

// ---- undo, redo, unsaved ----

function snapshotControls() {
  return JSON.stringify({
    fields: Object.keys(CONTROLS).map((k) => $("ctl-" + k.replace(".", "-")).value),
    defaultGains: $("default-gains").checked, rate: $("rate").value, steps: $("steps").value,
    bypass: [0, 1].map(bypassed),
  });
}

function restoreSnapshot(text) {
  const snap = JSON.parse(text);
  Object.keys(CONTROLS).forEach((k, i) => setControl(k, snap.fields[i]));
  $("default-gains").checked = snap.defaultGains;
  $("rate").value = snap.rate;
  $("steps").value = snap.steps;
  [0, 1].forEach((i) => { $(`bypass-s${i}`).checked = snap.bypass[i]; });
  gainsEnabled();
  sectionsEnabled();
  placeHandles();
  changed();
}

function record() {
  clearTimeout(edits.timer);
  edits.timer = 0;
  setIdle();
  if (dragging) return;
  const snap = snapshotControls();
  if (edits.entries[edits.at] === snap) return;
  edits.entries.splice(edits.at + 1);
  edits.entries.push(snap);
  edits.at = edits.entries.length - 1;
  showUndo();
}

function scheduleRecord() {
  clearTimeout(edits.timer);
  edits.timer = setTimeout(record, 300);
  setIdle();
}

function undoRedo(by) {
  if (edits.timer) record();
  const to = edits.at + by;
  if (to < 0 || to >= edits.entries.length) return;
  edits.at = to;
  restoreSnapshot(edits.entries[to]);
  showUndo();
}

function showUndo() {
  $("undo").disabled = edits.at <= 0;
  $("redo").disabled = edits.at >= edits.entries.length - 1;
}

function canonical(t) {
  if (!t) return "";
  return JSON.stringify([t.rate, t.sections.map((s) => [s.hz, s.boostDb, s.q]), t.defaultGains,
    t.defaultGains ? null : [t.inputGainDb, t.outputGainDb], t.ceilingDb, t.slopeSelect]);
}

function unsaved() {
  return !basedOn || canonical(currentTuning()) !== canonical(basedOn.tuning);
}

function showUnsaved() {
  const on = unsaved();
  $("unsaved").hidden = !on;
  document.title = (on ? "\u2022 " : "") + "Clarivox tuning";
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
  showUnsaved();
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
      note(c.fullLabel, was.sections[i][f], s[f], c.unit);
    }
  });
  if (was.defaultGains !== now.defaultGains) out.push(now.defaultGains ? "built-in levels kept" : "built-in levels no longer kept");
  for (const k of ["inputGainDb", "outputGainDb", "ceilingDb", "slopeSelect"]) {
    note(CONTROLS[k].label, was[k], now[k], CONTROLS[k].unit);
  }
  note("Tuned for", was.rate, now.rate, "Hz");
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
  // The level control is part of what is heard.
  if (button.dataset.name === "auto-volume") await listenFollow();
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

// ---- listening ----

// The server renders the tuning on screen through the effect's engine; the
// page plays the rendered clip and the clip as it is side by side from one
// start, so that switching between them keeps the place. A tuning changed
// while playing is rendered again and comes in where playback is.
const listen = {
  context: null,     // the AudioContext, made at the first Play (a user's gesture)
  rendered: null,    // {key, rate, effect, bypass: AudioBuffer, matchDb}
  sources: [],       // the two playing AudioBufferSourceNodes
  gains: null,       // {effect, bypass}: GainNode
  startedAt: 0,      // context time of position 0 of the playing buffers
  playing: false,
  serial: 0,         // the latest render asked for
  hasFile: false,
};

function listenSay(text, kind) {
  const box = $("listen-status");
  box.textContent = text;
  box.className = "listen-status " + (kind || "");
}

function showClips(info) {
  const select = $("listen-clip");
  if (select.options.length) return;
  for (const c of info.clips) select.add(new Option(c.title, c.name));
  const own = new Option("Your own file (none chosen yet)", "file");
  own.disabled = true;
  select.add(own);
  if (!info.loudness) {
    $("listen-match").disabled = true;
    $("listen-match-help").textContent = "This build cannot measure loudness: the bypass plays at its own level.";
  }
}

function base64Samples(text) {
  const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
  return new Int16Array(bytes.buffer);
}

function audioBuffer(samples, rate) {
  const frames = samples.length / 2;
  const buffer = listen.context.createBuffer(2, frames, rate);
  for (let c = 0; c < 2; c++) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < frames; i++) data[i] = samples[2 * i + c] / 32768;
  }
  return buffer;
}

function listenKey() {
  return JSON.stringify({ tuning: currentTuning(), clip: $("listen-clip").value, autoVolume: autoVolumeOn() });
}

function autoVolumeOn() {
  return $("switch-auto-volume").getAttribute("aria-checked") === "true";
}

// Asks for the render of what is on screen, unless it is the one held.
async function render() {
  const key = listenKey();
  if (listen.rendered && listen.rendered.key === key) return listen.rendered;
  const serial = ++listen.serial;
  listenSay("Rendering the clip through the tuning on screen\u2026");
  document.body.dataset.listenReady = "0";
  const r = await call("POST", "/api/listen", JSON.parse(key));
  if (serial !== listen.serial) return null;
  if (!listen.context) listen.context = new AudioContext({ sampleRate: r.rate });
  listen.rendered = {
    key, rate: r.rate, clip: r.clip,
    effect: audioBuffer(base64Samples(r.effect), r.rate),
    bypass: audioBuffer(base64Samples(r.bypass), r.rate),
    loudness: r.loudness,
  };
  return listen.rendered;
}

function bypassGain() {
  const l = listen.rendered?.loudness;
  return $("listen-match").checked && l ? Math.pow(10, l.matchDb / 20) : 1;
}

// Sets which of the two is heard, at once (a 5 ms ramp keeps it from
// clicking); both keep playing from the same start.
function route() {
  if (!listen.gains) return;
  const effect = $("listen-effect").checked;
  const t = listen.context.currentTime;
  for (const [node, level] of [[listen.gains.effect, effect ? 1 : 0], [listen.gains.bypass, effect ? 0 : bypassGain()]]) {
    node.gain.cancelScheduledValues(t);
    node.gain.setValueAtTime(node.gain.value, t);
    node.gain.linearRampToValueAtTime(level, t + 0.005);
  }
  document.body.dataset.listenPath = effect ? "effect" : "bypass";
}

function stopSources() {
  for (const node of listen.sources) { try { node.stop(); } catch (e) { /* never started */ } node.disconnect(); }
  listen.sources = [];
}

// Starts both buffers looping at the place playback had reached.
function startSources() {
  const ctx = listen.context;
  const r = listen.rendered;
  const duration = r.effect.duration;
  const position = listen.playing ? ((ctx.currentTime - listen.startedAt) % duration + duration) % duration : 0;
  stopSources();
  if (!listen.gains) {
    listen.gains = { effect: ctx.createGain(), bypass: ctx.createGain() };
    listen.gains.effect.connect(ctx.destination);
    listen.gains.bypass.connect(ctx.destination);
    listen.gains.effect.gain.value = 0;
    listen.gains.bypass.gain.value = 0;
  }
  const when = ctx.currentTime + 0.02;
  for (const [buffer, gain] of [[r.effect, listen.gains.effect], [r.bypass, listen.gains.bypass]]) {
    const node = ctx.createBufferSource();
    node.buffer = buffer;
    node.loop = true;
    node.connect(gain);
    node.start(when, position);
    listen.sources.push(node);
  }
  listen.startedAt = when - position;
  listen.playing = true;
  route();
}

function readyText(r) {
  const l = r.loudness;
  const what = $("listen-clip").selectedOptions[0]?.textContent || r.clip;
  return `Playing ${what} (${r.effect.duration.toFixed(1)} s, looped)` +
      (autoVolumeOn() ? ", with the automatic level control" : "") +
      (l ? `; loudness with the tuning ${l.effectLufs.toFixed(1)} LUFS, bypass ${l.bypassLufs.toFixed(1)} LUFS` : "") + ".";
}

async function play() {
  const r = await render();
  if (!r) return;
  await listen.context.resume();
  startSources();
  $("listen-play").textContent = "Stop";
  $("listen-play").setAttribute("aria-pressed", "true");
  listenSay(readyText(r));
  document.body.dataset.listenReady = "1";
}

function stop() {
  stopSources();
  listen.playing = false;
  $("listen-play").textContent = "Play";
  $("listen-play").setAttribute("aria-pressed", "false");
  listenSay("Stopped.");
}

// A change on screen while playing: render it and carry on at the same place.
async function listenFollow() {
  if (!listen.playing) return;
  try {
    const held = listen.rendered;
    const r = await render();
    // The same render: it plays on untouched.
    if (!r || !listen.playing || r === held) return;
    startSources();
    listenSay(readyText(r));
    document.body.dataset.listenReady = "1";
  } catch (e) {
    listenSay("Cannot play this tuning: " + e.message, "error");
  }
}

// The user's file, decoded by the browser and resampled to 44100 Hz stereo,
// at most the server's longest clip, sent as 16-bit WAV.
async function useFile(file, info) {
  listenSay(`Reading ${file.name}\u2026`);
  const encoded = await file.arrayBuffer();
  const probe = new OfflineAudioContext(2, 1, 44100);
  const decoded = await probe.decodeAudioData(encoded);
  const frames = Math.min(decoded.length, info.maxSeconds * 44100);
  const samples = new Int16Array(2 * frames);
  for (let c = 0; c < 2; c++) {
    const data = decoded.getChannelData(Math.min(c, decoded.numberOfChannels - 1));
    for (let i = 0; i < frames; i++) samples[2 * i + c] = Math.max(-32768, Math.min(32767, Math.round(data[i] * 32768)));
  }
  const wav = new DataView(new ArrayBuffer(44 + samples.byteLength));
  const tag = (at, t) => { for (let i = 0; i < 4; i++) wav.setUint8(at + i, t.charCodeAt(i)); };
  tag(0, "RIFF"); wav.setUint32(4, 36 + samples.byteLength, true); tag(8, "WAVE"); tag(12, "fmt ");
  wav.setUint32(16, 16, true); wav.setUint16(20, 1, true); wav.setUint16(22, 2, true); wav.setUint32(24, 44100, true);
  wav.setUint32(28, 44100 * 4, true); wav.setUint16(32, 4, true); wav.setUint16(34, 16, true); tag(36, "data");
  wav.setUint32(40, samples.byteLength, true);
  new Int16Array(wav.buffer, 44).set(samples);
  const r = await call("POST", "/api/listen/file", wav.buffer, true);
  const own = [...$("listen-clip").options].find((o) => o.value === "file");
  own.disabled = false;
  own.textContent = `Your own file: ${file.name} (${r.seconds.toFixed(1)} s)`;
  $("listen-clip").value = "file";
  listen.rendered = null;
  listenSay(`${file.name} is ready: press Play.` + (decoded.duration > info.maxSeconds ? ` Only its first ${info.maxSeconds} s are played.` : ""));
  if (listen.playing) await listenFollow();
}

function setUpListening() {
  $("listen-play").addEventListener("click", () => {
    if (listen.playing) { stop(); return; }
    play().catch((e) => listenSay("Cannot play: " + e.message, "error"));
  });
  for (const id of ["listen-effect", "listen-bypass"]) $(id).addEventListener("change", route);
  $("listen-match").addEventListener("change", route);
  $("listen-clip").addEventListener("change", () => { listen.rendered = null; listenFollow(); });
  $("listen-file").addEventListener("click", () => $("listen-file-input").click());
  $("listen-file-input").addEventListener("change", (e) => {
    const file = e.target.files[0];
    e.target.value = "";
    if (file) useFile(file, lastState.listen).catch((err) => listenSay(`Cannot use ${file.name}: ${err.message}`, "error"));
  });
}

// ---- presets ----

let presetList = [];

function presetSay(text, kind) {
  const m = $("preset-message");
  m.textContent = text;
  m.className = "message " + (kind || "");
}

function chosenPreset() {
  return presetList.find((p) => p.name === $("preset-list").value);
}

function showPresets(data, choose) {
  presetList = data.presets;
  const select = $("preset-list");
  const keep = choose ?? select.value;
  select.innerHTML = "";
  for (const p of presetList) select.add(new Option(p.builtin ? `${p.name} (read-only)` : p.name, p.name));
  // Names are one preset whatever their case, as the store keeps them.
  const found = presetList.find((p) => p.name.toLowerCase() === (keep || "").toLowerCase());
  if (found) select.value = found.name;
  presetChosen();
}

function presetChosen() {
  const p = chosenPreset();
  $("preset-delete").disabled = !p || p.builtin;
  $("preset-rename").disabled = !p || p.builtin;
  $("preset-load").disabled = !p || !p.tuning;
}

async function savePreset(replace) {
  const name = $("preset-name").value.trim();
  $("preset-replace").hidden = true;
  try {
    showPresets(await call("POST", "/api/presets/save", { name, tuning: currentTuning(), replace }), name);
    presetSay(`Saved the tuning on screen as \u201c${name}\u201d.`, "ok");
  } catch (e) {
    if (e.status !== 409) throw e;
    presetSay(`${e.message}: replace it with the tuning on screen?`, "warn");
    $("preset-replace").hidden = false;
    $("preset-replace").focus();
  }
}

async function renamePreset() {
  const from = $("preset-list").value;
  const to = $("preset-name").value.trim();
  showPresets(await call("POST", "/api/presets/rename", { from, to }), to);
  presetSay(`Renamed \u201c${from}\u201d to \u201c${to}\u201d.`, "ok");
}

async function deletePreset() {
  const name = $("preset-list").value;
  if (!confirm(`Delete the preset \u201c${name}\u201d?`)) return;
  showPresets(await call("POST", "/api/presets/delete", { name }));
  presetSay(`Deleted \u201c${name}\u201d.`, "ok");
}

async function loadPreset() {
  const p = chosenPreset();
  showTuning(p.tuning);
  placeHandles();
  await preview();
  presetSay(`\u201c${p.name}\u201d is on screen; Apply makes the effect use it.`, "ok");
}

async function exportPreset(as) {
  const name = $("preset-list").value;
  const res = await call("POST", "/api/presets/export", { name, as });
  const file = /filename="([^"]+)"/.exec(res.headers.get("Content-Disposition") || "")?.[1] || "clarivox-preset";
  const a = document.createElement("a");
  a.href = URL.createObjectURL(await res.blob());
  a.download = file;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
  presetSay(`Exported \u201c${name}\u201d as ${file}.`, "ok");
}

function setUpPresets() {
  const presetAct = (what, run) => async () => {
    try { await run(); } catch (e) { presetSay(`${what} refused: ${e.message}`, "error"); }
  };
  $("preset-list").addEventListener("change", presetChosen);
  $("preset-save").addEventListener("click", presetAct("Save", () => savePreset(false)));
  $("preset-replace").addEventListener("click", presetAct("Save", () => savePreset(true)));
  $("preset-rename").addEventListener("click", presetAct("Rename", renamePreset));
  $("preset-delete").addEventListener("click", presetAct("Delete", deletePreset));
  $("preset-load").addEventListener("click", presetAct("Load", loadPreset));
  $("preset-export-reg").addEventListener("click", presetAct("Export", () => exportPreset("reg")));
  $("preset-export-blob").addEventListener("click", presetAct("Export", () => exportPreset("blob")));
}

// ---- start ----

function start() {
  // The token comes with the address: a new one means a new start.
  window.addEventListener("hashchange", () => location.reload());
  let resizeTimer = 0;
  window.addEventListener("resize", () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => { if (lastPreview) { drawResponse(lastPreview); drawLaw(lastPreview); } }, 100);
  });
  buildControls();
  setUpListening();
  setUpPresets();
  setUpMeasure();
  placeHandles();
  for (const b of document.querySelectorAll(".section-bypass")) {
    b.addEventListener("change", () => { sectionsEnabled(); placeHandles(); changed(); });
  }
  $("response-plot").addEventListener("pointermove", showReadout);
  $("undo").addEventListener("click", () => undoRedo(-1));
  $("redo").addEventListener("click", () => undoRedo(1));
  document.addEventListener("keydown", (e) => {
    if (!(e.ctrlKey || e.metaKey) || e.target.id === "steps") return;
    const key = e.key.toLowerCase();
    if (key === "z" || key === "y") {
      e.preventDefault();
      undoRedo(key === "y" || e.shiftKey ? 1 : -1);
    }
  });
  window.addEventListener("beforeunload", (e) => {
    if (!unsaved()) return;
    e.preventDefault();
    e.returnValue = "";
  });
  $("tuning").addEventListener("submit", (e) => e.preventDefault());
  $("default-gains").addEventListener("change", () => { gainsEnabled(); changed(); });
  $("rate").addEventListener("change", changed);
  $("steps").addEventListener("input", changed);
  for (const b of document.querySelectorAll(".switch")) b.addEventListener("click", () => act("The switch", () => toggle(b)));
  $("apply").addEventListener("click", () => act("Apply", applyTuning));
  $("revert").addEventListener("click", () => act("Revert", async () => { await window.cvxLive?.cancel(); await refreshState(true); say("Reverted to what the store holds.", "ok"); }));
  $("reset").addEventListener("click", () => act("Reset", resetTuning));
  $("export").addEventListener("click", () => act("Export", exportFile));
  $("import").addEventListener("click", () => $("import-file").click());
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
  call("GET", "/api/presets").then((d) => showPresets(d), (e) => presetSay("Cannot read the presets: " + e.message, "error"));
  // Switches changed elsewhere (cvx settings set) show up here too.
  setInterval(() => { if (busy === 0) call("GET", "/api/state").then(showState, () => {}); }, 4000);
}

start();
