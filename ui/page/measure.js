"use strict";
// The Measure tab: the speakers measured with a microphone (or a measurement
// file imported), a tuning designed for them, its curves drawn as the
// response plot draws, and the design put on the Tuning tab's controls,
// where Listen compares it with the effect off and Apply keeps it.
// Uses app.js's call, $, el, text, frame, layout, polyline, logTicks,
// linTicks, hzLabel, PALETTE, showTuning, placeHandles and preview.

const measure = { pollTimer: 0, design: null, measured: null };

function measureSay(content, kind) {
  const m = $("measure-message");
  m.textContent = content;
  m.className = "message " + (kind || "");
}

// ---- tabs ----

function showTab(which, focus) {
  for (const tab of document.querySelectorAll("#tabs [role=tab]")) {
    const on = tab.dataset.tab === which;
    tab.setAttribute("aria-selected", on ? "true" : "false");
    tab.tabIndex = on ? 0 : -1;
    if (on && focus) tab.focus();
  }
  document.body.dataset.tab = which;
  $("measure").hidden = which !== "measure";
  if (which === "measure" && measure.design) drawMeasure(measure.design);
  else if (which === "measure" && measure.measured) drawMeasured(measure.measured);
}

function setUpTabs() {
  const tabs = [...document.querySelectorAll("#tabs [role=tab]")];
  for (const tab of tabs) {
    tab.addEventListener("click", () => showTab(tab.dataset.tab, false));
    tab.addEventListener("keydown", (e) => {
      const at = tabs.indexOf(tab);
      let to = -1;
      if (e.key === "ArrowRight") to = (at + 1) % tabs.length;
      if (e.key === "ArrowLeft") to = (at + tabs.length - 1) % tabs.length;
      if (e.key === "Home") to = 0;
      if (e.key === "End") to = tabs.length - 1;
      if (to < 0) return;
      e.preventDefault();
      showTab(tabs[to].dataset.tab, true);
    });
  }
}

// ---- devices and the measurement ----

function fillDevices(select, devices) {
  select.replaceChildren();
  const first = document.createElement("option");
  first.value = "";
  first.textContent = "The default";
  select.append(first);
  for (const d of devices) {
    const o = document.createElement("option");
    o.value = d.name;
    o.textContent = d.description;
    select.append(o);
  }
}

async function loadDevices() {
  const d = await call("GET", "/api/measure/devices");
  fillDevices($("measure-output"), d.sinks);
  fillDevices($("measure-input"), d.sources);
  $("measure-run").disabled = !d.canMeasure;
  $("measure-devices").hidden = !d.canMeasure;
  if (d.error) measureSay(d.error, d.canMeasure ? "error" : "");
}

function showProgress(p) {
  const bar = $("measure-progress");
  bar.hidden = !p.running;
  bar.value = p.fraction;
  $("measure-cancel").hidden = !p.running;
  $("measure-run").disabled = p.running;
  if (p.running) measureSay(`Measuring: ${p.stage}\u2026`, "");
}

async function pollMeasurement() {
  measure.pollTimer = 0;
  const p = await call("GET", "/api/measure/progress");
  showProgress(p);
  if (p.running) {
    measure.pollTimer = setTimeout(() => pollMeasurement().catch((e) => measureSay(e.message, "error")), 250);
    return;
  }
  if (p.error) measureSay(`The measurement failed: ${p.error}.`, "error");
  else if (p.measured) {
    measured(p.measured, "Measured.");
  }
}

async function startMeasurement() {
  const body = {
    output: $("measure-output").value, input: $("measure-input").value,
    seconds: Number($("measure-seconds").value), repeats: Number($("measure-repeats").value),
  };
  const p = await call("POST", "/api/measure/start", body);
  showProgress(p);
  pollMeasurement().catch((e) => measureSay(e.message, "error"));
}

function measured(m, what) {
  measure.measured = m;
  measure.design = null;
  $("measure-design").disabled = false;
  $("measure-use").disabled = true;
  $("measure-deviation").textContent = "";
  drawMeasured(m);
  measureSay(`${what} Choose a target and Design.`, "ok");
}

async function importMeasurement(file) {
  const m = await call("POST", "/api/measure/import", await file.arrayBuffer(), true);
  measured(m.measured, `Imported \u201c${file.name}\u201d.`);
}

async function importTarget(file) {
  await call("POST", "/api/measure/target", await file.arrayBuffer(), true);
  $("measure-target-name").textContent = file.name;
  measureSay(`The target is \u201c${file.name}\u201d.`, "ok");
}

function targetWord() {
  const kind = $("measure-target").value;
  if (kind === "tilt") return `tilt:${Number($("measure-tilt").value)}dB/oct`;
  return kind;
}

function dB(v) { return `${v.toFixed(1)} dB`; }

