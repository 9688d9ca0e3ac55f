#!/usr/bin/env python3
"""The installed program, as a packager's install lays it out.

Installs the build tree into a DESTDIR of its own (with kivo-local, the same app over the
local stand-in server), checks the layout (the executable's run path, the desktop file,
the AppStream metainfo and the icons, each as their validators see them), then starts the
installed programs on an Xvfb display of its own with a clean HOME, from nothing but the
DESTDIR:
- kivo-local loads the core library and the platform-keys plug-in from the installed
  private library folder;
- kivo shows its first screen (the lock page under the owner prompt) with the app mark as
  its window icon, and draws its window the same, pixel for pixel (the prompt's own window
  left out: its text cursor blinks), with no fonts on the system at all as with the
  system's Inter and JetBrains Mono: its text is in its own fonts.

usage: installed_app_check.py <build tree> <install prefix> <private library folder>
       <output folder>
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from check_steps import fail, run

ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256, 512]
TIMEOUT = 60


def wait_for(what, condition, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.2)
    fail(f"timed out waiting for {what}")


def fontconfig_file(folder, name, font_dirs):
    path = os.path.join(folder, name)
    dirs = "".join(f"  <dir>{d}</dir>\n" for d in font_dirs) or "  <dir>/nonexistent/kivo-no-fonts</dir>\n"
    cache = os.path.join(folder, name + ".cache")
    with open(path, "w") as f:
        f.write(f'<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
                f"<fontconfig>\n{dirs}  <cachedir>{cache}</cachedir>\n</fontconfig>\n")
    return path


class Screen:
    """An Xvfb display whose frame buffer is an XWD file."""

    def __init__(self, folder):
        self.fbdir = os.path.join(folder, "fb")
        os.makedirs(self.fbdir)
        read_fd, write_fd = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24", "-fbdir", self.fbdir,
             "-nolisten", "tcp"], pass_fds=[write_fd], stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            fail("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        self.process.terminate()
        self.process.wait()

    def frame(self):
        """(width, height, rows of BGRX bytes) of the screen."""
        with open(os.path.join(self.fbdir, "Xvfb_screen0"), "rb") as f:
            data = f.read()
        header = struct.unpack(">25I", data[:100])
        header_size, width, height, bits, bytes_per_line, ncolors = (
            header[0], header[4], header[5], header[11], header[12], header[19])
        if bits != 32:
            fail(f"the frame buffer has {bits} bits a pixel")
        start = header_size + ncolors * 12
        rows = [data[start + y * bytes_per_line:start + y * bytes_per_line + width * 4] for y in range(height)]
        return width, height, rows

    def windows(self):
        """The viewable top-level windows: [(id, name, (x, y, width, height))]."""
        out = subprocess.run(["xwininfo", "-display", self.display, "-root", "-children"],
                             capture_output=True, text=True).stdout
        found = []
        for line in out.splitlines():
            m = re.match(r'\s*(0x[0-9a-f]+) "([^"]*)":.* (\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s', line + " ")
            if not m:
                continue
            state = subprocess.run(["xwininfo", "-display", self.display, "-id", m.group(1)],
                                   capture_output=True, text=True).stdout
            if "IsViewable" in state:
                width, height, x, y = (int(v) for v in m.group(3, 4, 5, 6))
                found.append((m.group(1), m.group(2), (x, y, width, height)))
        return found


def write_png(path, width, height, rows):
    raw = bytearray()
    for row in rows:
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = row[2::4], row[1::4], row[0::4]
        raw += b"\0" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def window_content(rows, windows):
    """The main window's pixels, with every other window over it blanked (the owner
    prompt, whose text cursor blinks): None while there is no main window."""
    main = [w for w in windows if w[1] == "Kivo" and w[2][2] > 100]
    if not main:
        return None
    x, y, width, height = main[0][2]
    content = [bytearray(row[x * 4:(x + width) * 4]) for row in rows[y:y + height]]
    for _, _, (ox, oy, ow, oh) in (w for w in windows if w is not main[0]):
        for row in range(max(oy, y), min(oy + oh, y + height)):
            left, right = max(ox, x) - x, min(ox + ow, x + width) - x
            if left < right:
                content[row - y][left * 4:right * 4] = bytes((right - left) * 4)
    return content


def drawn_pixels(content):
    """How many pixels differ from the most common colour."""
    counts = {}
    for row in content[::4]:
        for i in range(0, len(row), 16):
            counts[bytes(row[i:i + 3])] = counts.get(bytes(row[i:i + 3]), 0) + 1
    return sum(counts.values()) - max(counts.values(), default=0)


class App:
    def __init__(self, screen, program, home, env):
        self.screen = screen
        self.log = open(os.path.join(home, "log.txt"), "w")
        self.process = subprocess.Popen(["dbus-run-session", "--", program], env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)

    def pid(self):
        """The pid of the program itself (the child of dbus-run-session)."""
        out = subprocess.run(["pgrep", "-P", str(self.process.pid), "-x", "kivo|kivo-local"],
                             capture_output=True, text=True).stdout.split()
        return int(out[0]) if out else None

    def maps(self):
        pid = self.pid()
        if pid is None:
            return ""
        try:
            with open(f"/proc/{pid}/maps") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.log.close()


def clean_env(folder, screen, fonts_conf):
    home = tempfile.mkdtemp(prefix="home-", dir=folder)
    runtime = os.path.join(home, "run")
    os.makedirs(runtime, mode=0o700)
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": home,
        "XDG_RUNTIME_DIR": runtime,
        "DISPLAY": screen.display,
        "QT_QPA_PLATFORM": "xcb",
        "QT_QUICK_BACKEND": "software",
        "NO_AT_BRIDGE": "1",
        "FONTCONFIG_FILE": fonts_conf,
        "LANG": "C.UTF-8",
    }
    return home, env


def settled_frame(screen, app, what):
    """The main window once it shows something and has stopped changing for two seconds."""
    state = {"last": None, "since": 0.0}

    def settled():
        if app.process.poll() is not None:
            fail(f"{what} exited {app.process.returncode}; its log:\n{open(app.log.name).read()}")
        windows = screen.windows()
        _, _, rows = screen.frame()
        content = window_content(rows, windows)
        if content is None or drawn_pixels(content) < 50:
            state["last"] = None
            return None
        now = time.monotonic()
        if (content, windows) != state["last"]:
            state["last"], state["since"] = (content, windows), now
            return None
        return (content, windows) if now - state["since"] >= 2.0 else None

    return wait_for(f"{what} to show its first screen", settled)


def check_layout(root, prefix, private_dir):
    usr = root + prefix
    kivo = os.path.join(usr, "bin", "kivo")
    for path in [kivo, os.path.join(usr, private_dir, "libkivo_ffi.so"),
                 os.path.join(usr, private_dir, "libkivo_platform_keys.so")]:
        if not os.path.isfile(path):
            fail(f"{path} is not installed")
    dynamic = run(["readelf", "-d", kivo])
    expected = "$ORIGIN/" + os.path.relpath(os.path.join(prefix, private_dir), os.path.join(prefix, "bin"))
    if f"[{expected}]" not in dynamic:
        fail(f"kivo's run path is not {expected}:\n{dynamic}")
    share = os.path.join(usr, "share")
    run(["desktop-file-validate", os.path.join(share, "applications", "app.kivo.Kivo.desktop")])
    run(["appstreamcli", "validate", "--no-net", os.path.join(share, "metainfo", "app.kivo.Kivo.metainfo.xml")])
    with open(os.path.join(share, "applications", "app.kivo.Kivo.desktop")) as f:
        if "Icon=app.kivo.Kivo\n" not in f.read():
            fail("the desktop file names another icon")
    icons = os.path.join(share, "icons", "hicolor")
    wanted = [f"{n}x{n}/apps/app.kivo.Kivo.png" for n in ICON_SIZES]
    wanted += ["scalable/apps/app.kivo.Kivo.svg", "symbolic/apps/app.kivo.Kivo-symbolic.svg"]
    for rel in wanted:
        if not os.path.isfile(os.path.join(icons, rel)):
            fail(f"the icon {rel} is not installed")
    for n in ICON_SIZES:
        with open(os.path.join(icons, f"{n}x{n}/apps/app.kivo.Kivo.png"), "rb") as f:
            width, height = struct.unpack(">II", f.read(24)[16:24])
        if (width, height) != (n, n):
            fail(f"the {n}x{n} icon is {width}x{height}")
    return usr


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    build, prefix, private_dir, out = sys.argv[1:]
    for tool in ["Xvfb", "xwininfo", "xprop", "dbus-run-session", "desktop-file-validate", "appstreamcli"]:
        if not shutil.which(tool):
            print(f"SKIP: {tool} is missing (scripts/install-deps.sh)")
            return 0
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    folder = tempfile.mkdtemp(prefix="kivo-installed-")
    screen = None
    try:
        root = os.path.join(folder, "root")
        env = dict(os.environ, DESTDIR=root)
        run(["cmake", "--install", build], env=env)
        run(["cmake", "--install", build, "--component", "local"], env=env)
        usr = check_layout(root, prefix, private_dir)
        installed_lib = os.path.join(usr, private_dir)

        screen = Screen(folder)
        no_fonts = fontconfig_file(folder, "no-fonts.conf", [])
        system_fonts = fontconfig_file(folder, "system-fonts.conf",
                                       ["/usr/share/fonts/opentype/inter", "/usr/share/fonts/truetype/jetbrains-mono"])

        # kivo-local starts its engine: the core library comes from the installed folder.
        home, app_env = clean_env(folder, screen, no_fonts)
        app = App(screen, os.path.join(usr, "bin", "kivo-local"), home, app_env)
        try:
            maps = wait_for("kivo-local to load the core library",
                            lambda: (m := app.maps()) and "libkivo_ffi.so" in m and m)
            for lib in ["libkivo_ffi.so", "libkivo_platform_keys.so"]:
                if os.path.join(installed_lib, lib) not in maps:
                    fail(f"kivo-local did not load {lib} from {installed_lib}:\n"
                         + "\n".join(line for line in maps.splitlines() if "kivo" in line))
        finally:
            app.stop()

        frames = {}
        for name, conf in [("no-fonts", no_fonts), ("system-fonts", system_fonts)]:
            home, app_env = clean_env(folder, screen, conf)
            app = App(screen, os.path.join(usr, "bin", "kivo"), home, app_env)
            try:
                content, windows = settled_frame(screen, app, f"kivo ({name})")
                width, height, rows = screen.frame()
                write_png(os.path.join(out, f"first-screen-{name}.png"), width, height, rows)
                frames[name] = content
                if name == "no-fonts":
                    window = next(w[0] for w in windows if w[1] == "Kivo" and w[2][2] > 100)
                    icon = run(["xprop", "-display", screen.display, "-id", window, "-notype", "_NET_WM_ICON"])
                    for n in [16, 32, 48]:
                        if f"Icon ({n} x {n})" not in icon:
                            fail(f"the window has no {n}x{n} icon: {icon[:200]}")
            finally:
                app.stop()
        if frames["no-fonts"] != frames["system-fonts"]:
            differing = sum(a != b for a, b in zip(frames["no-fonts"], frames["system-fonts"]))
            fail(f"the first screen differs in {differing} rows with and without the system's fonts "
                 f"(both in {out})")
        print(f"the installed kivo's first screen is in {out}")
        return 0
    finally:
        if screen:
            screen.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
