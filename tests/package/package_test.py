#!/usr/bin/env python3
"""The Debian packages as a user gets them: made with CPack from this build,
unpacked with dpkg -x into a temporary root, and the installed program run
from there against the installed demo backend.

Usage: package_test.py BUILD_DIR   (exit status 77: skipped)
"""
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def line_from(proc, timeout_s, want):
    """The first line of proc's pipe that contains `want`, waiting at most timeout_s."""
    stream = proc.stderr if want == "painel" else proc.stdout
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], deadline - time.monotonic())
        if not ready:
            break
        line = stream.readline()
        if not line:
            break
        if want in line:
            return line.strip()
    raise AssertionError(f"no line with {want!r} within {timeout_s} s")


def call(port, path, body=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=None if body is None else json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as r:
        data = r.read()
        return data if path == "/" else json.loads(data)


def main():
    build = os.path.abspath(sys.argv[1])
    for tool in ("dpkg-deb", "cpack"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is missing (sudo apt-get install dpkg-dev cmake)")
            return SKIP
    tmp = tempfile.mkdtemp(prefix="velmora-package-")
    children = []
    try:
        debs = os.path.join(tmp, "debs")
        subprocess.run(["cpack", "-G", "DEB", "-B", debs], cwd=build, check=True, stdout=subprocess.DEVNULL)
        made = {f.split("_")[0]: f for f in os.listdir(debs) if f.endswith(".deb")}
        assert sorted(made) == ["velmora", "velmora-demo"], made
        root = os.path.join(tmp, "root")
        for deb in made.values():
            subprocess.run(["dpkg-deb", "-x", os.path.join(debs, deb), root], check=True)
        usr = os.path.join(root, "usr")
        for f in ("bin/velmora", "bin/velmora-cable-setup", "bin/velmora-demo-backend", "lib/velmora/velmora-capture.so",
                  "share/velmora/painel.html", "share/applications/velmora.desktop",
                  "share/icons/hicolor/scalable/apps/velmora.svg", "share/metainfo/app.velmora.Velmora.metainfo.xml",
                  "share/doc/velmora/examples/modprobe.d/velmora.conf",
                  "share/doc/velmora/examples/modules-load.d/velmora.conf", "share/doc/velmora/copyright",
                  "share/doc/velmora-demo/copyright"):
            assert os.path.isfile(os.path.join(usr, f)), f"{f} is not in the packages"
        demo_files = subprocess.run(["dpkg-deb", "-c", os.path.join(debs, made["velmora-demo"])], check=True, capture_output=True, text=True).stdout
        assert "./usr/bin/velmora-demo-backend" in demo_files and "./usr/bin/velmora\n" not in demo_files, \
            "the demo backend is a package of its own"

        home = os.path.join(tmp, "home")
        os.makedirs(home)
        demo = subprocess.Popen([os.path.join(usr, "bin/velmora-demo-backend"), "--data", os.path.join(tmp, "demo"),
                                 "--port", "0", "--provisioning-s", "1"], stdout=subprocess.PIPE, text=True)
        children.append(demo)
        _, _, url, ca = line_from(demo, 30, "ready").split()
        port = free_port()
        env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, "cache"), VELMORA_WINDOW="none",
                   VELMORA_PORT=str(port), VELMORA_BACKEND=url, VELMORA_CA_FILE=ca, VELMORA_WEBCAM="test-pattern",
                   VELMORA_VCAM="y4m:" + os.path.join(tmp, "vcam.y4m"))

        check = subprocess.run([os.path.join(usr, "bin/velmora"), "--check"], env=env, capture_output=True, text=True, timeout=60)
        assert "✓ módulo de captura (câmeras e vídeos): carregado" in check.stdout, check.stdout
        assert f"✓ servidor da Velmora ({url})" in check.stdout, check.stdout
        assert check.returncode == (0 if "✗" not in check.stdout else 1), check

        velmora = subprocess.Popen([os.path.join(usr, "bin/velmora")], env=env, stderr=subprocess.PIPE, text=True)
        children.append(velmora)
        line_from(velmora, 30, "painel")
        assert b"<html" in call(port, "/"), "the installed panel is served"
        assert call(port, "/api/auth", {"mode": "registrar", "email": "pacote@exemplo.com", "senha": "s3nha"})["ok"]
        assert call(port, "/api/start", {"persona_id": None, "mode": "voz"})["ok"]
        deadline = time.monotonic() + 60
        state = None
        while time.monotonic() < deadline and state != "live":
            state = call(port, "/api/status")["state"]
            time.sleep(0.2)
        assert state == "live", f"the session is {state}"
        assert call(port, "/api/stop", {})["ok"]
        print("ok: the packages install and the installed program runs against the installed demo backend")
        return 0
    finally:
        for child in children:
            child.terminate()
            try:
                child.wait(timeout=10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
