#!/usr/bin/env python3
"""The build tree makes the Debian package: cpack -G DEB gives a kivo_*.deb that holds the
installed program (and not the local demo build), whose dependencies are the names of
Debian packages (found by dpkg-shlibdeps) that apt resolves here, and which lintian
passes without errors where the tree installs under /usr.

usage: deb_package_check.py <build tree> <install prefix> <private library folder>
       <output folder>
"""
import glob
import os
import shutil
import subprocess
import sys

from check_steps import fail, run


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    build, prefix, private_dir, out = sys.argv[1:]
    for tool in ["cpack", "dpkg-deb", "dpkg-shlibdeps"]:
        if not shutil.which(tool):
            print(f"SKIP: {tool} is missing (scripts/install-deps.sh)")
            return 0
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-G", "DEB", "-B", out])
    debs = glob.glob(os.path.join(out, "kivo_*.deb"))
    if len(debs) != 1:
        fail(f"cpack made {debs} in {out}")
    deb = debs[0]

    fields = {}
    for line in run(["dpkg-deb", "-f", deb]).splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    depends = [d.split()[0] for d in fields.get("Depends", "").split(",") if d.strip()]
    for package in ["libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6quick6", "libqt6widgets6",
                    "libpam0g", "qml6-module-qtquick-controls"]:
        if package not in depends:
            fail(f"the package does not depend on {package}: {fields.get('Depends')}")
    if fields.get("Architecture") != "amd64" and fields.get("Architecture") != run(
            ["dpkg", "--print-architecture"]).strip():
        fail(f"the package is for {fields.get('Architecture')}")

    files = {line.split()[-1].lstrip(".") for line in run(["dpkg-deb", "-c", deb]).splitlines()}
    lib = os.path.join(prefix, private_dir)
    for path in [f"{prefix}/bin/kivo", f"{lib}/libkivo_ffi.so", f"{lib}/libkivo_platform_keys.so",
                 f"{prefix}/share/applications/app.kivo.Kivo.desktop",
                 f"{prefix}/share/metainfo/app.kivo.Kivo.metainfo.xml",
                 f"{prefix}/share/icons/hicolor/scalable/apps/app.kivo.Kivo.svg",
                 f"{prefix}/share/icons/hicolor/48x48/apps/app.kivo.Kivo.png"]:
        if path not in files:
            fail(f"the package lacks {path}")
    if f"{prefix}/bin/kivo-local" in files:
        fail("the package holds kivo-local")

    # apt resolves every dependency by name (a simulation: nothing is installed).
    if os.geteuid() == 0 and shutil.which("apt-get"):
        run(["apt-get", "install", "-s", "--no-install-recommends", os.path.abspath(deb)])
    if prefix == "/usr" and shutil.which("lintian"):
        result = subprocess.run(["lintian", "--fail-on", "error", "--no-tag-display-limit", deb],
                                capture_output=True, text=True)
        print(result.stdout, end="")
        if result.returncode != 0:
            fail(f"lintian reports errors:\n{result.stdout}{result.stderr}")
    print(f"{os.path.basename(deb)}: Depends: {fields.get('Depends')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