async function designTuning() {
  const d = await call("POST", "/api/measure/design", { target: targetWord(), rate: Number($("rate").value) });
  measure.design = d;
  drawMeasure(d);
  $("measure-deviation").textContent =
    `Off the target over 100 Hz to 10 kHz: before ${dB(d.before.rmsDb)} RMS (${dB(d.before.peakDb)} at worst), ` +
    `after ${dB(d.after.rmsDb)} RMS (${dB(d.after.peakDb)} at worst).`;
  $("measure-use").disabled = false;
  measureSay("Designed. \u201cPut on the controls\u201d shows it on the Tuning tab, to listen to and Apply.", "ok");
}

async function useDesign() {
  showTuning(measure.design.tuning);
  placeHandles();
  await preview();
  showTab("tuning", true);
  say("The tuning designed for the measured speakers is on screen: Listen compares it, Apply makes the effect use it.", "ok");
}

// ---- drawing ----

function curvePlot(series, hzLo, hzHi) {
  let lo = Infinity, hi = -Infinity;
  for (const s of series) for (const v of s.db) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  if (!Number.isFinite(lo)) { lo = -10; hi = 10; }
  const y = { min: Math.floor(lo / 5) * 5, max: Math.ceil((hi + 0.5) / 5) * 5, title: "Level (dB)" };
  y.ticks = linTicks(y.min, y.max, y.max - y.min > 40 ? 10 : 5);
  const x = { min: hzLo, max: hzHi, log: true, title: "Frequency (Hz)", label: hzLabel };
  x.ticks = logTicks(x.min, x.max);
  const svg = $("measure-plot");
  const { box, legendX } = layout(svg, 340, 250, 120);
  if (box.right - box.left < 400) x.ticks = x.ticks.filter((t) => String(t)[0] !== "5" || t === 500 || t === 5000);
  const map = frame(svg, box, x, y);
  series.forEach((s, i) => {
    const colour = PALETTE[i % PALETTE.length];
    const attrs = { stroke: colour, "stroke-width": 2, "data-curve": s.key };
    if (s.dashed) attrs["stroke-dasharray"] = "6 4";
    polyline(map.area, s.hz, s.db, map, attrs);
    const ly = box.top + 12 + 18 * i;
    el("line", { x1: legendX, x2: legendX + 24, y1: ly, y2: ly, stroke: colour, "stroke-width": 2, "stroke-dasharray": s.dashed ? "6 4" : "none" }, map.area);
    text(map.area, legendX + 30, ly + 4, s.label, { class: "legend" });
  });
}

function drawMeasured(m) {
  if (m.hz.length < 2) return;
  curvePlot([{ key: "measured", label: "measured", hz: m.hz, db: m.db }], m.hz[0], m.hz[m.hz.length - 1]);
}

// Measured, target and predicted, the measured and predicted moved by the
// level offset that lays them on the target, as cvx tune plots them.
function drawMeasure(d) {
  const mean = (a, b) => a.reduce((s, v, i) => s + v - b[i], 0) / a.length;
  const before = mean(d.measured, d.target), after = mean(d.predicted, d.target);
  curvePlot([
    { key: "measured", label: "measured", hz: d.hz, db: d.measured.map((v) => v - before) },
    { key: "target", label: "target", hz: d.hz, db: d.target, dashed: true },
    { key: "predicted", label: "predicted", hz: d.hz, db: d.predicted.map((v) => v - after) },
  ], d.hz[0], d.hz[d.hz.length - 1]);
}

function setUpMeasure() {
  const measureAct = (what, run) => async () => {
    try { await run(); } catch (e) { measureSay(`${what}: ${e.message}.`, "error"); }
  };
  setUpTabs();
  $("measure-run").addEventListener("click", measureAct("The measurement failed", startMeasurement));
  $("measure-cancel").addEventListener("click", measureAct("Cancel", async () => showProgress(await call("POST", "/api/measure/cancel", {}))));
  $("measure-import").addEventListener("click", () => $("measure-import-file").click());
  $("measure-import-file").addEventListener("change", (e) => {
    const file = e.target.files[0];
    e.target.value = "";
    if (file) measureAct("Import refused", () => importMeasurement(file))();
  });
  $("measure-target").addEventListener("change", () => {
    const kind = $("measure-target").value;
    $("measure-tilt-row").hidden = kind !== "tilt";
    $("measure-target-file-row").hidden = kind !== "file";
  });
  $("measure-target-choose").addEventListener("click", () => $("measure-target-file").click());
  $("measure-target-file").addEventListener("change", (e) => {
    const file = e.target.files[0];
    e.target.value = "";
    if (file) measureAct("Target refused", () => importTarget(file))();
  });
  $("measure-design").addEventListener("click", measureAct("The design failed", designTuning));
  $("measure-use").addEventListener("click", measureAct("Cannot use the design", useDesign));
  window.addEventListener("resize", () => { if (document.body.dataset.tab === "measure") showTab("measure", false); });
  if (token) loadDevices().catch((e) => measureSay("Cannot list the devices: " + e.message, "error"));
}
