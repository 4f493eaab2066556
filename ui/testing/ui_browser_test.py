#!/usr/bin/env python3
"""The tuning page of `cvx ui` in a real browser.

Starts the built cvx on a private store, opens its page in headless Chromium
(Debian's chromium and chromedriver, driven by python3-selenium) and works
it as a user would: the level control toggled and the store changed; a
section's boost moved (slider and field) and the plotted peak moved by what the Audio EQ
Cookbook's peaking filter gives; Apply, then `cvx settings show` and
`cvx blob show` report the new tuning; a bad tuning and an out-of-range
value refused on the page with the store unchanged; Revert; Export, Reset
and Import of the exported file; the endpoint panel of a store that holds
render endpoints: Attach writing what `cvx endpoint attach` writes on a copy
of the store, Detach giving the endpoint back as it was; and Ctrl-C stopping
the server. Every control is reached with the keyboard alone; axe-core
(from the npm registry, installed into --npm-dir) finds nothing serious or
critical at 1280 and 390 px wide; at 390 px the response stays on screen, its
labels readable, while the last control is tuned. Leaves screenshots at both
widths in --artifacts.

usage: ui_browser_test.py --cvx PATH/TO/cvx --artifacts DIR [--npm-dir DIR]
"""

import argparse
import json
import math
import os
import re
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
import wave

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import endpoint_reg  # noqa: E402  (beside this file)

TIMEOUT = 30.0  # seconds for anything the page or the server should do


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, condition, timeout=TIMEOUT):
    """Polls `condition` until it returns a true value; fails naming `what`."""
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except Exception as e:  # the page may be between two drawings
            last = e
        time.sleep(0.05)
    raise Failure(f"timed out waiting for {what}" + (f" (last error: {last})" if last else ""))


def cookbook_db(f, f0, gain_db, q, rate):
    """|H| in dB of the Audio EQ Cookbook's peaking EQ, written out here."""
    a = 10.0 ** (gain_db / 40.0)
    w0 = 2.0 * math.pi * f0 / rate
    alpha = math.sin(w0) / (2.0 * q)
    b = (1.0 + alpha * a, -2.0 * math.cos(w0), 1.0 - alpha * a)
    d = (1.0 + alpha / a, -2.0 * math.cos(w0), 1.0 - alpha / a)
    z1 = complex(math.cos(2.0 * math.pi * f / rate), -math.sin(2.0 * math.pi * f / rate))
    num = b[0] + b[1] * z1 + b[2] * z1 * z1
    den = d[0] + d[1] * z1 + d[2] * z1 * z1
    return 20.0 * math.log10(abs(num / den))


def step_share(step):
    """The share of the full boost a boost step carries (column 400 - step)."""
    return min(1.0, step / 380.0)


def write_wav(path, samples, rate=44100):
    """16-bit stereo PCM: interleaved samples."""
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(int(v).to_bytes(2, "little", signed=True) for v in samples))


def wav_bytes(path):
    """The sample bytes of a 16-bit stereo WAV file."""
    with wave.open(path, "rb") as w:
        check(w.getsampwidth() == 2 and w.getnchannels() == 2, f"{path} is not 16-bit stereo")
        return w.readframes(w.getnframes())


# What the page holds in its Web Audio buffers, as 16-bit little-endian
# bytes in base64.
PLAYED_SCRIPT = """
const r = listen.rendered;
return [r.effect, r.bypass].map((b) => {
  const out = new Int16Array(2 * b.length);
  for (let c = 0; c < 2; c++) {
    const d = b.getChannelData(c);
    for (let i = 0; i < b.length; i++) out[2 * i + c] = Math.round(d[i] * 32768);
  }
  const bytes = new Uint8Array(out.buffer);
  let text = "";
  for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 32768));
  return btoa(text);
});"""


def axe_source(npm_dir):
    """axe-core's script, installed with npm into NPM_DIR when it is not
    there yet; None (the check skipped, said why) only when the registry
    cannot be reached."""
    script = os.path.join(npm_dir, "node_modules", "axe-core", "axe.min.js")
    if not os.path.exists(script):
        npm = shutil.which("npm")
        check(npm, "no npm on PATH to install axe-core (Debian: npm; scripts/deps.sh browser installs it)")
        os.makedirs(npm_dir, exist_ok=True)
        r = subprocess.run([npm, "install", "--prefix", npm_dir, "--no-save", "--no-audit", "--no-fund",
                            "--loglevel=error", "axe-core@4"], capture_output=True, text=True, timeout=300)
        if r.returncode != 0:
            ping = subprocess.run([npm, "ping"], capture_output=True, text=True, timeout=60)
            if ping.returncode != 0:
                print("SKIPPED the axe-core check: the npm registry cannot be reached: " +
                      (ping.stderr.strip().splitlines() or ["npm ping failed"])[-1])
                return None
            raise Failure(f"npm install axe-core failed: {r.stderr.strip()}")
    with open(script, encoding="utf-8") as f:
        return f.read()


def axe_clean(driver, source, where):
    """Fails naming every serious or critical finding of axe-core."""
    if source is None:
        return
    driver.execute_script(source)
    found = driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "axe.run(document, {resultTypes: ['violations']})"
        ".then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,"
        " nodes: v.nodes.map(n => n.target.join(' ')).slice(0, 5)}))), e => done([{id: 'axe', impact: 'critical',"
        " help: String(e), nodes: []}]));")
    bad = [v for v in found if v["impact"] in ("serious", "critical")]
    check(not bad, f"axe-core at {where}: " + "; ".join(
        f"{v['impact']} {v['id']} ({v['help']}): {', '.join(v['nodes'])}" for v in bad))
    print(f"axe-core at {where}: nothing serious or critical"
          + (f" ({len(found)} lesser: {', '.join(v['id'] for v in found)})" if found else ""))


# The controls a user must reach with Tab, by id.
KEYBOARD_CONTROLS = (
    ["switch-enabled", "switch-auto-volume", "switch-log", "tab-tuning", "default-gains", "rate", "steps",
     "apply", "revert", "reset", "import", "export", "undo", "redo", "bypass-s0", "bypass-s1",
     "handle-s0", "handle-s1", "listen-clip", "listen-file", "listen-play", "listen-effect", "listen-match",
     "preset-list", "preset-load", "preset-delete", "preset-export-reg", "preset-export-blob", "preset-name",
     "preset-save", "preset-rename"] +
    [f"ctl-{k}{part}" for k in ("s0-hz", "s0-boostDb", "s0-q", "s1-hz", "s1-boostDb", "s1-q", "inputGainDb",
                                "outputGainDb", "ceilingDb", "slopeSelect") for part in ("", "-range")])


