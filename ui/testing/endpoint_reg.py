"""Render endpoints as a .reg file, for the tuning page's tests.

The layout is Windows' own, written out here from its published keys (not
taken from cvx): HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\
Audio\\Render\\{GUID} with DeviceState (REG_DWORD, 1 = active), Properties\\
with PKEY_Device_FriendlyName ({a45c254e-df1c-4efd-8020-67d146a850e0},14) and
FxProperties\\ with PKEY_FX_Association ({d04e05a6-...},0) = KSNODETYPE_ANY
(GUID_NULL). `cvx reg import` (the store) and Wine's `reg import` read it.
"""

RENDER = r"HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion\MMDevices\Audio\Render"
BACKUPS = r"HKEY_LOCAL_MACHINE\SOFTWARE\Velmora\Sonarelle\Clarivox\Endpoints"
ID_PREFIX = "{0.0.0.00000000}."
FRIENDLY_NAME = "{a45c254e-df1c-4efd-8020-67d146a850e0},14"
DEVICE_DESC = "{a45c254e-df1c-4efd-8020-67d146a850e0},2"
FX_ASSOCIATION = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},0"
FX_STREAM = "{d04e05a6-594b-4fb6-a80d-01af5eed7d1d},5"
GUID_NULL = "{00000000-0000-0000-0000-000000000000}"
OUR_CLSID = "{187AB628-75CB-4096-B904-8017D949AF2D}"

# (key name, friendly name, has effect slots)
SPEAKERS = ("{6B1B2E10-00A1-4C3A-9F00-00000000B0A1}", "Speakers (Page Test)", True)
HDMI = ("{6B1B2E10-00A2-4C3A-9F00-00000000B0A2}", "HDMI Output (Page Test, No Slots)", False)
ENDPOINTS = (SPEAKERS, HDMI)


def endpoint_id(endpoint):
    return ID_PREFIX + endpoint[0]


def endpoint_key(endpoint):
    return RENDER + "\\" + endpoint[0]


def _sz(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def reg_text(endpoints=ENDPOINTS):
    lines = ["Windows Registry Editor Version 5.00", ""]
    for key, name, has_fx in endpoints:
        path = RENDER + "\\" + key
        lines += [f"[{path}]", '"DeviceState"=dword:00000001', ""]
        lines += [f"[{path}\\Properties]", f"{_sz(FRIENDLY_NAME)}={_sz(name)}", f"{_sz(DEVICE_DESC)}={_sz('Speakers')}", ""]
        if has_fx:
            lines += [f"[{path}\\FxProperties]", f"{_sz(FX_ASSOCIATION)}={_sz(GUID_NULL)}", ""]
    return "\r\n".join(lines) + "\r\n"


def write_reg(path, endpoints=ENDPOINTS):
    """Writes the endpoints as regedit writes: UTF-16LE with a byte-order mark."""
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + reg_text(endpoints).encode("utf-16-le"))
