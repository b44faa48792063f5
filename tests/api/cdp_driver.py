#!/usr/bin/python3
"""Drives headless Chromium over the DevTools protocol (python3-websockets)
through the record server's viewer page and prints what it saw as one JSON
object.

  cdp_driver.py CHROMIUM URL WORKDIR [out]

With "out", opens URL, waits until the element #out no longer says
"pending" and prints its text. Otherwise it starts Chromium with a private profile in WORKDIR, opens URL, waits until
the page says "Live" and shows its rows, then reads the DOM, types a
filter, switches tabs and takes a light and a dark screenshot
(WORKDIR/light.png, WORKDIR/dark.png). Exits 2 when a wait runs out.
"""

import asyncio
import base64
import json
import os
import subprocess
import sys
import time

import websockets

CHROMIUM, URL, WORK = sys.argv[1], sys.argv[2], sys.argv[3]
OUT_ONLY = len(sys.argv) > 4 and sys.argv[4] == "out"


class Page:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0

    async def call(self, method, **params):
        self.next_id += 1
        mine = self.next_id
        await self.ws.send(json.dumps({"id": mine, "method": method, "params": params}))
        while True:
            msg = json.loads(await self.ws.recv())
            if msg.get("id") == mine:
                if "error" in msg:
                    raise RuntimeError(method + ": " + json.dumps(msg["error"]))
                return msg.get("result", {})

    async def eval(self, expression):
        r = await self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError("script failed: " + json.dumps(r["exceptionDetails"]))
        return r["result"].get("value")

    async def wait_for(self, expression, what, limit=20.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if await self.eval(expression):
                return
            await asyncio.sleep(0.05)
        print(json.dumps({"timeout": what}))
        sys.exit(2)


STATE = """(() => {
  const rows = Array.from(document.querySelectorAll('#list .row'));
  const visible = rows.filter(r => !r.hidden);
  const empty = document.querySelector('#list .empty');
  return {
    title: document.title,
    state: document.getElementById('state-word').textContent,
    theme: document.documentElement.getAttribute('data-theme'),
    active: document.getElementById('count-active').textContent,
    closed: document.getElementById('count-closed').textContent,
    rows: rows.length,
    visible: visible.map(r => ({
      status: r.dataset.status,
      target: r.querySelector('.target .text').textContent,
      badge: r.querySelector('.badge').textContent,
      endpoint: r.querySelector('.cell-target .sub').textContent,
      up: r.querySelector('.up').textContent,
      route: r.querySelector('.route').textContent,
      meta: r.querySelector('.meta').textContent,
    })),
    empty: empty && !empty.hidden ? empty.textContent : null,
    note: document.getElementById('note').hidden ? null : document.getElementById('note').textContent,
    uptime: document.getElementById('uptime').hidden ? null : document.getElementById('uptime').textContent,
    plain: document.getElementById('plain').getAttribute('href'),
    images: document.querySelectorAll('img').length,
    pwned: window.__pwned === undefined ? null : String(window.__pwned),
  };
})()"""


async def main():
    port_file = os.path.join(WORK, "profile", "DevToolsActivePort")
    chrome = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--remote-debugging-port=0",
         "--user-data-dir=" + os.path.join(WORK, "profile"), "--window-size=1280,900", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
            if time.monotonic() > deadline or chrome.poll() is not None:
                print(json.dumps({"timeout": "chromium start"}))
                sys.exit(2)
            await asyncio.sleep(0.05)
        # The port, then the browser's own path.
        while True:
            with open(port_file) as f:
                lines = f.read().split("\n")
            if len(lines) >= 2 and lines[1].startswith("/devtools/browser"):
                break
            await asyncio.sleep(0.05)
        port, browser_path = lines[0].strip(), lines[1].strip()
        async with websockets.connect("ws://127.0.0.1:" + port + browser_path, max_size=None) as browser:
            b = Page(browser)
            target = await b.call("Target.createTarget", url="about:blank")
            page_id = target["targetId"]
        async with websockets.connect("ws://127.0.0.1:" + port + "/devtools/page/" + page_id,
                                      max_size=None) as ws:
            p = Page(ws)
            await p.call("Page.enable")
            await p.call("Runtime.enable")
            await p.call("Emulation.setEmulatedMedia", features=[{"name": "prefers-color-scheme", "value": "dark"}])
            await p.call("Page.navigate", url=URL)
            if OUT_ONLY:
                # Once the document is parsed: while it loads, #out can exist
                # before its "pending" text does.
                await p.wait_for("document.readyState !== 'loading' && document.getElementById('out') && "
                                 "document.getElementById('out').textContent !== 'pending'", "the page's output", 60)
                print(await p.eval("document.getElementById('out').textContent"))
                return
            await p.wait_for("document.getElementById('state-word') && "
                             "document.getElementById('state-word').textContent === 'Live' && "
                             "document.querySelectorAll('#list .row').length > 0", "live rows")
            out = {"first": await p.eval(STATE)}
            await p.eval("(() => { const f = document.getElementById('filter'); f.value = '  B.TEST ';"
                         " f.dispatchEvent(new Event('input')); return true; })()")
            out["filtered"] = await p.eval(STATE)
            await p.eval("(() => { const f = document.getElementById('filter'); f.value = 'nothing-like-this';"
                         " f.dispatchEvent(new Event('input')); return true; })()")
            out["nomatch"] = await p.eval(STATE)
            await p.eval("(() => { const f = document.getElementById('filter'); f.value = '';"
                         " f.dispatchEvent(new Event('input'));"
                         " document.getElementById('tab-closed').click(); return true; })()")
            out["closed"] = await p.eval(STATE)
            shot = await p.call("Page.captureScreenshot", format="png")
            with open(os.path.join(WORK, "dark.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            await p.eval("document.querySelector('.themes button[data-theme=light]').click()")
            out["light"] = await p.eval(STATE)
            out["stored"] = await p.eval("localStorage.getItem('veltrip.requests.theme')")
            shot = await p.call("Page.captureScreenshot", format="png")
            with open(os.path.join(WORK, "light.png"), "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            # The stored choice holds across a reload, before the body draws.
            await p.call("Page.reload")
            await p.wait_for("document.getElementById('state-word') && "
                             "document.getElementById('state-word').textContent === 'Live'", "live after reload")
            out["reloaded"] = await p.eval(STATE)
            print(json.dumps(out))
    finally:
        chrome.terminate()
        try:
            chrome.wait(10)
        except subprocess.TimeoutExpired:
            chrome.kill()


asyncio.run(main())
