"""Drives headless Chromium through chromedriver (WebDriver over HTTP, standard library only)
against a running tovix that serves the example content and template.

Usage: browser.py BASE_URL CONTENT_JSON SCRATCH_DIR
Prints one "ok   - ..." or "FAIL - ..." line per check; exit status 0 when all passed,
1 when a check failed, 3 when the browser could not be brought up at all.
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

BASE, CONTENT, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
with open(CONTENT, encoding="utf-8") as f:
    TEXTS = {m["id"]: m["text"] for m in json.load(f)["messages"]}
MAX_ID = max(TEXTS)
failed = 0


def report(ok, what, detail=""):
    global failed
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok or not detail else "\n       " + detail))
    failed += 0 if ok else 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """A WebDriver session: one chromedriver process and one headless Chromium."""

    def __init__(self):
        self.port = free_port()
        self.profile = tempfile.mkdtemp(prefix="profile-", dir=SCRATCH)
        self.log = open(os.path.join(SCRATCH, "chromedriver.log"), "w")
        self.process = subprocess.Popen(
            [shutil.which("chromedriver"), "--port=%d" % self.port],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while True:
            try:
                self.call("GET", "/status")
                break
            except (OSError, urllib.error.URLError):
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise RuntimeError("chromedriver did not come up")
                time.sleep(0.1)
        args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + self.profile, "--window-size=1280,900"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": shutil.which("chromium"), "args": args},
            "timeouts": {"pageLoad": 15000, "script": 5000}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.port, path), data=data, method=method,
            headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return json.load(answer)["value"]
        except urllib.error.HTTPError as error:
            raise RuntimeError("%s %s: %s" % (method, path, error.read().decode(errors="replace")[:500]))

    def do(self, method, what, body=None):
        return self.call(method, "/session/%s%s" % (self.session, what), body)

    def go(self, path):
        self.do("POST", "/url", {"url": BASE + path})

    def js(self, script):
        return self.do("POST", "/execute/sync", {"script": script, "args": []})

    def cdp(self, command, params):
        return self.do("POST", "/goog/cdp/execute", {"cmd": command, "params": params})

    def press(self, key):
        self.do("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
            {"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}]})

    def swipe(self, x0, x1, y=300):
        """A one-finger swipe across the page from x0 to x1 (CSS pixels), in about 0.2 s."""
        self.cdp("Input.dispatchTouchEvent", {"type": "touchStart", "touchPoints": [{"x": x0, "y": y}]})
        for step in range(1, 13):
            self.cdp("Input.dispatchTouchEvent",
                     {"type": "touchMove", "touchPoints": [{"x": x0 + (x1 - x0) * step // 12, "y": y}]})
            time.sleep(0.016)
        self.cdp("Input.dispatchTouchEvent", {"type": "touchEnd", "touchPoints": []})

    def click(self, selector):
        element = self.do("POST", "/element", {"using": "css selector", "value": selector})
        self.do("POST", "/element/%s/click" % next(iter(element.values())), {})

    def path(self):
        return self.do("GET", "/url")[len(BASE):]

    def wait_path(self, wanted, seconds=10):
        """Waits until the page at `wanted` has loaded; gives the path finally seen."""
        deadline = time.monotonic() + seconds
        while True:
            seen = self.path()
            if seen == wanted and self.js("return document.readyState") == "complete":
                return seen
            if time.monotonic() > deadline:
                return seen
            time.sleep(0.05)

    def screenshot(self, name):
        target = os.path.join(SCRATCH, name)
        with open(target, "wb") as f:
            f.write(base64.b64decode(self.do("GET", "/screenshot")))
        return target

    def close(self):
        try:
            self.call("DELETE", "/session/%s" % self.session, timeout=10)
        except Exception:
            pass
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()


SHOWN = """return {
  title: document.title,
  number: document.getElementById("current").textContent,
  text: document.getElementById("text").innerText,
  whiteSpace: getComputedStyle(document.getElementById("text")).whiteSpace,
  prev: document.getElementById("prev").getAttribute("href"),
  next: document.getElementById("next").getAttribute("href"),
  random: document.getElementById("random").getAttribute("href"),
  background: getComputedStyle(document.body).backgroundColor,
  colour: getComputedStyle(document.body).color,
  overflow: document.documentElement.scrollWidth - window.innerWidth,
  textSize: parseFloat(getComputedStyle(document.getElementById("text")).fontSize),
  fetched: performance.getEntriesByType("resource").map(function (e) { return e.name; })
};"""


NAVIGATION = """var card = document.querySelector(".card").getBoundingClientRect();
return {
  overflow: document.documentElement.scrollWidth - window.innerWidth,
  coarse: matchMedia("(pointer: coarse)").matches,
  buttons: ["prev", "random", "next"].map(function (id) {
    var a = document.getElementById(id), box = a.getBoundingClientRect();
    return {id: id, inside: box.left >= card.left && box.right <= card.right,
            clipped: a.scrollWidth - a.clientWidth, label: a.textContent.replace(/\s+/g, " ").trim()};
  })
};"""


def ring(n):
    return (MAX_ID if n == 1 else n - 1), (1 if n == MAX_ID else n + 1)


def check_page(driver, n, where):
    """The page on screen shows message n with its neighbours."""
    shown = driver.js(SHOWN)
    prev, nxt = ring(n)
    report(shown["title"] == "Анек №%d" % n, "%s: title names %d" % (where, n), repr(shown["title"]))
    report(shown["number"] == "Анек №%d" % n, "%s: number %d shown" % (where, n), repr(shown["number"]))
    report(shown["text"] == TEXTS[n], "%s: text of %d shown as in the content file" % (where, n),
           "%r != %r" % (shown["text"], TEXTS[n]))
    report((shown["prev"], shown["next"], shown["random"]) == ("/%d" % prev, "/%d" % nxt, "/"),
           "%s: links to %d, random and %d" % (where, prev, nxt),
           repr((shown["prev"], shown["next"], shown["random"])))
    return shown


def luminance(css):
    r, g, b = [int(float(x)) for x in css[css.index("(") + 1:css.index(")")].split(",")[:3]]
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def main():
    try:
        driver = Driver()
    except Exception as error:
        print("could not start the browser: %s" % error)
        return 3
    try:
        multi = next(n for n in sorted(TEXTS) if "\n" in TEXTS[n] and 1 < n < MAX_ID - 2)
        driver.go("/%d" % multi)
        shown = check_page(driver, multi, "direct load")
        report(shown["whiteSpace"] == "pre-wrap", "text keeps its line breaks (pre-wrap)", shown["whiteSpace"])
        report("\n" in shown["text"], "multi-line text is rendered on several lines")
        report(shown["fetched"] == [], "page fetches nothing besides itself", repr(shown["fetched"]))
        light = driver.screenshot("page-light.png")

        driver.press("\ue014")  # ArrowRight
        seen = driver.wait_path("/%d" % (multi + 1))
        report(seen == "/%d" % (multi + 1), "right arrow goes to the next message", seen)
        check_page(driver, multi + 1, "after right arrow")

        driver.click("#next")
        seen = driver.wait_path("/%d" % (multi + 2))
        report(seen == "/%d" % (multi + 2), "the next link goes to the next message", seen)
        check_page(driver, multi + 2, "after the next link")

        driver.press("\ue012")  # ArrowLeft
        seen = driver.wait_path("/%d" % (multi + 1))
        report(seen == "/%d" % (multi + 1), "left arrow goes to the previous message", seen)

        driver.go("/%d" % MAX_ID)
        driver.press("\ue014")
        seen = driver.wait_path("/1")
        report(seen == "/1", "right arrow on the last message wraps to 1", seen)
        check_page(driver, 1, "after wrapping")

        driver.press("r")
        seen = driver.wait_path("/")
        report(seen == "/", "r asks for a random message", seen)
        number = driver.js("return document.getElementById('current').textContent")
        drawn = int(number.rsplit("№", 1)[1]) if "№" in number else 0
        report(1 <= drawn <= MAX_ID, "a random message is shown", repr(number))
        if 1 <= drawn <= MAX_ID:
            check_page(driver, drawn, "random")

        driver.cdp("Emulation.setEmulatedMedia",
                   {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        driver.go("/%d" % multi)
        dark = driver.js(SHOWN)
        report(luminance(dark["background"]) < 60 < luminance(dark["colour"]),
               "dark scheme: light text on a dark background", "%s on %s" % (dark["colour"], dark["background"]))
        report(luminance(shown["background"]) > 200 > luminance(shown["colour"]),
               "light scheme: dark text on a light background", "%s on %s" % (shown["colour"], shown["background"]))
        driver.screenshot("page-dark.png")

        driver.cdp("Emulation.setEmulatedMedia",
                   {"features": [{"name": "prefers-color-scheme", "value": "light"}]})
        # A narrow window used with a mouse: the buttons show their key caps unless that would not fit.
        driver.cdp("Emulation.setDeviceMetricsOverride",
                   {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": False})
        driver.go("/%d" % multi)
        narrow = driver.js(NAVIGATION)
        report(not narrow["coarse"], "390 px window: a mouse, not touch, is the pointer")
        report(narrow["overflow"] <= 0, "390 px window: no sideways scroll", "%d px" % narrow["overflow"])
        for button in narrow["buttons"]:
            report(button["inside"] and button["clipped"] <= 0,
                   "390 px window: the %s button (%s) lies whole inside the card" % (button["id"], button["label"]),
                   repr(button))
        driver.screenshot("page-390.png")

        driver.cdp("Emulation.setDeviceMetricsOverride",
                   {"width": 360, "height": 740, "deviceScaleFactor": 2, "mobile": True})
        driver.cdp("Emulation.setTouchEmulationEnabled", {"enabled": True, "maxTouchPoints": 5})
        driver.go("/%d" % multi)
        phone = driver.js(SHOWN)
        report(phone["overflow"] <= 0, "phone width: nothing sticks out sideways", "%d px" % phone["overflow"])
        report(phone["textSize"] >= 16, "phone width: text is at least 16 px", "%s px" % phone["textSize"])
        driver.screenshot("page-phone.png")

        # Swipes turn the page, whatever the history holds (here /1 before the page): a right
        # swipe from near the left edge, which browsers like to take as "back", shows the
        # previous message, not the page before in the history.
        driver.go("/1")
        driver.go("/%d" % multi)
        driver.swipe(60, 300)
        seen = driver.wait_path("/%d" % (multi - 1))
        report(seen == "/%d" % (multi - 1), "touch: a right swipe goes to the previous message", seen)
        driver.swipe(300, 60)
        seen = driver.wait_path("/%d" % multi)
        report(seen == "/%d" % multi, "touch: a left swipe goes to the next message", seen)
        print("screenshots: %s, page-dark.png, page-390.png, page-phone.png" % light)
    except Exception as error:
        report(False, "browser session", str(error))
    finally:
        driver.close()
    return 1 if failed else 0


sys.exit(main())
