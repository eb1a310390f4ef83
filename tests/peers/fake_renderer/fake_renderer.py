"""A scripted UPnP media renderer for tests: it serves a device description
and answers the AVTransport actions as its script says, and records every
request it receives (method, path, headers, body) in arrival order.

As a module (pytest):

    r = FakeRenderer(script={"states": ["PLAYING", "STOPPED"]})
    r.start()            # r.description_url, r.control_url
    ...
    r.requests()         # [{"method", "path", "headers", "body"}, ...]
    r.stop()

As a program (the C++ tests):

    /usr/bin/python3 fake_renderer.py --host 127.0.0.1 --script script.json --record requests.jsonl

prints "PORT <n>" once it listens, appends one JSON line per request to the
record file before answering it, and runs until SIGTERM or until its
standard input closes.

Script keys (all optional):
  friendly_name   the device's friendlyName (escaped into the description)
  description     the whole description XML; "{base}" becomes http://host:port
  control_url     the controlURL text of the AVTransport service
  url_base        a URLBase element ("{base}" expanded)
  service_type    the service type listed (default AVTransport:1)
  embedded        true: the service sits in an embedded device
  actions         {"Play": [answer, ...], ...}: answers used in turn, the last one repeats
  states          GetTransportInfo's CurrentTransportState, in turn, the last one
                  repeating; null leaves the argument out
  paths           {"/some/path": answer}: answers for other paths (GET or POST)
An answer: {"status": 200, "body": "...", "headers": {...}, "delay": seconds,
"hang": true (never answer), "fault": [code, description]}.
"""

import argparse
import json
import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

AVT = "urn:schemas-upnp-org:service:AVTransport:1"
SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/"


