"""python3-dbusmock template: a scripted stand-in for the desktop portal's
ScreenCast interface, for tests only (the service never loads it).

org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop offers
org.freedesktop.portal.ScreenCast: CreateSession(a{sv})->o,
SelectSources(oa{sv})->o, Start(osa{sv})->o and the property "version".
Each method returns the request path
/org/freedesktop/portal/desktop/request/<caller's unique name without ':',
'.' -> '_'>/<handle_token> and, after the reply has gone out, sends
org.freedesktop.portal.Request.Response(u, a{sv}) from that path to the
caller. CreateSession makes a session object (interface
org.freedesktop.portal.Session, method Close) under
/org/freedesktop/portal/desktop/session/<caller>/<session_handle_token>.

Scripted through the parameter "script" or the mock method SetScript (a
JSON text; see SCRIPT_DEFAULTS and README.md). Every call is recorded with
its options and their D-Bus type signatures; GetRecords returns the records
as JSON, and with the parameter "record_file" each record is also appended
there as one JSON line.
"""

import copy
import json

import dbus
import dbus.lowlevel
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = "org.freedesktop.portal.Desktop"
MAIN_OBJ = "/org/freedesktop/portal/desktop"
MAIN_IFACE = "org.freedesktop.portal.ScreenCast"
SYSTEM_BUS = False

REQUEST_IFACE = "org.freedesktop.portal.Request"
SESSION_IFACE = "org.freedesktop.portal.Session"
REQUEST_ROOT = "/org/freedesktop/portal/desktop/request"
SESSION_ROOT = "/org/freedesktop/portal/desktop/session"

# Every key may be left out of a script; a step's keys are merged over these.
#   response: the Response code (0 success, 1 cancelled, 2 other), or None
#             for a request that never answers
#   error:    None, a D-Bus error name, or {"name": ..., "message": ...}:
#             the method call fails with it (nothing else happens)
#   reply:    False: the method call is never answered at all
#   delay_ms: wait before sending the Response
SCRIPT_DEFAULTS = {
    "version": 5,
    "CreateSession": {"response": 0, "error": None, "reply": True, "delay_ms": 0,
                      # False: the results carry no session_handle; a text:
                      # sent as the handle in place of the session's path
                      "session_handle": True},
    "SelectSources": {"response": 0, "error": None, "reply": True, "delay_ms": 0},
    "Start": {"response": 0, "error": None, "reply": True, "delay_ms": 0,
              "streams": [42],          # PipeWire node ids, first one first
              "extra_streams": 0,       # this many more after those (node ids 1000, 1001, ...)
              "restore_token": None},   # a text to hand out, or None for none
    "Close": {"error": None},
}


def merged_script(script):
    result = copy.deepcopy(SCRIPT_DEFAULTS)
    for key, value in (script or {}).items():
        if isinstance(value, dict) and isinstance(result.get(key), dict):
            result[key].update(value)
        else:
            result[key] = value
    return result


def typed(value):
    """A D-Bus value as [signature, plain value]."""
    # Order matters: Boolean is an int, ObjectPath and Signature are strs.
    basic = [
        (dbus.Boolean, "b", bool), (dbus.Byte, "y", int), (dbus.Int16, "n", int), (dbus.UInt16, "q", int),
        (dbus.Int32, "i", int), (dbus.UInt32, "u", int), (dbus.Int64, "x", int), (dbus.UInt64, "t", int),
        (dbus.Double, "d", float), (dbus.ObjectPath, "o", str), (dbus.Signature, "g", str), (dbus.String, "s", str),
    ]
    for kind, signature, plain in basic:
        if isinstance(value, kind):
            return [signature, plain(value)]
    if isinstance(value, dbus.Dictionary):
        return ["a{" + str(value.signature or "") + "}", {str(k): typed(v) for k, v in value.items()}]
    if isinstance(value, dbus.Struct):
        return ["()", [typed(v) for v in value]]
    if isinstance(value, dbus.Array):
        return ["a" + str(value.signature or ""), [typed(v) for v in value]]
    return ["?", repr(value)]


def sender_element(sender):
    return str(sender).lstrip(":").replace(".", "_")


def dbus_error(spec):
    if isinstance(spec, str):
        return dbus.exceptions.DBusException("scripted failure", name=spec)
    return dbus.exceptions.DBusException(spec.get("message", "scripted failure"), name=spec["name"])


def record(mock, entry):
    mock.portal_records.append(entry)
    if mock.portal_record_file:
        with open(mock.portal_record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, sort_keys=True) + "\n")


def send_response(mock, sender, path, code, results):
    message = dbus.lowlevel.SignalMessage(path, REQUEST_IFACE, "Response")
    message.append(dbus.UInt32(code), dbus.Dictionary(results, signature="sv"), signature="ua{sv}")
    message.set_destination(sender)
    for location in mock.locations:
        location[0].send_message(message)
    return False


