#!/usr/bin/env python3
"""velmora.exe under wine64 against the demo backend running natively.

The demo backend's test CA goes into the Wine prefix's ROOT store, as a
Windows user would trust it, and the program gets no VELMORA_CA_FILE: the
backend client and the media WebSocket both have to find it there. Then a
whole "gpu" session: register, save a persona, start with the test pattern
and a y4m virtual camera, see transformed frames arrive, stop.

  smoke.py VELMORA_EXE DEMO_BINARY WINE64

The Wine prefix is the caller's (WINEPREFIX), made and ended by
scripts/windows-test.
"""

import base64
import hashlib
import http.client
import json
import os
import selectors
import socket
import ssl
import subprocess
import sys
import tempfile
import time

# A 32x32 JPEG of one orange (blue-green-red 40, 120, 220), unlike any of the test pattern's bars.
FACE_JPEG = base64.b64decode(
    "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAA0JCgsKCA0LCgsODg0PEyAVExISEyccHhcgLikxMC4pLSwzOko+MzZGNywtQFdBRkxOUlNSMj5aYVpQ"
    "YEpRUk//2wBDAQ4ODhMREyYVFSZPNS01T09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT09PT0//wAARCAAgACAD"
    "ASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAwQFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKB"
    "kaEII0KxwRVS0fAkM2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZ"
    "mqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEBAQEBAQAAAAAAAAECAwQF"
    "BgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRobHBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5"
    "OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOEhYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX"
    "2Nna4uPk5ebn6Onq8vP09fb3+Pn6/9oADAMBAAIRAxEAPwCxRRRXzx9CFFFFABRRRQAUUUUAf//Z"
)
ORANGE_BGR = (40, 120, 220)
WAV = b"RIFF\0\0\0\0WAVE"
WIDTH, HEIGHT = 640, 480


class SmokeFailure(Exception):
    pass


def step(text):
    print(f"windows smoke: {text}", file=sys.stderr, flush=True)


