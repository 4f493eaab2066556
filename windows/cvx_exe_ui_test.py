#!/usr/bin/env python3
"""`cvx.exe ui` under Wine, used from Linux over the socket.

Wine's sockets are the machine's own, so the page's server that cvx.exe runs
in the prefix answers on 127.0.0.1 here. The test starts it on a free port,
reads the address it prints, and then, as the page would: reads the state;
is refused without the token and with a wrong one; switches the level
control on, which `cvx.exe settings show` then reports; applies a tuning,
which must leave in the registry the blob `cvx blob make` designs for it
(the Linux build's cvx, when given); has a bad tuning refused with the
registry unchanged; lists the render endpoints of the prefix's registry
(two written in from Windows' published layout), attaches the effect to one
(`cvx.exe endpoint list` then shows it) and detaches it (its keys as they
were). Ctrl-C must stop the server. Whatever happens, the server is stopped,
never left running, and every wait has a time limit.

usage: cvx_exe_ui_test.py --wine WINE --cvx PATH/TO/cvx.exe [--linux-cvx PATH/TO/cvx]
       (WINEPREFIX and friends in the environment)
"""

import argparse
import json
import math
import os
import re
import selectors
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ui", "testing"))
import endpoint_reg  # noqa: E402

TIMEOUT = 60.0  # seconds for one Wine program or one request
SETTINGS = r"HKEY_LOCAL_MACHINE\SOFTWARE\Velmora"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def windows_path(path):
    """The path as a Windows program in the prefix names it (drive Z: is /)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Api:
    def __init__(self, base, token):
        self.base = base
        self.token = token

    def call(self, method, path, body=None, token=True):
        """(status, JSON) of one request; the token unless told otherwise."""
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request(self.base + path, data=data, method=method)
        if token is True:
            req.add_header("X-Cvx-Token", self.token)
        elif token:
            req.add_header("X-Cvx-Token", token)
        if data is not None:
            req.add_header("Content-Type", "application/octet-stream" if isinstance(body, bytes) else "application/json")
        try:
            with urllib.request.urlopen(req, timeout=TIMEOUT) as res:
                return res.status, json.loads(res.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", required=True)
    parser.add_argument("--cvx", required=True)
    parser.add_argument("--linux-cvx", default="")
    args = parser.parse_args()
    check(os.environ.get("WINEPREFIX"), "WINEPREFIX is not set: the test must not use ~/.wine")

    work = tempfile.mkdtemp(prefix="cvx-exe-ui-")
    server = None
    output = []  # what the server printed

    def wine(*argv, ok=(0,), program=None):
        r = subprocess.run([args.wine, program or args.cvx, *argv], capture_output=True, timeout=TIMEOUT,
                           stdin=subprocess.DEVNULL)
        text = (r.stdout + r.stderr).decode("utf-8", "replace").replace("\r\n", "\n")
        check(ok is None or r.returncode in ok,
              f"{os.path.basename(program or args.cvx)} {' '.join(argv)} exited {r.returncode}:\n{text}")
        return text

    def reg(*argv):
        return wine(*argv, ok=None, program="reg")

    def exported(key):
        out = os.path.join(work, "export.reg")
        if os.path.exists(out):
            os.remove(out)
        wine("reg", "export", key, windows_path(out), "--utf8")
        with open(out, "rb") as f:
            return f.read()

    def clean_registry():
        reg("delete", SETTINGS, "/f")
        for e in endpoint_reg.ENDPOINTS:
            reg("delete", endpoint_reg.endpoint_key(e), "/f")

    def stop_server():
        """Ends the server however it must: Ctrl-C first, then a kill."""
        nonlocal server
        if server is None or server.poll() is not None:
            return
        server.kill()
        try:
            server.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            # A Wine program that outlives its process: stop the prefix's server,
            # which ends every program in the prefix.
            subprocess.run(["wineserver", "-k"], timeout=TIMEOUT, check=False)
            server.wait(timeout=TIMEOUT)

    try:
        clean_registry()
        endpoints_file = os.path.join(work, "endpoints.reg")
        endpoint_reg.write_reg(endpoints_file)
        imported = reg("import", windows_path(endpoints_file))
        check("error" not in imported.lower(), "reg import of the endpoints failed: " + imported)
        wine("settings", "reset")

        port = free_port()
        server = subprocess.Popen([args.wine, args.cvx, "ui", "--no-browser", "--port", str(port)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        sel = selectors.DefaultSelector()
        sel.register(server.stdout, selectors.EVENT_READ)
        check(sel.select(timeout=TIMEOUT), "cvx.exe ui printed no address")
        first = server.stdout.readline().decode("utf-8", "replace")
        output.append(first)
        m = re.search(r"(http://127\.0\.0\.1:(\d+)/)#token=([0-9a-f]{32})", first)
        check(m, f"no address with a token in: {first!r}")
        check(int(m.group(2)) == port, f"cvx.exe ui listens on {m.group(2)}, not on --port {port}")
        api = Api(m.group(1).rstrip("/"), m.group(3))

        # A second cvx.exe ui on the port is refused, and says why.
        second = subprocess.run([args.wine, args.cvx, "ui", "--no-browser", "--port", str(port)],
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
        said = second.stderr.decode("utf-8", "replace") + second.stdout.decode("utf-8", "replace")
        check(second.returncode == 1 and f"127.0.0.1:{port} is in use by another program" in said,
              f"a second cvx.exe ui on port {port} exited {second.returncode}: {said}")

        # The state, and the token it takes.
        status, state = api.call("GET", "/api/state")
        check(status == 200, f"GET /api/state: {status} {state}")
        check(state["effectRuns"] and state["summary"].startswith("the effect runs"), f"state: {state}")
        check(state["endpoints"]["supported"], "no endpoint panel on Windows")
        status, body = api.call("GET", "/api/state", token=False)
        check(status == 401 and "no token" in body["error"], f"without a token: {status} {body}")
        status, body = api.call("POST", "/api/switch", {"name": "log", "on": True}, token="0" * 32)
        check(status == 403 and "wrong token" in body["error"], f"with a wrong token: {status} {body}")

        # A switch, as cvx.exe settings show sees it.
        status, state = api.call("POST", "/api/switch", {"name": "auto-volume", "on": True})
        check(status == 200 and state["switches"]["auto-volume"]["on"], f"switch: {status} {state}")
        shown = wine("settings", "show")
        check(re.search(r"AutoVolumeAdjustmentEnabled\s+REG_DWORD 1\s+automatic level control on", shown),
              "cvx.exe settings show does not report the level control on:\n" + shown)

        # A tuning applied: section 1 at 10 dB full boost, the rest built in.
        tuning = state["builtinTuning"]
        tuning["sections"][1]["boostDb"] = 10
        status, state = api.call("POST", "/api/apply", {"tuning": tuning})
        check(status == 200, f"apply: {status} {state}")
        expected = os.path.join(work, "expected.bin")
        if args.linux_cvx:
            subprocess.run([args.linux_cvx, "blob", "make", "--section1", "2525,10,1", expected],
                           check=True, timeout=TIMEOUT, capture_output=True)
        else:
            wine("blob", "make", "--section1", "2525,10,1", windows_path(expected))
        wine("blob", "diff", "--from-store", windows_path(expected))  # exit 0: the same blob
        shown = wine("blob", "show", "--from-store")
        check("section 1: full boost (column 0) +10.00 dB at 2525 Hz" in shown,
              "cvx.exe blob show does not report section 1 at 10 dB:\n" + shown)
        # A bad one refused, and the registry as it was.
        tuning["sections"][0]["q"] = 0
        status, body = api.call("POST", "/api/apply", {"tuning": tuning})
        check(status == 422 and "Section 1 Q: 0 is below 0.1" in body["error"],
              f"a Q of 0: {status} {body}")
        wine("blob", "diff", "--from-store", windows_path(expected))

        # A preset in the registry beside the settings, listed and deleted,
        # the settings left as they were; listening renders without a
        # loudness measure in this build.
        tuning["sections"][0]["q"] = 1
        status, body = api.call("POST", "/api/presets/save", {"name": "Wine preset", "tuning": tuning})
        check(status == 200 and [p["name"] for p in body["presets"]] == ["Built-in", "Wine preset"],
              f"saving a preset: {status} {body}")
        check(body["presets"][1]["tuning"]["sections"][1]["boostDb"] == 10, f"the preset read back: {body}")
        status, body = api.call("POST", "/api/presets/delete", {"name": "wine PRESET"})
        check(status == 200 and [p["name"] for p in body["presets"]] == ["Built-in"], f"deleting it: {status} {body}")
        wine("blob", "diff", "--from-store", windows_path(expected))
        status, body = api.call("POST", "/api/listen", {"tuning": tuning, "clip": "pink"})
        check(status == 200 and body["frames"] == 8 * 44100 and body["loudness"] is None and
              len(body["effect"]) == len(body["bypass"]), f"listening: {status} {str(body)[:300]}")

        # The Measure tab: no measuring without PipeWire, but a measurement
        # made elsewhere is imported and designed for. A speaker rising 3 dB
        # an octave is off flat by 3 * 6.64 / sqrt(12) dB RMS over 100 Hz..10 kHz.
        status, body = api.call("GET", "/api/measure/devices")
        check(status == 200 and body["canMeasure"] is False and "Linux build" in body["error"],
              f"the devices on Windows: {status} {body}")
        status, body = api.call("POST", "/api/measure/start", {"seconds": 1})
        check(status == 501 and "Linux build" in body["error"], f"measuring on Windows: {status} {body}")
        lines, hz = ["* Measurement data measured by another program"], 20.0
        while hz <= 20000.0 * 1.0001:
            lines.append(f"{hz:.4f} {3.0 * math.log2(hz / 1000.0):.5f} 0.0")
            hz *= 2 ** (1 / 48)
        status, body = api.call("POST", "/api/measure/import", ("\n".join(lines) + "\n").encode())
        check(status == 200 and len(body["measured"]["hz"]) > 200, f"importing a measurement: {status} {str(body)[:300]}")
        status, body = api.call("POST", "/api/measure/design", {"target": "flat", "rate": 48000})
        check(status == 200 and abs(body["before"]["rmsDb"] - 3.0 * math.log2(100.0) / math.sqrt(12.0)) < 0.1 and
              body["after"]["rmsDb"] < body["before"]["rmsDb"], f"designing on Windows: {status} {str(body)[:300]}")
        status, preview = api.call("POST", "/api/preview", {"tuning": body["tuning"], "steps": [0, 400]})
        check(status == 200, f"the design's preview: {status} {str(preview)[:300]}")

        # The endpoints of the prefix's registry; attach, then detach.
        status, listing = api.call("GET", "/api/endpoints")
        check(status == 200, f"GET /api/endpoints: {status} {listing}")
        by_id = {e["id"]: e for e in listing["endpoints"]}
        for e in endpoint_reg.ENDPOINTS:
            got = by_id.get(endpoint_reg.endpoint_id(e))
            check(got is not None, f"{e[1]} is not listed: {listing['endpoints']}")
            check(got["name"] == e[1] and got["state"] == "active" and got["canAttach"] == e[2]
                  and not got["attached"], f"{e[1]} listed as {got}")
        check(listing["findings"], "no findings from the doctor")
        speakers = endpoint_reg.SPEAKERS
        before = exported(endpoint_reg.endpoint_key(speakers))
        status, listing = api.call("POST", "/api/endpoints/attach", {"id": endpoint_reg.endpoint_id(speakers)})
        check(status == 200, f"attach: {status} {listing}")
        check(next(e for e in listing["endpoints"] if e["id"] == endpoint_reg.endpoint_id(speakers))["attached"],
              "the speakers are not listed attached")
        listed = wine("endpoint", "list")
        check(f'{endpoint_reg.endpoint_id(speakers)}  active  "{speakers[1]}"  <- Clarivox' in listed,
              "cvx.exe endpoint list does not show the effect on the speakers:\n" + listed)
        status, body = api.call("POST", "/api/endpoints/attach", {"id": endpoint_reg.endpoint_id(endpoint_reg.HDMI)})
        check(status == 422 and "no FxProperties key" in body["error"], f"attach without slots: {status} {body}")
        status, listing = api.call("POST", "/api/endpoints/detach", {"id": endpoint_reg.endpoint_id(speakers)})
        check(status == 200, f"detach: {status} {listing}")
        check(exported(endpoint_reg.endpoint_key(speakers)) == before,
              "detach did not give the speakers' keys back as they were")

        # Ctrl-C stops it (Wine turns the signal into the console's Ctrl-C).
        server.send_signal(signal.SIGINT)
        try:
            code = server.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Failure("cvx.exe ui did not stop on Ctrl-C")
        rest = server.stdout.read().decode("utf-8", "replace")
        output.append(rest)
        check(code == 0 and "cvx ui: stopped" in rest, f"cvx.exe ui exited {code} on Ctrl-C: {rest!r}")
        print("ok: cvx.exe ui under Wine")
        return 0
    except (Failure, subprocess.TimeoutExpired, subprocess.CalledProcessError, OSError, KeyError,
            json.JSONDecodeError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        if output:
            print("cvx.exe ui printed:\n" + "".join(output), file=sys.stderr)
        return 1
    finally:
        stop_server()
        try:
            clean_registry()
        except Exception as e:  # noqa: BLE001: the verdict is already made
            print(f"cleaning the registry: {e}", file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
