// The page's live mode: while it is on, the tuning on screen is written
// where the effect runs as the controls move (the store's ClarivoxData,
// which the running effect follows, and a running Clarivox PipeWire sink's
// controls), at most LIVE_INTERVAL_MS apart and the latest tuning winning.
// Cancel puts back what was stored when live mode began; Apply keeps the
// tuning. Leaving the page with live mode on cancels it. Uses app.js's
// call, currentTuning, basedOn, fromStore, showState, showTuning, preview,
// refreshState, tuningChanges, say and act.
"use strict";

const LIVE_INTERVAL_MS = 100;

window.cvxLive = (() => {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  const owner = "page-" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  let on = false;
  let inFlight = false;   // an update is on its way
  let pending = false;    // the controls moved since it left
  let lastSent = 0;
  let timer = 0;

  const box = document.createElement("div");
  box.className = "live";
  box.innerHTML =
    '<button type="button" id="live-toggle" aria-pressed="false" ' +
    'title="Hear the tuning on screen as you move the controls, before you apply it">Live: off</button>' +
    '<button type="button" id="live-cancel" hidden ' +
    'title="Put back the tuning that was stored when live mode began">Cancel live</button>' +
    '<button type="button" id="live-take-over" hidden>Take live mode over</button>' +
    '<span id="live-message" class="message" role="status"></span>';
  document.querySelector(".actions").prepend(box);
  const $l = (id) => document.getElementById(id);

  function tell(text, kind) {
    $l("live-message").textContent = text;
    $l("live-message").className = "message " + (kind || "");
  }

  function show(state) {
    on = state;
    $l("live-toggle").setAttribute("aria-pressed", on ? "true" : "false");
    $l("live-toggle").textContent = on ? "Live: on" : "Live: off";
    $l("live-cancel").hidden = !on;
    document.body.dataset.live = on ? "1" : "0";
    if (!on) {
      clearTimeout(timer);
      timer = 0;
      pending = false;
    }
  }

  function stopped(e) {
    show(false);
    tell("Live mode is off: " + e.message, "error");
  }

  async function send() {
    timer = 0;
    if (!on) return;
    if (inFlight) { pending = true; return; }
    inFlight = true;
    pending = false;
    lastSent = Date.now();
    try {
      const reply = await call("POST", "/api/live/update", { owner, tuning: currentTuning() });
      tell("Live: " + (reply.sink || "the stored tuning follows the controls"), "ok");
    } catch (e) {
      // A tuning the checks refuse is not heard; live mode stays on.
      if (e.status === 409) stopped(e);
      else tell("Live: not heard, " + e.message, "warn");
    } finally {
      inFlight = false;
      document.body.dataset.liveSent = String(lastSent);
      if (pending && on) schedule();
    }
  }

  function schedule() {
    if (!on || timer) return;
    timer = setTimeout(send, Math.max(0, LIVE_INTERVAL_MS - (Date.now() - lastSent)));
  }

  async function begin(takeOver) {
    try {
      const state = await call("POST", "/api/live/begin", { owner, takeOver });
      $l("live-take-over").hidden = true;
      showState(state);
      show(true);
      tell("Live mode is on: the effect plays the tuning on screen. Apply keeps it, Cancel puts the stored one back." +
           (state.live?.sink ? " (" + state.live.sink + ")" : ""), "ok");
      schedule();
    } catch (e) {
      if (e.status === 409 && e.json?.heldByAnother) {
        tell(e.message, "warn");
        $l("live-take-over").hidden = false;
        $l("live-take-over").focus();
        return;
      }
      throw e;
    }
  }

  async function cancel() {
    if (!on) return;
    show(false);
    try {
      const state = await call("POST", "/api/live/cancel", { owner });
      showState(state);
      tell(state.warning ? "Live mode is off, but " + state.warning : "Live mode is off: the stored tuning is back.",
           state.warning ? "warn" : "ok");
    } catch (e) {
      tell("Live mode is off: " + e.message, "warn");
    }
  }

  // Apply in live mode: the tuning on screen is stored and kept by the sink.
  async function apply(force) {
    const body = { owner, tuning: currentTuning() };
    if (!force) body.basedOn = basedOn?.version;
    try {
      const state = await call("POST", "/api/live/apply", body);
      show(false);
      fromStore(state);
      showState(state);
      say("Applied: ClarivoxData in the store now holds this tuning" +
          (state.sink ? "; " + state.sink + "." : "."), "ok");
      tell("", "");
    } catch (e) {
      if (e.status !== 409 || !e.json?.state) {
        if (e.status === 409) stopped(e);
        throw e;
      }
      const now = e.json.state;
      $("conflict-text").textContent = "Apply not done: the stored tuning changed since this page read it " +
          `(another page or cvx wrote it): ${tuningChanges(basedOn?.tuning, now.tuning).join(", ")}.`;
      $("conflict").hidden = false;
      $("conflict-reload").onclick = () => act("Reload", async () => {
        await cancel();
        await refreshState(true);
        say("Reloaded: the controls show the stored tuning.", "ok");
      });
      $("conflict-overwrite").onclick = () => {
        $("conflict").hidden = true;
        act("Apply", () => apply(true));
      };
      $("conflict-reload").focus();
    }
  }

  $l("live-toggle").addEventListener("click", () => act("Live mode", () => (on ? cancel() : begin(false))));
  $l("live-cancel").addEventListener("click", () => act("Cancel", async () => {
    await cancel();
    await refreshState(true);
  }));
  $l("live-take-over").addEventListener("click", () => act("Live mode", () => begin(true)));
  // Leaving with live mode on puts the stored tuning back (best effort:
  // the server also does when it stops).
  window.addEventListener("pagehide", () => {
    if (!on) return;
    fetch("/api/live/cancel", {
      method: "POST", keepalive: true, body: JSON.stringify({ owner }),
      headers: { "X-Cvx-Token": token, "Content-Type": "application/json" },
    }).catch(() => {});
  });
  show(false);

  return {
    get on() { return on; },
    changed: schedule,
    apply: () => apply(false),
    cancel,
  };
})();