def answer(mock, method, sender, options, results, ok, err):
    """Replies with the request path and later sends its Response, as the
    step's script says."""
    step = mock.portal_script[method]
    token = str(options.get("handle_token", f"fake{len(mock.portal_records)}"))
    path = f"{REQUEST_ROOT}/{sender_element(sender)}/{token}"
    if step.get("error"):
        err(dbus_error(step["error"]))
        return
    if not step.get("reply", True):
        return
    ok(dbus.ObjectPath(path))
    if step.get("response") is None:
        return
    code = int(step["response"])
    GLib.timeout_add(int(step.get("delay_ms", 0)), send_response, mock, sender, path, code,
                     results if code == 0 else {})


def known_session(session_handle, err):
    """False (and the call refused, as the portal does) for a session it did not make."""
    if str(session_handle) in mockobject.objects:
        return True
    err(dbus.exceptions.DBusException("Invalid session", name="org.freedesktop.DBus.Error.AccessDenied"))
    return False


def load(mock, parameters):
    mock.portal_script = merged_script(parameters.get("script"))
    mock.portal_records = []
    mock.portal_record_file = parameters.get("record_file")
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        "version": dbus.UInt32(mock.portal_script["version"]),
        "AvailableSourceTypes": dbus.UInt32(3),
        "AvailableCursorModes": dbus.UInt32(7),
    }, signature="sv"))


def add_session(mock, path):
    mock.AddObject(path, SESSION_IFACE, {"version": dbus.UInt32(1)}, [])
    session = mockobject.objects[path]

    def close(_self):
        record(mock, {"method": "Close", "session_handle": path})
        step = mock.portal_script["Close"]
        if step.get("error"):
            raise dbus_error(step["error"])
        GLib.idle_add(remove_session, path)

    session.AddMethod(SESSION_IFACE, "Close", "", "", close)


def remove_session(path):
    if path in mockobject.objects:
        mockobject.objects[path].remove_from_connection()
        del mockobject.objects[path]
    return False


@dbus.service.method(MAIN_IFACE, in_signature="a{sv}", out_signature="o", sender_keyword="sender",
                     async_callbacks=("ok", "err"))
def CreateSession(self, options, sender=None, ok=None, err=None):
    typed_options = {str(k): typed(v) for k, v in options.items()}
    record(self, {"method": "CreateSession", "sender": str(sender), "options": typed_options})
    step = self.portal_script["CreateSession"]
    results = {}
    if not step.get("error") and step.get("reply", True) and step.get("response") is not None:
        token = str(options.get("session_handle_token", f"session{len(self.portal_records)}"))
        path = f"{SESSION_ROOT}/{sender_element(sender)}/{token}"
        if int(step["response"]) == 0:
            add_session(self, path)
            handle = step.get("session_handle", True)
            if isinstance(handle, str):
                results["session_handle"] = dbus.String(handle, variant_level=1)
            elif handle:
                results["session_handle"] = dbus.String(path, variant_level=1)
    answer(self, "CreateSession", sender, options, results, ok, err)


@dbus.service.method(MAIN_IFACE, in_signature="oa{sv}", out_signature="o", sender_keyword="sender",
                     async_callbacks=("ok", "err"))
def SelectSources(self, session_handle, options, sender=None, ok=None, err=None):
    record(self, {"method": "SelectSources", "sender": str(sender), "session_handle": str(session_handle),
                  "options": {str(k): typed(v) for k, v in options.items()}})
    if not known_session(session_handle, err):
        return
    answer(self, "SelectSources", sender, options, {}, ok, err)


@dbus.service.method(MAIN_IFACE, in_signature="osa{sv}", out_signature="o", sender_keyword="sender",
                     async_callbacks=("ok", "err"))
def Start(self, session_handle, parent_window, options, sender=None, ok=None, err=None):
    record(self, {"method": "Start", "sender": str(sender), "session_handle": str(session_handle),
                  "parent_window": str(parent_window),
                  "options": {str(k): typed(v) for k, v in options.items()}})
    if not known_session(session_handle, err):
        return
    step = self.portal_script["Start"]
    nodes = list(step.get("streams", [])) + [1000 + i for i in range(int(step.get("extra_streams", 0)))]
    streams = dbus.Array([dbus.Struct((dbus.UInt32(node), dbus.Dictionary({
        "source_type": dbus.UInt32(1, variant_level=1),
        "size": dbus.Struct((dbus.Int32(1920), dbus.Int32(1080)), signature="ii", variant_level=1),
    }, signature="sv")), signature="ua{sv}") for node in nodes], signature="(ua{sv})")
    results = {"streams": dbus.Array(streams, signature="(ua{sv})", variant_level=1)}
    if step.get("restore_token") is not None:
        results["restore_token"] = dbus.String(step["restore_token"], variant_level=1)
    answer(self, "Start", sender, options, results, ok, err)


@dbus.service.method(MOCK_IFACE, in_signature="s", out_signature="")
def SetScript(self, script_json):
    """Replaces the script (merged over the defaults) and clears the records."""
    self.portal_script = merged_script(json.loads(script_json))
    self.portal_records = []
    self.UpdateProperties(MAIN_IFACE, {"version": dbus.UInt32(self.portal_script["version"])})


@dbus.service.method(MOCK_IFACE, in_signature="", out_signature="s")
def GetRecords(self):
    """Every recorded call since the last SetScript, in order, as JSON."""
    return json.dumps(self.portal_records, sort_keys=True)