def soap_response(action, args):
    inner = "".join(f"<{k}>{escape(v)}</{k}>" for k, v in args)
    return (f'<?xml version="1.0"?>\n<s:Envelope xmlns:s="{SOAP_ENV}" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            f'<u:{action}Response xmlns:u="{AVT}">{inner}</u:{action}Response></s:Body></s:Envelope>')


def soap_fault(code, description):
    return (f'<?xml version="1.0"?>\n<s:Envelope xmlns:s="{SOAP_ENV}" '
            f's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><s:Fault>'
            f'<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>'
            f'<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>{code}</errorCode>'
            f'<errorDescription>{escape(description)}</errorDescription></UPnPError></detail>'
            f'</s:Fault></s:Body></s:Envelope>')


class FakeRenderer:
    def __init__(self, host="127.0.0.1", port=0, script=None, record_path=None):
        self.host = host
        self.script = dict(script or {})
        self.record_path = record_path
        self.lock = threading.Lock()
        self.recorded = []
        self.used = {}
        self.state_index = 0
        self.released = threading.Event()
        renderer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                renderer.handle(self)

            def do_POST(self):
                renderer.handle(self)

            def do_HEAD(self):
                renderer.handle(self)

        self.server = ThreadingHTTPServer((host, port), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = None

    @property
    def base(self):
        return f"http://{self.host}:{self.port}"

    @property
    def description_url(self):
        return self.base + "/description.xml"

    @property
    def control_path(self):
        return "/upnp/control/rendertransport1"

    def set_script(self, script):
        with self.lock:
            self.script = dict(script)
            self.used = {}
            self.state_index = 0

    def start(self):
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
        if self.thread:
            self.thread.join(5)

    def requests(self):
        with self.lock:
            return list(self.recorded)

    def actions(self):
        """The SOAP actions received, in order (from the SOAPAction header)."""
        out = []
        for r in self.requests():
            soap = r["headers"].get("soapaction")
            if soap:
                out.append(soap.strip('"').split("#", 1)[-1])
        return out

    # -- answering

    def description(self):
        s = self.script
        if "description" in s:
            return s["description"].replace("{base}", self.base)
        service = (f"<serviceList><service><serviceType>{escape(s.get('service_type', AVT))}</serviceType>"
                   f"<serviceId>urn:upnp-org:serviceId:AVTransport</serviceId>"
                   f"<controlURL>{escape(s.get('control_url', self.control_path))}</controlURL>"
                   f"<eventSubURL>/upnp/event/rendertransport1</eventSubURL>"
                   f"<SCPDURL>/upnp/rendertransportSCPD.xml</SCPDURL></service></serviceList>")
        name = escape(s.get("friendly_name", "Fake Renderer"))
        if s.get("embedded"):
            device = (f"<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                      f"<friendlyName>{name}</friendlyName><deviceList><device>"
                      f"<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                      f"<friendlyName>inner</friendlyName>{service}</device></deviceList></device>")
        else:
            device = (f"<device><deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>"
                      f"<friendlyName>{name}</friendlyName><UDN>uuid:fake</UDN>{service}</device>")
        url_base = ""
        if "url_base" in s:
            url_base = f"<URLBase>{escape(s['url_base'].replace('{base}', self.base))}</URLBase>"
        return (f'<?xml version="1.0"?>\n<root xmlns="urn:schemas-upnp-org:device-1-0">'
                f"<specVersion><major>1</major><minor>0</minor></specVersion>{url_base}{device}</root>")

    def next_answer(self, key, answers):
        i = self.used.get(key, 0)
        self.used[key] = i + 1
        return answers[min(i, len(answers) - 1)]

    def default_answer(self, action):
        if action == "GetTransportInfo":
            states = self.script.get("states", ["PLAYING"])
            state = states[min(self.state_index, len(states) - 1)]
            self.state_index += 1
            args = [] if state is None else [("CurrentTransportState", state)]
            args += [("CurrentTransportStatus", "OK"), ("CurrentSpeed", "1")]
            return {"body": soap_response(action, args)}
        return {"body": soap_response(action, [])}

    def handle(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length > 0 else b""
        entry = {"method": h.command, "path": h.path,
                 "headers": {k.lower(): v for k, v in h.headers.items()},
                 "body": body.decode("utf-8", "replace")}
        with self.lock:
            self.recorded.append(entry)
            if self.record_path:
                with open(self.record_path, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            soap = entry["headers"].get("soapaction", "")
            action = soap.strip('"').split("#", 1)[-1] if soap else None
            path = h.path.split("?", 1)[0]
            paths = self.script.get("paths", {})
            if path in paths:
                answer = paths[path]
            elif h.command in ("GET", "HEAD") and path == "/description.xml":
                answer = {"body": self.description(), "headers": {"Content-Type": 'text/xml; charset="utf-8"'}}
            elif h.command == "POST" and action:
                scripted = self.script.get("actions", {}).get(action)
                answer = self.next_answer(action, scripted) if scripted else self.default_answer(action)
            else:
                answer = {"status": 404, "body": ""}
        self.send(h, answer)

    def send(self, h, answer):
        if answer.get("hang"):
            self.released.wait()
            return
        if answer.get("delay"):
            self.released.wait(answer["delay"])
        status = answer.get("status", 200)
        body = answer.get("body", "")
        if "fault" in answer:
            status = answer.get("status", 500)
            body = soap_fault(*answer["fault"])
        data = body.encode() if isinstance(body, str) else body
        h.send_response(status)
        headers = {"Content-Type": 'text/xml; charset="utf-8"'}
        headers.update(answer.get("headers", {}))
        for k, v in headers.items():
            h.send_header(k, v)
        h.send_header("Content-Length", str(len(data)))
        h.end_headers()
        if h.command != "HEAD":
            h.wfile.write(data)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script")
    p.add_argument("--record")
    a = p.parse_args()
    script = {}
    if a.script:
        with open(a.script) as f:
            script = json.load(f)
    r = FakeRenderer(a.host, a.port, script, a.record).start()
    print(f"PORT {r.port}", flush=True)
    done = threading.Event()
    # Leave straight from the handler: one that set the event would take its
    # lock, which the interrupted main thread may hold at that moment (waking
    # for the end of standard input, which the harness closes just before its
    # SIGTERM), and the renderer would never end.
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    done.wait()
    r.released.set()
    os._exit(0)


if __name__ == "__main__":
    main()
