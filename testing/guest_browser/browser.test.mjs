// The guest page in Debian's chromium on a private network of its own: two network
// namespaces made here and joined by a veth pair (device 10.203.0.1/24, browser
// 10.203.0.2/24, no default route), deleted afterwards. The driver (browser-driver.mjs)
// runs in the browser's namespace and starts the device's harness in the other.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.KIVO_CHROMIUM || "/usr/bin/chromium";

function ip(args) {
  return spawnSync("ip", args, { stdio: ["ignore", "ignore", "pipe"] });
}

function whyNot() {
  if (process.getuid && process.getuid() !== 0) return "needs root to make network namespaces";
  if (spawnSync("ip", ["-V"]).status !== 0) return "the ip tool (iproute2) is not installed";
  if (!existsSync(chromium)) return `no chromium at ${chromium} (apt-get install chromium)`;
  if (!existsSync(path.join(here, "node_modules", "playwright-core"))) {
    return "playwright-core is not installed (npm ci --ignore-scripts in testing/guest_browser)";
  }
  if (!process.env.KIVO_GUEST_HARNESS || !existsSync(process.env.KIVO_GUEST_HARNESS)) return "no guest harness built";
  return null;
}

const reason = whyNot();
if (reason) console.log(`# skipped: ${reason}`);

test("the guest page sends, is declined and ends in a real browser", { skip: reason || false, timeout: 900000 }, (t) => {
  const tag = String(process.pid % 100000);
  const dev = "kivo-gd" + tag;
  const br = "kivo-gb" + tag;
  try {
    const made = ip(["netns", "add", dev]);
    if (made.status !== 0) {
      t.skip("cannot make a network namespace: " + made.stderr.toString().trim());
      return;
    }
    const steps = [
      ["netns", "add", br],
      ["-n", dev, "link", "add", "kgd" + tag, "type", "veth", "peer", "name", "kgb" + tag, "netns", br],
      ["-n", dev, "addr", "add", "10.203.0.1/24", "dev", "kgd" + tag],
      ["-n", br, "addr", "add", "10.203.0.2/24", "dev", "kgb" + tag],
      ["-n", dev, "link", "set", "kgd" + tag, "up"],
      ["-n", br, "link", "set", "kgb" + tag, "up"],
      ["-n", dev, "link", "set", "lo", "up"],
      ["-n", br, "link", "set", "lo", "up"],
    ];
    for (const s of steps) {
      const r = ip(s);
      if (r.status !== 0) {
        t.skip(`cannot set up the namespaces (ip ${s.join(" ")}): ${r.stderr.toString().trim()}`);
        return;
      }
    }
    const run = spawnSync("ip", ["netns", "exec", br, process.execPath, path.join(here, "browser-driver.mjs")], {
      stdio: "inherit",
      env: Object.assign({}, process.env, { KIVO_DEVICE_NS: dev, KIVO_CHROMIUM: chromium }),
    });
    assert.equal(run.status, 0, "the browser driver failed");
  } finally {
    ip(["netns", "del", br]);
    ip(["netns", "del", dev]);
  }
});
