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
the server. Leaves a screenshot in --artifacts.

usage: ui_browser_test.py --cvx PATH/TO/cvx --artifacts DIR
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

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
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
    args = parser.parse_args()

    chromium = os.environ.get("VELCVX_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = os.environ.get("VELCVX_CHROMEDRIVER") or shutil.which("chromedriver")
    check(chromium, "no chromium on PATH (Debian: chromium; scripts/deps.sh installs it)")
    check(driver_path, "no chromedriver on PATH (Debian: chromium-driver; scripts/deps.sh installs it)")
    os.makedirs(args.artifacts, exist_ok=True)
    for old in ("cvx-ui.png", "cvx-ui-endpoints.png", "cvx-ui-failure.png"):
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
        check("section 1 peaks at 10.00 dB" in page.text("check"), "the check line does not give the new peak")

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
        wait_for("the range refusal", lambda: "sections[0].q = 0 is outside 0.1..10" in page.text("check"))
        driver.find_element(By.ID, "apply").click()
        wait_for("Apply to be refused", lambda: "sections[0].q = 0 is outside" in page.text("message"))
        check(cvx("settings", "--store", store, "show") == applied, "an out-of-range tuning changed the store")

        # Revert: the controls show what the store holds again.
        driver.find_element(By.ID, "revert").click()
        wait_for("Revert", lambda: "Reverted" in page.text("message"))
        page.idle()
        for field, value in (("ctl-s0-hz", "544"), ("ctl-s0-q", "1"), ("ctl-s1-boostDb", "10"),
                             ("ctl-ceilingDb", "12"), ("ctl-inputGainDb", "-3")):
            check(page.value(field) == value, f"after Revert {field} is {page.value(field)}, not {value}")
        check("Checks passed" in page.text("check"), "the reverted tuning should pass its checks")

        shot = os.path.join(args.artifacts, "cvx-ui.png")
        check(driver.save_screenshot(shot), "no screenshot")
        print(f"screenshot: {shot}")

        # Export, Reset, then Import of the exported file: back to the tuning.
        downloads = os.path.join(work, "downloads")
        os.mkdir(downloads)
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
        check("section 1 full boost 10 \u2192 7.5 dB" in page.text("conflict-text"),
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
        check("section 1 full boost 7.5 \u2192 5 dB" in page.text("conflict-text"),
              "the refusal does not say what changed: " + page.text("conflict-text"))
        driver.find_element(By.ID, "conflict-overwrite").click()
        wait_for("Overwrite", lambda: "Applied" in page.text("message"))
        blob = stored_section1()
        check("section 0: full boost (column 0) +6.00 dB at 544 Hz" in blob and "+7.50 dB at 2525 Hz" in blob,
              "Overwrite did not write this page's tuning:\n" + blob)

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
