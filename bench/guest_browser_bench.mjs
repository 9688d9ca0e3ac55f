// The guest page end to end: a 512 MiB file sent through the page in Debian's chromium to a
// guest link over a veth pair between two network namespaces (device 10.203.0.1, browser
// 10.203.0.2), made here and deleted afterwards. Printed beside two references measured
// in the same run: the page's own reading, sealing, hashing and tagging of the file in its
// worker without sending (with the page's module, and with its portable build, without
// SIMD), and Debian's curl putting the file over the same veth to a plain Beast sink. As root, after building release and installing playwright-core:
//
//   node bench/guest_browser_bench.mjs [build folder [size_mib]]
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const build = path.resolve(process.argv[2] || path.join(here, "..", "build", "release"));
const sizeMib = Number(process.argv[3] || 512);
const harness = path.join(build, "testing", "guest_browser", "kivo_guest_harness");
const sink = path.join(build, "bench", "kivo_bench_guest_sink");
const portable = path.join(build, "kivo-core", "guest", "guest_portable.wasm");
for (const f of [harness, sink, portable, "/usr/bin/chromium", "/usr/bin/curl"]) {
  if (!existsSync(f)) {
    console.error(`guest browser bench: ${f} is missing`);
    process.exit(1);
  }
}
const ip = (args) => spawnSync("ip", args, { stdio: ["ignore", "ignore", "inherit"] }).status === 0;
const tag = String(process.pid % 100000);
const dev = "kivo-bd" + tag;
const br = "kivo-bb" + tag;
let status = 1;
try {
  const steps = [
    ["netns", "add", dev],
    ["netns", "add", br],
    ["-n", dev, "link", "add", "kbd" + tag, "type", "veth", "peer", "name", "kbb" + tag, "netns", br],
    ["-n", dev, "addr", "add", "10.203.0.1/24", "dev", "kbd" + tag],
    ["-n", br, "addr", "add", "10.203.0.2/24", "dev", "kbb" + tag],
    ["-n", dev, "link", "set", "kbd" + tag, "up"],
    ["-n", br, "link", "set", "kbb" + tag, "up"],
    ["-n", dev, "link", "set", "lo", "up"],
    ["-n", br, "link", "set", "lo", "up"],
  ];
  if (!steps.every(ip)) throw new Error("cannot make the namespaces (needs root and iproute2)");
  status = spawnSync("ip", ["netns", "exec", br, process.execPath, path.join(here, "guest_browser_driver.mjs")], {
    stdio: "inherit",
    env: Object.assign({}, process.env, { KIVO_DEVICE_NS: dev, KIVO_GUEST_HARNESS: harness, KIVO_GUEST_SINK: sink, KIVO_GUEST_WASM_PORTABLE: portable, KIVO_BENCH_MIB: String(sizeMib) }),
  }).status;
} catch (e) {
  console.error("guest browser bench: " + e.message);
} finally {
  ip(["netns", "del", br]);
  ip(["netns", "del", dev]);
}
process.exit(status);
