"""Opens one page in headless Chromium and answers questions about it over the DevTools protocol.

Chromium speaks the protocol over two pipes (--remote-debugging-pipe: it reads commands on its
file descriptor 3 and writes on 4, each message JSON ended by a NUL byte), so nothing but the
standard library is needed and no port is opened.

    cdp_page.py CHROMIUM URL PROFILE_DIR

Then one command per line on standard input, one answer line on standard output:
    wait SECONDS EXPRESSION   evaluates until the value is truthy: "ok <json>" or "timeout <json>"
    get EXPRESSION            "ok <json>" with the value
    shot FILE WIDTH HEIGHT    a PNG of the page: "ok"
    frozen URL                loads URL with no live push and no fetch (EventSource and fetch
                              never answer, window.frozen is true): the page shows only what it
                              was sent with. "ok"
"""
import base64
import json
import os
import subprocess
import sys
import time


class Browser:
    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()

        def wire():
            # Copies first: the pipe ends may already be 3 or 4, and dup2 onto itself would keep
            # their close-on-exec flag.
            read_end, write_end = os.dup(to_child_r), os.dup(from_child_w)
            os.dup2(read_end, 3)
            os.dup2(write_end, 4)

        self.proc = subprocess.Popen(
            [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"],
            preexec_fn=wire, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.next_id = 0
        self.buffer = b""
        self.session = None

    def call(self, method, params=None, session=True):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        os.write(self.to_child, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_child, 65536)
                if not chunk:
                    raise RuntimeError("chromium ended")
                self.buffer += chunk
            raw, self.buffer = self.buffer.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(json.dumps(reply["error"]))
                return reply.get("result", {})

    def open(self, url):
        target = self.call("Target.createTarget", {"url": url}, session=False)["targetId"]
        self.session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def close(self):
        try:
            self.call("Browser.close", session=False)
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# Takes the page's ways to learn anything after it was sent.
FROZEN = ("window.frozen=true;"
          "window.EventSource=function(){this.close=function(){};this.addEventListener=function(){};};"
          "window.fetch=function(){return new Promise(function(){});};")


def main():
    chromium, url, profile = sys.argv[1:4]
    browser = Browser(chromium, profile)
    try:
        browser.open(url)
        print("ready", flush=True)
        for line in sys.stdin:
            words = line.rstrip("\n").split(" ", 2)
            if words[0] == "wait":
                deadline = time.monotonic() + float(words[1])
                value = None
                while True:
                    try:
                        value = browser.evaluate(words[2])
                    except RuntimeError:
                        value = None
                    if value or time.monotonic() > deadline:
                        break
                    time.sleep(0.1)
                print(("ok " if value else "timeout ") + json.dumps(value), flush=True)
            elif words[0] == "get":
                print("ok " + json.dumps(browser.evaluate(line.rstrip("\n")[4:])), flush=True)
            elif words[0] == "frozen":
                browser.call("Page.enable")
                browser.call("Page.addScriptToEvaluateOnNewDocument", {"source": FROZEN})
                browser.call("Page.navigate", {"url": words[1]})
                print("ok", flush=True)
            elif words[0] == "shot":
                path, width, height = line.split()[1:4]
                browser.call("Emulation.setDeviceMetricsOverride",
                             {"width": int(width), "height": int(height), "deviceScaleFactor": 1, "mobile": False})
                time.sleep(1.0)  # one more push, drawn at the new size
                data = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
                with open(path, "wb") as f:
                    f.write(base64.b64decode(data))
                print("ok", flush=True)
            else:
                print("error unknown command", flush=True)
    finally:
        browser.close()


if __name__ == "__main__":
    main()