class Page:
    def __init__(self, driver):
        self.d = driver

    def idle(self):
        wait_for("the page to finish drawing", lambda: self.d.execute_script(
            "return document.body.dataset.idle === '1' && document.body.dataset.preview !== undefined"))

    def text(self, element_id):
        return self.d.find_element(By.ID, element_id).text

    def type_into(self, element_id, value):
        field = self.d.find_element(By.ID, element_id)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(str(value))
        self.idle()

    def value(self, element_id):
        return self.d.find_element(By.ID, element_id).get_attribute("value")

    def curve(self, step, part):
        """The plotted points of one curve, as (Hz, dB) read off the SVG."""
        area = self.d.find_element(By.CSS_SELECTOR, "#response-plot .plot-area")
        attr = lambda name: float(area.get_attribute("data-" + name))
        left, right, top, bottom = attr("left"), attr("right"), attr("top"), attr("bottom")
        xmin, xmax, ymin, ymax = attr("xmin"), attr("xmax"), attr("ymin"), attr("ymax")
        line = self.d.find_element(
            By.CSS_SELECTOR, f'#response-plot polyline[data-step="{step}"][data-part="{part}"]')
        points = []
        for pair in line.get_attribute("points").split():
            px, py = (float(v) for v in pair.split(","))
            hz = 10 ** (math.log10(xmin) + (px - left) / (right - left) * (math.log10(xmax) - math.log10(xmin)))
            db = ymax - (py - top) / (bottom - top) * (ymax - ymin)
            points.append((hz, db))
        return points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cvx", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--npm-dir", help="where npm installs axe-core (the build tree)")
    args = parser.parse_args()

    chromium = os.environ.get("VELCVX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = os.environ.get("VELCVX_CHROMEDRIVER") or shutil.which("chromedriver")
    check(chromium, "no chromium on PATH (Debian: chromium; scripts/deps.sh installs it)")
    check(driver_path, "no chromedriver on PATH (Debian: chromium-driver; scripts/deps.sh installs it)")
    os.makedirs(args.artifacts, exist_ok=True)
    for old in ("cvx-ui.png", "cvx-ui-390.png", "cvx-ui-endpoints.png", "cvx-ui-failure.png"):
        try:
            os.remove(os.path.join(args.artifacts, old))
        except FileNotFoundError:
            pass  # none left, or another run of this test removed it first

    work = tempfile.mkdtemp(prefix="cvx-ui-browser-")
    store = os.path.join(work, "store")
    os.mkdir(store)
    server = None
    driver = None

    def cvx(*argv, ok=(0,)):
        r = subprocess.run([args.cvx, *argv], capture_output=True, text=True, timeout=TIMEOUT)
        check(r.returncode in ok, f"cvx {' '.join(argv)} exited {r.returncode}: {r.stderr}")
        return r.stdout

    def exported_key(store_dir, key):
        """KEY and its subtree in STORE_DIR, as `cvx reg export` writes them."""
        out = os.path.join(work, "export.reg")
        if os.path.exists(out):
            os.remove(out)
        r = subprocess.run([args.cvx, "reg", "--store", store_dir, "export", key, out, "--utf8"],
                           capture_output=True, text=True, timeout=TIMEOUT)
        if r.returncode != 0:
            return None  # no such key
        with open(out, "rb") as f:
            return f.read()

    try:
        cvx("settings", "--store", store, "reset")
        # Two render endpoints, so that the page has its endpoint panel.
        endpoints_file = os.path.join(work, "endpoints.reg")
        endpoint_reg.write_reg(endpoints_file)
        cvx("reg", "--store", store, "import", endpoints_file)
        server = subprocess.Popen([args.cvx, "ui", "--store", store, "--no-browser"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sel = selectors.DefaultSelector()
        sel.register(server.stdout, selectors.EVENT_READ)
        check(sel.select(timeout=TIMEOUT), "cvx ui printed no address")
        first = server.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:\d+/)#token=([0-9a-f]{32})", first)
        check(m, f"no address with a token in: {first!r}")
        url = m.group(0)
        base = m.group(1)

        # A second cvx ui on the same port is refused, and says why.
        port = re.search(r":(\d+)/", base).group(1)
        second = subprocess.run([args.cvx, "ui", "--store", store, "--no-browser", "--port", port],
                                capture_output=True, text=True, timeout=TIMEOUT)
        check(second.returncode == 1 and f"127.0.0.1:{port} is in use by another program" in second.stderr,
              f"a second cvx ui on port {port} exited {second.returncode}: {second.stderr}")

        options = Options()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--autoplay-policy=no-user-gesture-required",
                     "--window-size=1280,1240", f"--user-data-dir={os.path.join(work, 'profile')}"):
            options.add_argument(flag)
        # Chromium will not start as root with its sandbox (CI runs as root);
        # a user keeps it.
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(driver_path), options=options)
        driver.set_page_load_timeout(TIMEOUT)
        driver.set_script_timeout(TIMEOUT)
        page = Page(driver)

        # Without the token the page reads nothing and says why.
        driver.get(base)
        wait_for("the no-token message", lambda: "no token" in page.text("message"))

        driver.get(url)
        wait_for("the effect to be reported running", lambda: "the effect runs" in page.text("status"))
        page.idle()
        check(page.value("ctl-s1-boostDb") == "19", "the controls do not show the built-in tuning")

        # The keyboard alone reaches every control, in one pass of Tab.
        driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
        reached = []
        keys = ActionChains(driver)
        for _ in range(len(KEYBOARD_CONTROLS) + 20):
            keys.send_keys(Keys.TAB).perform()
            reached.append(driver.execute_script("return document.activeElement.id"))
        # Off at the start: the two level fields while the built-in levels
        # are kept, undo and redo with no edit yet, and deleting or renaming
        # the built-in preset.
        disabled = [c for c in KEYBOARD_CONTROLS if not driver.find_element(By.ID, c).is_enabled()]
        check(sorted(disabled) == sorted(["ctl-inputGainDb", "ctl-inputGainDb-range", "ctl-outputGainDb",
                                          "ctl-outputGainDb-range", "undo", "redo", "preset-delete",
                                          "preset-rename"]), "disabled at the start: " + ", ".join(disabled))
        missed = [c for c in KEYBOARD_CONTROLS if c not in reached and c not in disabled]
        check(not missed, "Tab never reaches " + ", ".join(missed))
        # A slider moves with its arrow keys; its value is said in the control's unit.
        boost = driver.find_element(By.ID, "ctl-s0-boostDb-range")
        driver.execute_script("arguments[0].focus()", boost)
        boost.send_keys(Keys.ARROW_LEFT)
        page.idle()
        check(page.value("ctl-s0-boostDb") == "11.99", "Left on the boost slider gives " + page.value("ctl-s0-boostDb"))
        check(boost.get_attribute("aria-valuetext") == "11.99 dB", "the slider says " + str(boost.get_attribute("aria-valuetext")))
        page.type_into("ctl-s0-boostDb", "12")
        # Each control says what it does, with its unit and range.
        check(page.text("ctl-s0-q-help").startswith("0.1 to 10:") and "narrower" in page.text("ctl-s0-q-help"),
              "the Q's help: " + page.text("ctl-s0-q-help"))
        check(page.text("ctl-s1-hz-help").startswith("20 to 20000 Hz:"), "the centre's help: " + page.text("ctl-s1-hz-help"))
        check(page.text("ctl-ceilingDb-help").startswith("0 to 20 dB, whole numbers:"),
              "the boost limit's help: " + page.text("ctl-ceilingDb-help"))
        npm_dir = args.npm_dir or os.path.join(work, "npm")
        axe = axe_source(npm_dir)
        axe_clean(driver, axe, "1280 px")

        # Editing on the plot. Section 1's point dragged right and down: the
        # fields follow the drop point, the point sits where they say, and the
        # plotted peak is where the cookbook filter puts it for them. Keys
        # change Q and boost; each is one edit, and undoing all three gives
        # back the exact blob; redo gives the edited one again.
        def mapping():
            area = driver.find_element(By.CSS_SELECTOR, "#response-plot .plot-area")
            a = {k: float(area.get_attribute("data-" + k)) for k in ("left", "right", "top", "bottom", "xmin", "xmax",
                                                                     "ymin", "ymax")}
            to_hz = lambda x: 10 ** (math.log10(a["xmin"]) + (x - a["left"]) / (a["right"] - a["left"]) *
                                     (math.log10(a["xmax"]) - math.log10(a["xmin"])))
            to_db = lambda y: a["ymax"] - (y - a["top"]) / (a["bottom"] - a["top"]) * (a["ymax"] - a["ymin"])
            return to_hz, to_db

        def page_blob():
            return driver.find_element(By.ID, "check").get_attribute("data-blob")

        def unsaved_shown():
            return driver.find_element(By.ID, "unsaved").is_displayed()

        handle = driver.find_element(By.ID, "handle-s0")
        driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", handle)
        original = page_blob()
        check(original and not unsaved_shown(), "the page starts with unsaved changes")
        to_hz, to_db = mapping()
        cx, cy = float(handle.get_attribute("cx")), float(handle.get_attribute("cy"))
        check(abs(to_hz(cx) - 544) < 5 and abs(to_db(cy) - 12) < 0.2, f"section 1's point is not at 544 Hz, 12 dB: {cx}, {cy}")
        scale = driver.execute_script("const s = document.getElementById('response-plot');"
                                      "return s.viewBox.baseVal.width / s.getBoundingClientRect().width")
        dx, dy = 80, 60  # screen pixels
        target_hz, target_db = to_hz(cx + dx * scale), to_db(cy + dy * scale)
        ActionChains(driver).move_to_element(handle).click_and_hold().move_by_offset(dx // 2, dy // 2) \
            .move_by_offset(dx - dx // 2, dy - dy // 2).release().perform()
        page.idle()
        hz, db = float(page.value("ctl-s0-hz")), float(page.value("ctl-s0-boostDb"))
        check(abs(hz / target_hz - 1) < 0.01 and abs(db - target_db) < 0.15,
              f"the drop at {target_hz:.1f} Hz, {target_db:.2f} dB set {hz} Hz, {db} dB")
        to_hz, to_db = mapping()
        cx, cy = float(handle.get_attribute("cx")), float(handle.get_attribute("cy"))
        check(abs(to_hz(cx) / hz - 1) < 0.002 and abs(to_db(cy) - db) < 0.02,
              f"the point is drawn at {to_hz(cx):.1f} Hz, {to_db(cy):.2f} dB, not at its fields' {hz} Hz, {db} dB")
        pts = page.curve(400, "section0")
        peak_hz, peak_db = max(pts, key=lambda p: p[1])
        expected = max(cookbook_db(f, hz, db, 1.0, 44100.0) for f, _ in pts)
        check(abs(peak_db - expected) < 0.01 and abs(peak_hz / hz - 1) < 0.01,
              f"after the drag the plotted peak is {peak_db:.3f} dB at {peak_hz:.0f} Hz; the cookbook filter puts "
              f"{expected:.3f} dB at {hz} Hz")
        check(unsaved_shown(), "no unsaved marker after a drag")
        check(driver.execute_script("const e = new Event('beforeunload', {cancelable: true});"
                                    "window.dispatchEvent(e); return e.defaultPrevented"),
              "leaving the page with unsaved edits gives no warning")
        handle.send_keys("+")
        page.idle()
        check(page.value("ctl-s0-q") == "1.1", "+ on the point gives Q " + page.value("ctl-s0-q"))
        handle.send_keys(Keys.ARROW_UP)
        page.idle()
        check(abs(float(page.value("ctl-s0-boostDb")) - (db + 0.5)) < 1e-9, "Up on the point gives " + page.value("ctl-s0-boostDb"))
        edited = page_blob()
        check(edited != original, "the edits did not change the blob")
        for _ in range(3):
            ActionChains(driver).key_down(Keys.CONTROL).send_keys("z").key_up(Keys.CONTROL).perform()
            page.idle()
        check(page_blob() == original, "three undos do not give back the blob the page opened with")
        check((page.value("ctl-s0-hz"), page.value("ctl-s0-boostDb"), page.value("ctl-s0-q")) == ("544", "12", "1"),
              "after the undos section 1 is not 544 Hz, 12 dB, Q 1")
        check(not unsaved_shown(), "the unsaved marker stays with the stored tuning on screen")
        # Undo goes back to the page's start (through the slider and typing
        # above) and stops there; redo comes back to the last edit and stops.
        undo, redo = driver.find_element(By.ID, "undo"), driver.find_element(By.ID, "redo")
        for _ in range(50):
            if not undo.is_enabled():
                break
            undo.click()
            page.idle()
        check(not undo.is_enabled() and page_blob() == original, "Undo does not stop at the page's start")
        for _ in range(50):
            if not redo.is_enabled():
                break
            redo.click()
            page.idle()
        check(not redo.is_enabled() and page_blob() == edited, "redo does not give the edited blob back")
        for _ in range(3):
            driver.find_element(By.ID, "undo").click()
            page.idle()
        check(page_blob() == original, "undo after redo does not give back the blob")

        # A section bypassed: its curve is flat, the point gone, its values kept.
        driver.find_element(By.ID, "bypass-s1").click()
        page.idle()
        check(max(abs(v) for _, v in page.curve(400, "section1")) < 0.01, "a bypassed section still boosts")
        check("section 2 peaks at 0.00 dB" in page.text("check"), "the check line: " + page.text("check"))
        check(not driver.find_element(By.ID, "handle-s1").is_displayed(), "a bypassed section keeps its point")
        check(page.value("ctl-s1-boostDb") == "19" and unsaved_shown(), "bypass lost the section's boost")
        driver.find_element(By.ID, "bypass-s1").click()
        page.idle()
        check(page_blob() == original and not unsaved_shown(), "turning bypass off does not give the tuning back")

        # The readout: the frequency and the gain under the pointer.
        ActionChains(driver).move_to_element(handle).perform()
        readout = page.text("readout")
        shown_hz = re.match(r"(\d+) Hz: pointer at \+(\d+\.\d) dB; the tuning gives \+(\d+\.\d) dB at full boost", readout)
        check(shown_hz and abs(int(shown_hz.group(1)) - 544) <= 6 and abs(float(shown_hz.group(2)) - 12) <= 0.3,
              "the readout over section 1's point: " + readout)

        # The level control: one click writes the store.
        switch = driver.find_element(By.ID, "switch-auto-volume")
        check(switch.get_attribute("aria-checked") == "false", "the level control should start off")
        switch.click()
        wait_for("the switch to turn on", lambda: switch.get_attribute("aria-checked") == "true")
        wait_for("the status to name the level control",
                 lambda: "automatic level control" in page.text("status"))
        shown = cvx("settings", "--store", store, "show")
        check(re.search(r"AutoVolumeAdjustmentEnabled\s+REG_DWORD 1\s+automatic level control on", shown),
              "cvx settings show does not report the level control on:\n" + shown)

        # Section 1's boost: 19 dB -> 10 dB. The plotted peaks, at full boost
        # (step 400) and at step 200, against the cookbook filter evaluated
        # at the plotted frequencies.
        def peaks(boost_db):
            out = {}
            for step in (200, 400):
                pts = page.curve(step, "section1")
                plotted = max(db for _, db in pts)
                expected = max(cookbook_db(hz, 2525.0, boost_db * step_share(step), 1.0, 44100.0) for hz, _ in pts)
                check(abs(plotted - expected) < 0.01,
                      f"step {step}: plotted peak {plotted:.4f} dB, the cookbook filter gives {expected:.4f} dB")
                out[step] = plotted
            return out

        def moved_by(before, after, delta_db):
            for step in (200, 400):
                moved = after[step] - before[step]
                # The plotted frequencies miss the centre by up to 0.7 %, which
                # costs a higher peak a little more (0.02 dB at 30 dB, Q 1);
                # the peaks themselves were held to the cookbook within 0.01 dB.
                check(abs(moved - delta_db * step_share(step)) < 0.05,
                      f"step {step}: the peak moved {moved:.4f} dB, not {delta_db * step_share(step):.4f} dB")

        # The slider to its end (24 dB: the end of cvx's table of limits,
        # which the page takes from the state), then 10 dB typed into the field.
        at19 = peaks(19.0)
        slider = driver.find_element(By.ID, "ctl-s1-boostDb-range")
        slider.click()
        slider.send_keys(Keys.END)
        page.idle()
        check(page.value("ctl-s1-boostDb") == "24", "the slider's end is not 24 dB: " + page.value("ctl-s1-boostDb"))
        ceiling = driver.find_element(By.ID, "ctl-ceilingDb")
        check(ceiling.get_attribute("min") == "0" and ceiling.get_attribute("max") == "20",
              "the ceiling's range is not cvx's 0..20 dB: " + str(ceiling.get_attribute("max")))
        check("falls back" in (ceiling.get_attribute("title") or ""),
              "the ceiling's field does not give the reason for its range")
        at24 = peaks(24.0)
        moved_by(at19, at24, 5.0)
        page.type_into("ctl-s1-boostDb", "10")
        moved_by(at24, peaks(10.0), -14.0)
        check("section 2 peaks at 10.00 dB" in page.text("check"), "the check line does not give the new peak")

        # The rest of the tuning, then Apply.
        driver.find_element(By.ID, "default-gains").click()
        page.type_into("ctl-inputGainDb", "-3")
        page.type_into("ctl-outputGainDb", "1.5")
        page.type_into("ctl-ceilingDb", "12")
        page.type_into("ctl-slopeSelect", "300")
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to finish", lambda: "Applied" in page.text("message"))
        shown = cvx("settings", "--store", store, "show")
        check("input gain -3 dB (word -30), output gain 1.5 dB (word 15)" in shown and
              "boost ceiling 12 dB, slopeSelect 300" in shown and "the effect runs" in shown,
              "cvx settings show does not report the applied tuning:\n" + shown)
        blob = cvx("blob", "show", "--store", store, "--from-store")
        check("section 1: full boost (column 0) +10.00 dB at 2525 Hz" in blob,
              "cvx blob show does not report section 1 at 10 dB:\n" + blob)
        applied = shown

        # A tuning in range whose coefficients the product cannot hold: the
        # page names the first offender, and Apply is refused.
        page.type_into("ctl-s0-hz", "11025")
        page.type_into("ctl-s0-boostDb", "24")
        page.type_into("ctl-s0-q", "0.1")
        wait_for("the check to fail", lambda: "Checks FAILED" in page.text("check"))
        check("magnitude 8.0 or more" in page.text("check"), "the first offender is not named: " + page.text("check"))
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to be refused", lambda: "Apply refused" in page.text("message"))
        check("fails its checks" in page.text("message"), "unclear refusal: " + page.text("message"))
        check(cvx("settings", "--store", store, "show") == applied, "a refused tuning changed the store")

        # An out-of-range value: refused by cvx, in its words, on the page.
        page.type_into("ctl-s0-q", "0")
        wait_for("the range refusal", lambda: "Section 1 Q: 0 is below 0.1" in page.text("check"))
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to be refused", lambda: "Section 1 Q: 0 is below" in page.text("message"))
        check(cvx("settings", "--store", store, "show") == applied, "an out-of-range tuning changed the store")

        # Revert: the controls show what the store holds again.
        driver.find_element(By.ID, "revert").click()
        wait_for("Revert", lambda: "Reverted" in page.text("message"))
        page.idle()
        for field, value in (("ctl-s0-hz", "544"), ("ctl-s0-q", "1"), ("ctl-s1-boostDb", "10"),
                             ("ctl-ceilingDb", "12"), ("ctl-inputGainDb", "-3")):
            check(page.value(field) == value, f"after Revert {field} is {page.value(field)}, not {value}")
        check("Checks passed" in page.text("check"), "the reverted tuning should pass its checks")

        driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0)")
        shot = os.path.join(args.artifacts, "cvx-ui.png")
        check(driver.save_screenshot(shot), "no screenshot")
        print(f"screenshot: {shot}")

        # Listening: the tuning on screen, not applied, played through the
        # engine; what the page's Web Audio buffers hold is what `cvx process`
        # makes of the same clip with that tuning in a store, bit for bit,
        # for a built-in clip and for a file of the user's; the bypass is the
        # clip itself. The store is not touched by listening.
        import base64
        page.type_into("ctl-s0-boostDb", "8")
        before_listening = cvx("settings", "--store", store, "show")
        own = os.path.join(work, "own clip.wav")
        write_wav(own, [round(9000 * math.sin(2 * math.pi * (200 + 300 * i / 44100) * i / 44100) * (1 if c == 0 else 0.5))
                        for i in range(3 * 44100) for c in (0, 1)])
        clips = driver.find_element(By.ID, "listen-clip")
        check([o.get_attribute("value") for o in clips.find_elements(By.TAG_NAME, "option")] ==
              ["speech", "music", "pink", "sweep", "file"], "the clips offered: " + clips.text)
        played = {}
        for clip in ("music", "file"):
            if clip == "file":
                upload = driver.find_element(By.ID, "listen-file-input")
                driver.execute_script("arguments[0].hidden = false", upload)  # a user reaches it through its button
                upload.send_keys(own)
                wait_for("the own clip to be taken", lambda: driver.execute_script(
                    "const o = document.querySelector('#listen-clip option[value=file]');"
                    "return !o.disabled && o.selected && o.textContent.includes('own clip.wav (3.0 s)')"))
                driver.execute_script("arguments[0].hidden = true", upload)
            else:
                driver.execute_script("arguments[0].value = 'music'; arguments[0].dispatchEvent(new Event('change'))", clips)
            if driver.find_element(By.ID, "listen-play").get_attribute("aria-pressed") != "true":
                driver.find_element(By.ID, "listen-play").click()
            wait_for(f"the {clip} clip to play", lambda: driver.execute_script(
                "return document.body.dataset.listenReady === '1' && listen.rendered.clip === arguments[0]", clip))
            effect, bypass = (base64.b64decode(b) for b in driver.execute_script(PLAYED_SCRIPT))
            check(len(effect) == len(bypass) and effect != bypass, f"the {clip} clip's effect is not a render of it")
            played[clip] = (effect, bypass)
            check(driver.find_element(By.ID, "listen-play").get_attribute("aria-pressed") == "true",
                  "Play does not show it plays")
        check(played["file"][1] == wav_bytes(own), "the bypass of the own clip is not the file's samples")
        check(cvx("settings", "--store", store, "show") == before_listening, "listening changed the store")

        # A and B: one at a time, at once, both playing from one start.
        def gains():
            return driver.execute_script("return [listen.gains.effect.gain.value, listen.gains.bypass.gain.value, "
                                         "listen.sources.length, listen.rendered.loudness]")
        wait_for("the effect alone to be heard", lambda: gains()[:3] == [1, 0, 2])
        driver.find_element(By.ID, "listen-bypass").click()
        wait_for("the bypass alone to be heard", lambda: gains()[:3] == [0, 1, 2])
        driver.find_element(By.ID, "listen-match").click()
        loudness = gains()[3]
        check(loudness and abs(loudness["matchDb"] - (loudness["effectLufs"] - loudness["bypassLufs"])) < 2e-4,
              f"the loudness match is not the difference of the two: {loudness}")
        wait_for("the bypass at the effect's loudness",
                 lambda: abs(gains()[1] - 10 ** (loudness["matchDb"] / 20)) < 1e-4)
        # A change on screen while playing is heard at the same place: the
        # play position has moved on by just the audio clock's time since,
        # however long the new render took (on a loaded machine, seconds).
        position = ("return [(listen.context.currentTime - listen.startedAt) % listen.rendered.effect.duration, "
                    "listen.context.currentTime, listen.rendered.effect.duration]")
        at, clock_at, _ = driver.execute_script(position)
        page.type_into("ctl-s0-q", "2")
        wait_for("the new tuning to play", lambda: driver.execute_script(
            "return document.body.dataset.listenReady === '1' && listen.rendered.key.includes('\"q\":2')"))
        now, clock_now, duration = driver.execute_script(position)
        expected = (at + clock_now - clock_at) % duration
        off = abs(now - expected) % duration
        check(min(off, duration - off) < 0.25,
              f"the new tuning plays at {now:.2f} s, not at {expected:.2f} s where the old one had got to "
              f"(at {at:.2f} s {clock_now - clock_at:.2f} s before)")
        driver.find_element(By.ID, "listen-play").click()
        page.type_into("ctl-s0-q", "1")

        # The same tuning in a store, and `cvx process` on both clips.
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to finish", lambda: "Applied" in page.text("message"))
        with_tuning = os.path.join(work, "store-listen")
        shutil.copytree(store, with_tuning)
        for clip, (effect, bypass) in played.items():
            source = os.path.join(work, f"{clip}-in.wav")
            made = os.path.join(work, f"{clip}-out.wav")
            write_wav(source, [int.from_bytes(bypass[i:i + 2], "little", signed=True) for i in range(0, len(bypass), 2)])
            cvx("process", "--settings", with_tuning, "--register", "--bits", "16", source, made)
            check(wav_bytes(made) == effect, f"the page plays the {clip} clip otherwise than cvx process makes it")
        page.type_into("ctl-s0-boostDb", "12")
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to finish", lambda: "Applied" in page.text("message"))
        page.idle()
        check(cvx("settings", "--store", store, "show") == applied, "the store is not back to the applied tuning")

        # Presets beside the store: the tuning on screen saved under a name
        # (the effect's settings untouched), the built-in one read-only,
        # loading, exporting (the blob exactly the tuning's, the .reg setting
        # it), renaming, replacing and deleting.
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads, exist_ok=True)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        from selenium.webdriver.support.ui import Select
        presets = Select(driver.find_element(By.ID, "preset-list"))
        check([o.text for o in presets.options] == ["Built-in (read-only)"], "presets at the start: " +
              ", ".join(o.text for o in presets.options))
        page.type_into("ctl-s1-boostDb", "15")
        saved_blob = base64.b64decode(page_blob())
        page.type_into("preset-name", "Speech clarity")
        driver.find_element(By.ID, "preset-save").click()
        wait_for("the preset to be saved", lambda: "Saved the tuning on screen" in page.text("preset-message"))
        check([o.text for o in presets.options] == ["Built-in (read-only)", "Speech clarity"], "presets after Save")
        check(cvx("settings", "--store", store, "show") == applied, "saving a preset changed the effect's settings")
        presets.select_by_value("Built-in")
        check(not driver.find_element(By.ID, "preset-delete").is_enabled() and
              not driver.find_element(By.ID, "preset-rename").is_enabled(), "the built-in preset can be deleted or renamed")
        driver.find_element(By.ID, "preset-load").click()
        page.idle()
        check(page.value("ctl-s1-boostDb") == "19" and page.value("ctl-ceilingDb") == "14", "Load of the built-in tuning")
        presets.select_by_value("Speech clarity")
        driver.find_element(By.ID, "preset-load").click()
        page.idle()
        check(page.value("ctl-s1-boostDb") == "15" and page.value("ctl-ceilingDb") == "12", "Load of the saved preset")
        check(base64.b64decode(page_blob()) == saved_blob, "the loaded preset is not the tuning saved")
        driver.find_element(By.ID, "preset-export-blob").click()
        exported_blob = os.path.join(downloads, "clarivox Speech clarity.bin")
        wait_for("the preset's blob file", lambda: os.path.exists(exported_blob) and os.path.getsize(exported_blob) == len(saved_blob))
        with open(exported_blob, "rb") as f:
            check(f.read() == saved_blob, "the exported blob is not the preset's tuning")
        driver.find_element(By.ID, "preset-export-reg").click()
        exported_reg = os.path.join(downloads, "clarivox Speech clarity.reg")
        wait_for("the preset's .reg file", lambda: os.path.exists(exported_reg) and os.path.getsize(exported_reg) > 0)
        upload = driver.find_element(By.ID, "import-file")
        driver.execute_script("arguments[0].hidden = false", upload)
        upload.send_keys(exported_reg)
        wait_for("Import of the preset", lambda: "Imported 1 value from clarivox Speech clarity.reg" in page.text("message"))
        driver.execute_script("arguments[0].hidden = true", upload)
        page.idle()
        check("section 1: full boost (column 0) +15.00 dB at 2525 Hz" in cvx("blob", "show", "--store", store, "--from-store"),
              "the preset's .reg did not set its tuning")
        page.type_into("preset-name", "Voice")
        driver.find_element(By.ID, "preset-rename").click()
        wait_for("Rename", lambda: "Renamed" in page.text("preset-message"))
        check([o.text for o in presets.options] == ["Built-in (read-only)", "Voice"], "presets after Rename")
        page.type_into("ctl-s1-boostDb", "10")
        page.type_into("preset-name", "voice")
        driver.find_element(By.ID, "preset-save").click()
        replace = driver.find_element(By.ID, "preset-replace")
        wait_for("the name to be found taken", lambda: replace.is_displayed())
        check("there is a preset called \"Voice\" already" in page.text("preset-message"), page.text("preset-message"))
        replace.click()
        wait_for("Replace", lambda: "Saved" in page.text("preset-message"))
        check([o.text for o in presets.options] == ["Built-in (read-only)", "Voice"], "Replace made a second preset")
        check(presets.first_selected_option.text == "Voice", "Replace did not keep the preset chosen")
        driver.find_element(By.ID, "preset-delete").click()
        wait_for("Delete to ask first", lambda: driver.switch_to.alert).accept()
        wait_for("Delete", lambda: "Deleted" in page.text("preset-message"))
        check([o.text for o in presets.options] == ["Built-in (read-only)"], "presets after Delete")
        # The store back to the tuning applied before.
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to finish", lambda: "Applied" in page.text("message"))
        page.idle()
        check(cvx("settings", "--store", store, "show") == applied, "the store is not back to the applied tuning")

        # Export, Reset, then Import of the exported file: back to the tuning.
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads, exist_ok=True)
        driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": downloads})
        driver.find_element(By.ID, "export").click()
        exported = os.path.join(downloads, "clarivox-settings.reg")
        wait_for("the exported .reg file", lambda: os.path.exists(exported) and os.path.getsize(exported) > 0)
        with open(exported, "rb") as f:
            check(f.read(2) == b"\xff\xfe", "the export is not UTF-16LE with a byte-order mark, as regedit writes")
        driver.find_element(By.ID, "reset").click()
        wait_for("Reset", lambda: "Reset" in page.text("message"))
        page.idle()
        check(page.value("ctl-s1-boostDb") == "19", "after Reset the controls do not show the built-in tuning")
        check("section 1: full boost (column 0) +19.00 dB at 2525 Hz" in
              cvx("blob", "show", "--store", store, "--from-store"), "Reset did not write the built-in blob")
        upload = driver.find_element(By.ID, "import-file")
        driver.execute_script("arguments[0].hidden = false", upload)  # a user reaches it through its label
        upload.send_keys(exported)
        # Log was never set: the export holds the three values the store has.
        wait_for("Import", lambda: "Imported 3 values from clarivox-settings.reg" in page.text("message"))
        page.idle()
        check(page.value("ctl-s1-boostDb") == "10", "after Import the controls do not show the imported tuning")
        check(cvx("settings", "--store", store, "show") == applied, "Import did not restore the exported settings")

        # The endpoint panel: Attach writes what `cvx endpoint attach` writes
        # (compared on a copy of the store), Detach gives the endpoint back.
        speakers = endpoint_reg.SPEAKERS
        speakers_id = endpoint_reg.endpoint_id(speakers)
        row = lambda e: driver.find_element(By.CSS_SELECTOR, f'#endpoint-rows tr[data-id="{endpoint_reg.endpoint_id(e)}"]')
        check(driver.find_element(By.ID, "endpoints").is_displayed(), "the endpoint panel is hidden")
        wait_for("the endpoints to be listed", lambda: len(driver.find_elements(By.CSS_SELECTOR, "#endpoint-rows tr")) == 2)
        check(speakers[1] in row(speakers).text and "not attached" in row(speakers).text,
              "the speakers' row does not say they are not attached: " + row(speakers).text)
        check(not row(endpoint_reg.HDMI).find_element(By.CSS_SELECTOR, "button").is_enabled(),
              "an endpoint without effect slots offers Attach")
        check(len(driver.find_elements(By.CSS_SELECTOR, "#findings li")) > 0, "the doctor's findings are not shown")
        before = exported_key(store, endpoint_reg.endpoint_key(speakers))
        copy = os.path.join(work, "store-copy")
        shutil.copytree(store, copy)
        row(speakers).find_element(By.CSS_SELECTOR, "button").click()
        wait_for("Attach", lambda: row(speakers).get_attribute("data-attached") == "1")
        check(row(speakers).find_element(By.CSS_SELECTOR, "button").text == "Detach", "no Detach after Attach")
        check("attached to" in page.text("endpoint-message"), "Attach says nothing: " + page.text("endpoint-message"))
        driver.execute_script("document.getElementById('endpoints').scrollIntoView()")
        check(driver.find_element(By.ID, "endpoints").screenshot(os.path.join(args.artifacts, "cvx-ui-endpoints.png")),
              "no screenshot of the endpoint panel")
        cvx("endpoint", "--store", copy, "attach", speakers_id)
        for key in (endpoint_reg.endpoint_key(speakers), endpoint_reg.BACKUPS):
            check(exported_key(store, key) == exported_key(copy, key),
                  f"the page's Attach left {key} otherwise than cvx endpoint attach")
        check(f"{speakers_id}  active  \"{speakers[1]}\"  <- Clarivox" in cvx("endpoint", "--store", store, "list"),
              "cvx endpoint list does not show the effect on the speakers")
        row(speakers).find_element(By.CSS_SELECTOR, "button").click()
        wait_for("Detach", lambda: row(speakers).get_attribute("data-attached") == "0")
        check(exported_key(store, endpoint_reg.endpoint_key(speakers)) == before,
              "Detach did not give the speakers' keys back as they were")
        check(exported_key(store, endpoint_reg.BACKUPS + "\\" + speakers_id) is None, "Detach left the backup")

        # Another tab applies a tuning while this one still shows the one it
        # read: this page's Apply is refused, says what changed, and leaves
        # the store as the other tab wrote it; Reload takes the stored
        # tuning, and after another such write Overwrite writes this page's.
        def other_tab_applies(section1_boost):
            token = m.group(2)
            def api(method, path, body=None):
                request = urllib.request.Request(base + path.lstrip("/"), method=method,
                                                 data=None if body is None else json.dumps(body).encode(),
                                                 headers={"X-Cvx-Token": token, "Content-Type": "application/json"})
                with urllib.request.urlopen(request, timeout=TIMEOUT) as r:
                    return json.load(r)
            tuning = api("GET", "/api/state")["tuning"]
            tuning["sections"][1]["boostDb"] = section1_boost
            api("POST", "/api/apply", {"tuning": tuning})

        def stored_section1():
            return cvx("blob", "show", "--store", store, "--from-store")

        other_tab_applies(7.5)
        page.type_into("ctl-s0-boostDb", "6")
        driver.find_element(By.ID, "apply").click()
        conflict = driver.find_element(By.ID, "conflict")
        wait_for("the stale write to be shown", lambda: conflict.is_displayed())
        check("Section 2 boost 10 \u2192 7.5 dB" in page.text("conflict-text"),
              "the refusal does not say what changed: " + page.text("conflict-text"))
        check("+7.50 dB at 2525 Hz" in stored_section1(), "a stale Apply changed the store")
        driver.find_element(By.ID, "conflict-reload").click()
        wait_for("Reload", lambda: "Reloaded" in page.text("message"))
        page.idle()
        check(not conflict.is_displayed(), "the refusal stays after Reload")
        check(page.value("ctl-s1-boostDb") == "7.5" and page.value("ctl-s0-boostDb") == "12",
              "after Reload the controls do not show the stored tuning")

        other_tab_applies(5)
        page.type_into("ctl-s0-boostDb", "6")
        driver.find_element(By.ID, "apply").click()
        wait_for("the stale write to be shown", lambda: conflict.is_displayed())
        check("Section 2 boost 7.5 \u2192 5 dB" in page.text("conflict-text"),
              "the refusal does not say what changed: " + page.text("conflict-text"))
        driver.find_element(By.ID, "conflict-overwrite").click()
        wait_for("Overwrite", lambda: "Applied" in page.text("message"))
        blob = stored_section1()
        check("section 0: full boost (column 0) +6.00 dB at 544 Hz" in blob and "+7.50 dB at 2525 Hz" in blob,
              "Overwrite did not write this page's tuning:\n" + blob)

        # A phone, 390 px wide: the response is at the top of the screen while
        # the last control is tuned, and its labels keep a readable size.
        driver.set_window_size(390, 844)
        page.idle()
        last = driver.find_element(By.ID, "ctl-slopeSelect")
        driver.execute_script("arguments[0].scrollIntoView({block: 'end'})", last)
        page.type_into("ctl-slopeSelect", "200")
        wait_for("the response to be drawn again", lambda: driver.execute_script(
            "return document.getElementById('response-plot').viewBox.baseVal.width < 400"))
        view = driver.execute_script("""
            const svg = document.getElementById('response-plot');
            const r = svg.getBoundingClientRect();
            const field = document.getElementById('ctl-slopeSelect').getBoundingClientRect();
            const tick = svg.querySelector('.tick');
            const scale = r.width / svg.viewBox.baseVal.width;
            return {top: r.top, bottom: r.bottom, height: innerHeight, width: innerWidth, scroll: scrollY,
                    field: field.top, fieldBottom: field.bottom,
                    tickPx: parseFloat(getComputedStyle(tick).fontSize) * scale};""")
        check(view["scroll"] > 200, f"the page did not scroll to the last control: {view}")
        check(view["top"] >= -1 and view["bottom"] <= view["fieldBottom"] and view["bottom"] < view["height"] / 2,
              f"at 390 px the response plot is off screen or not at the top while tuning: {view}")
        check(view["field"] > view["bottom"], f"the response plot covers the control being tuned: {view}")
        check(view["tickPx"] >= 10, f"at 390 px the plot's labels are {view['tickPx']:.1f} px")
        driver.execute_script("window.scrollTo(0, 0)")
        page.idle()
        shot = os.path.join(args.artifacts, "cvx-ui-390.png")
        check(driver.save_screenshot(shot), "no screenshot at 390 px")
        print(f"screenshot: {shot}")
        axe_clean(driver, axe, "390 px")
        driver.set_window_size(1280, 1240)

        # The Measure tab, by keyboard: Tab from the last switch to the tabs,
        # Right to Measure.
        driver.execute_script("window.scrollTo(0, 0); document.getElementById('switch-log').focus()")
        for _ in range(3):
            ActionChains(driver).send_keys(Keys.TAB).perform()
            if driver.execute_script("return document.activeElement.id") == "tab-tuning":
                break
        check(driver.execute_script("return document.activeElement.id") == "tab-tuning", "Tab never reaches the tabs")
        ActionChains(driver).send_keys(Keys.ARROW_RIGHT).perform()
        check(driver.execute_script("return document.activeElement.id") == "tab-measure", "Right does not reach Measure")
        check(driver.find_element(By.ID, "tab-measure").get_attribute("aria-selected") == "true", "Measure not selected")
        check(driver.find_element(By.ID, "measure").is_displayed(), "the Measure tab's panel is not shown")
        check(not driver.find_element(By.ID, "tuning-view").is_displayed(), "the tuning's view stays beside Measure")
        reached = []
        for _ in range(15):
            ActionChains(driver).send_keys(Keys.TAB).perform()
            reached.append(driver.execute_script("return document.activeElement.id"))
        for wanted in ("measure-output", "measure-input", "measure-seconds", "measure-repeats", "measure-import",
                       "measure-target"):
            check(wanted in reached, f"Tab never reaches {wanted} on the Measure tab: {reached}")
        # A measurement made elsewhere: a speaker rising 3 dB an octave, in
        # the text format measurement programs export.
        measured = os.path.join(work, "rising.txt")
        with open(measured, "w") as f:
            f.write("* Measurement data measured by another program\n* Freq(Hz) SPL(dB) Phase(degrees)\n")
            hz = 20.0
            while hz <= 20000.0 * 1.0001:
                f.write(f"{hz:.4f} {3.0 * math.log2(hz / 1000.0):.5f} 0.0\n")
                hz *= 2 ** (1 / 48)
        driver.find_element(By.ID, "measure-import-file").send_keys(measured)
        wait_for("the measurement to be imported", lambda: "Imported" in page.text("measure-message"))
        check(driver.find_elements(By.CSS_SELECTOR, '#measure-plot polyline[data-curve="measured"]'),
              "the imported measurement is not drawn")
        design = driver.find_element(By.ID, "measure-design")
        driver.execute_script("arguments[0].focus()", design)
        design.send_keys(Keys.ENTER)
        wait_for("the design", lambda: "before" in page.text("measure-deviation"))
        for curve in ("measured", "target", "predicted"):
            check(driver.find_elements(By.CSS_SELECTOR, f'#measure-plot polyline[data-curve="{curve}"]'),
                  f"the {curve} curve is not drawn")
        # Off flat by a line of 3 dB/oct over 6.64 octaves, its mean removed:
        # 3 * 6.64 / sqrt(12) dB RMS before.
        before = float(re.search(r"before ([0-9.]+) dB RMS", page.text("measure-deviation")).group(1))
        check(abs(before - 3.0 * math.log2(100.0) / math.sqrt(12.0)) < 0.15,
              "the deviation before: " + page.text("measure-deviation"))
        axe_clean(driver, axe, "the Measure tab")
        shot = os.path.join(args.artifacts, "cvx-ui-measure.png")
        check(driver.save_screenshot(shot), "no screenshot of the Measure tab")
        print(f"screenshot: {shot}")
        designed = driver.execute_script("return measure.design.tuning")
        use = driver.find_element(By.ID, "measure-use")
        driver.execute_script("arguments[0].focus()", use)
        use.send_keys(Keys.ENTER)
        wait_for("the Tuning tab with the design", lambda: driver.find_element(By.ID, "tab-tuning").get_attribute(
            "aria-selected") == "true" and driver.find_element(By.ID, "tuning-view").is_displayed())
        page.idle()
        for i, section in enumerate(designed["sections"]):
            for key in ("hz", "boostDb", "q"):
                shown = float(page.value(f"ctl-s{i}-{key}"))
                check(abs(shown - section[key]) <= 0.01 * max(1.0, abs(section[key])),
                      f"section {i + 1}'s {key}: the controls show {shown}, the design is {section[key]}")
        check(page.value("rate") == str(designed["rate"]), "the rate of the design is not on the controls")
        check(driver.find_element(By.ID, "unsaved").is_displayed(), "the design on the controls is not marked unsaved")
        # Back to what the store holds before live mode.
        driver.find_element(By.ID, "revert").click()
        wait_for("Revert", lambda: "Reverted" in page.text("message"))
        page.idle()

        # Live mode: the store follows the controls as they move, Cancel puts
        # the stored tuning back (and the controls show it), Apply keeps the
        # tuning on screen.
        held = stored_section1()
        live = lambda: driver.execute_script("return document.body.dataset.live")
        driver.find_element(By.ID, "live-toggle").click()
        wait_for("live mode to come on", lambda: live() == "1")
        page.type_into("ctl-s0-boostDb", "3")
        wait_for("the live tuning to reach the store", lambda: "+3.00 dB at 544 Hz" in stored_section1())
        driver.find_element(By.ID, "live-cancel").click()
        wait_for("live mode to go off", lambda: live() == "0")
        wait_for("Cancel to put the stored tuning back", lambda: stored_section1() == held)
        page.idle()
        check(page.value("ctl-s0-boostDb") == "6", "after Cancel the controls do not show the stored tuning")
        driver.find_element(By.ID, "live-toggle").click()
        wait_for("live mode to come on again", lambda: live() == "1")
        page.type_into("ctl-s0-boostDb", "4")
        wait_for("the live tuning to reach the store", lambda: "+4.00 dB at 544 Hz" in stored_section1())
        driver.find_element(By.ID, "apply").click()
        wait_for("the live Apply", lambda: "Applied" in page.text("message") and live() == "0")
        check("+4.00 dB at 544 Hz" in stored_section1(), "the live Apply did not keep the tuning")
        # Leaving the page with live mode on puts the stored tuning back.
        driver.find_element(By.ID, "live-toggle").click()
        wait_for("live mode to come on again", lambda: live() == "1")
        page.type_into("ctl-s0-boostDb", "2")
        wait_for("the live tuning to reach the store", lambda: "+2.00 dB at 544 Hz" in stored_section1())
        driver.get("about:blank")
        wait_for("leaving the page to put the stored tuning back", lambda: "+4.00 dB at 544 Hz" in stored_section1())

        # Ctrl-C stops the server.
        server.send_signal(signal.SIGINT)
        code = server.wait(timeout=TIMEOUT)
        check(code == 0, f"cvx ui exited {code} on Ctrl-C: {server.stderr.read()}")
        print("ok: the tuning page in headless Chromium")
        return 0
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        if driver is not None:
            try:
                driver.save_screenshot(os.path.join(args.artifacts, "cvx-ui-failure.png"))
            except Exception:
                pass
        return 1
    finally:
        if driver is not None:
            driver.quit()
        if server is not None and server.poll() is None:
            server.kill()
            server.wait(timeout=TIMEOUT)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