def read_line_until(stream, wanted, deadline_s, keep):
    """Lines of `stream` until one contains `wanted`, within `deadline_s` seconds."""
    selector = selectors.DefaultSelector()
    selector.register(stream, selectors.EVENT_READ)
    end = time.monotonic() + deadline_s
    buffered = b""
    while time.monotonic() < end:
        if not selector.select(end - time.monotonic()):
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        buffered += chunk
        while b"\n" in buffered:
            line, buffered = buffered.split(b"\n", 1)
            text = line.decode("utf-8", "replace")
            keep.append(text)
            if wanted in text:
                return text
    raise SmokeFailure(f"no line with {wanted!r} within {deadline_s} s; seen: {keep[-10:]}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Panel:
    """The program's control API on 127.0.0.1."""

    def __init__(self, port):
        self.port = port

    def exchange(self, method, path, body=None):
        """The answer's text; any status but 200 is a failure."""
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            data = json.dumps(body).encode() if body is not None else None
            headers = {"Content-Type": "application/json"} if data is not None else {}
            c.request(method, path, body=data, headers=headers)
            answer = c.getresponse()
            text = answer.read().decode("utf-8", "replace")
            if answer.status != 200:
                raise SmokeFailure(f"{method} {path}: HTTP {answer.status}: {text[:300]}")
            return text
        finally:
            c.close()

    def call(self, method, path, body=None):
        return json.loads(self.exchange(method, path, body))

    def page(self, path):
        return self.exchange("GET", path)

    def post(self, path, body):
        return self.call("POST", path, body)

    def get(self, path):
        return self.call("GET", path)


def eventually(check, deadline_s, what):
    """`check()` until it gives something true, within `deadline_s`; the program runs on its own clock."""
    end = time.monotonic() + deadline_s
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise SmokeFailure(f"{what}: not within {deadline_s} s")
        time.sleep(0.2)


def trust_in_root_store(wine64, ca_pem_path):
    """Adds the CA to the ROOT store of the Wine prefix's machine, as the certificate import does on Windows."""
    with open(ca_pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    thumbprint = hashlib.sha1(der).hexdigest().upper()
    # A serialized certificate: property 32 (the encoded certificate), flags 1, length, the DER bytes.
    blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
    key = rf"HKLM\Software\Microsoft\SystemCertificates\Root\Certificates\{thumbprint}"
    subprocess.run([wine64, "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)


def windows_path(wine64, unix_path):
    winepath = os.path.join(os.path.dirname(wine64), "winepath")
    tool = [winepath] if os.path.exists(winepath) else [wine64, "winepath"]
    out = subprocess.run(tool + ["-w", unix_path], check=True, capture_output=True, text=True, timeout=120)
    return out.stdout.strip()


def y4m_frames(path):
    """The number of whole frames in the y4m file and the last one's centre-right pixel in blue-green-red."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return 0, None
    header_end = data.find(b"\n")
    if header_end < 0:
        return 0, None
    frame_bytes = len(b"FRAME\n") + WIDTH * HEIGHT * 3 // 2
    count = (len(data) - header_end - 1) // frame_bytes
    if count == 0:
        return 0, None
    start = header_end + 1 + (count - 1) * frame_bytes + len(b"FRAME\n")
    x, y = 530, 370
    luma = data[start + y * WIDTH + x]
    chroma_at = (y // 2) * (WIDTH // 2) + x // 2
    cb = data[start + WIDTH * HEIGHT + chroma_at] - 128
    cr = data[start + WIDTH * HEIGHT * 5 // 4 + chroma_at] - 128
    clamp = lambda v: max(0, min(255, round(v)))
    bgr = (clamp(luma + 1.772 * cb), clamp(luma - 0.344136 * cb - 0.714136 * cr), clamp(luma + 1.402 * cr))
    return count, bgr


def near(a, b, tolerance):
    return sum((x - y) ** 2 for x, y in zip(a, b)) ** 0.5 < tolerance


def run(exe, demo, wine64, scratch):
    demo_log, app_log = [], []
    step("starting the demo backend natively")
    demo_proc = subprocess.Popen([demo, "--data", os.path.join(scratch, "demo"), "--port", "0",
                                  "--provisioning-s", "0.2", "--initial-credits", "1000"],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    app = None
    try:
        ready = read_line_until(demo_proc.stdout, " ready ", 30, demo_log)
        _, _, url, ca = ready.split()

        port = free_port()
        camera = os.path.join(scratch, "camera.y4m")
        env = dict(os.environ)
        env.pop("VELMORA_CA_FILE", None)
        env.update({"VELMORA_PORT": str(port), "VELMORA_BACKEND": url, "VELMORA_WINDOW": "none",
                    "VELMORA_WEBCAM": "test-pattern", "VELMORA_VCAM": "y4m:" + windows_path(wine64, camera)})
        step(f"starting velmora.exe under wine64 on port {port}")
        app = subprocess.Popen([wine64, exe], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               stdin=subprocess.DEVNULL, cwd=os.path.dirname(exe))
        read_line_until(app.stderr, "painel de controle em", 120, app_log)
        panel = Panel(port)
        page = panel.page("/")
        if "<html" not in page.lower() or "/api/status" not in page:
            raise SmokeFailure(f"the control panel's page is not served whole: {page[:200]!r}")
        step(f"the control panel's page served ({len(page)} characters)")

        # Certificate checks are on: an authority nobody trusts yet is refused.
        refused = panel.post("/api/auth", {"mode": "registrar", "email": "windows@exemplo.com", "senha": "s"})
        if refused.get("ok") is not False or "certif" not in refused.get("error", "").lower():
            raise SmokeFailure(f"the demo's CA was trusted before anyone trusted it: {refused}")
        step(f"demo backend at {url} refused while its CA is unknown; the CA into the Wine prefix's ROOT store")
        trust_in_root_store(wine64, ca)

        auth = panel.post("/api/auth", {"mode": "registrar", "email": "windows@exemplo.com", "senha": "s"})
        if auth.get("ok") is not True:
            raise SmokeFailure(f"registration through the ROOT store's CA: {auth}")
        step("logged in")
        persona = panel.post("/api/personas", {"nome": "Laranja",
                                               "face_data": "data:image/jpeg;base64," + base64.b64encode(FACE_JPEG).decode(),
                                               "voice_data": base64.b64encode(WAV).decode(), "sync_ms": 0})
        if "id" not in persona:
            raise SmokeFailure(f"persona not saved: {persona}")
        step(f"persona {persona['id']} saved")

        started = panel.post("/api/start", {"persona_id": persona["id"], "mode": "gpu"})
        if started.get("ok") is not True:
            raise SmokeFailure(f"start refused: {started}")
        status = eventually(lambda: (lambda s: s if s.get("state") == "live" else None)(panel.get("/api/status")),
                            60, "the session going live")
        if status.get("mode") != "gpu":
            raise SmokeFailure(f"live in mode {status.get('mode')}")
        step("live in mode gpu")

        # Transformed frames keep arriving at the virtual camera, the persona's face in them.
        first, _ = eventually(lambda: (lambda c: c if c[0] > 0 else None)(y4m_frames(camera)), 30, "a first frame")
        count, bgr = eventually(lambda: (lambda c: c if c[0] >= first + 30 and c[1] and near(c[1], ORANGE_BGR, 60)
                                         else None)(y4m_frames(camera)), 30, "30 more frames with the persona's face")
        fps = panel.get("/api/status").get("fps")
        step(f"{count} frames at the virtual camera, the last one's face {bgr}; the panel says {fps} frames/s")

        stopped = panel.post("/api/stop", {})
        if stopped.get("ok") is not True:
            raise SmokeFailure(f"stop refused: {stopped}")
        eventually(lambda: panel.get("/api/status").get("state") == "idle", 30, "the session ending")
        step("stopped: idle again")
    except Exception:
        print("--- velmora.exe said:\n" + "\n".join(app_log[-20:]), file=sys.stderr)
        raise
    finally:
        for proc in (app, demo_proc):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(20)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    exe, demo, wine64 = sys.argv[1:]
    with tempfile.TemporaryDirectory(prefix="velmora-windows-smoke-") as scratch:
        try:
            run(exe, demo, wine64, scratch)
        except (SmokeFailure, subprocess.SubprocessError, OSError) as e:
            step(f"FAILED: {e}")
            return 1
    step("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
