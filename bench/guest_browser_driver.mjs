// The browser's side of bench/guest_browser_bench.mjs, run in the browser's namespace.
import { spawn, spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeSync } from "node:fs";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const pw = createRequire(path.join(here, "..", "testing", "guest_browser", "package.json"))("playwright-core");
const mib = Number(process.env.KIVO_BENCH_MIB);
const bytes = mib * 1024 * 1024;
const root = mkdtempSync("/dev/shm/kivo-guest-bench-");
const save = path.join(root, "save");
mkdirSync(save);
const file = path.join(root, "big.bin");
const fd = openSync(file, "w");
for (let left = bytes; left > 0; left -= 1 << 24) writeSync(fd, randomBytes(Math.min(left, 1 << 24)));
closeSync(fd);
const mbs = (secs) => (bytes / 1e6 / secs).toFixed(1);

// A child in the device's namespace whose output arrives line by line.
function device(program, args) {
  const child = spawn("ip", ["netns", "exec", process.env.KIVO_DEVICE_NS, program, ...args], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = [];
  let wake = () => {};
  createInterface({ input: child.stdout }).on("line", (l) => {
    lines.push(l);
    wake();
  });
  const next = async (pred) => {
    for (;;) {
      const i = lines.findIndex(pred);
      if (i >= 0) return lines.splice(i, 1)[0];
      await new Promise((r) => (wake = r));
    }
  };
  return { child, next, tell: (s) => child.stdin.write(s + "\n") };
}

const link = device(process.env.KIVO_GUEST_HARNESS, [save, "10.203.0.1", "24", "bench"]);
const url = JSON.parse(await link.next((l) => l.includes('"link"'))).link;
link.tell("delay 0");
const sink = device(process.env.KIVO_GUEST_SINK, ["10.203.0.1"]);
const sinkPort = Number(await sink.next(() => true));
const cpu = async () => {
  link.tell("cpu");
  return JSON.parse(await link.next((l) => l.includes('"cpu"'))).cpu;
};

const browser = await pw.chromium.launch({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.getByRole("heading", { name: "Send files to @bench" }).waitFor();

  // The page's own crypto: its worker seals, hashes and tags every chunk, nothing is sent.
  await page.evaluate(() => {
    const input = document.createElement("input");
    input.type = "file";
    input.id = "bench-file";
    input.hidden = true;
    document.body.append(input);
  });
  await page.setInputFiles("#bench-file", file);
  // The portable module is served beside the page's own for the comparison.
  const portable = readFileSync(process.env.KIVO_GUEST_WASM_PORTABLE);
  await page.route("**/guest-portable.wasm", (route) =>
    route.fulfill({ status: 200, contentType: "application/wasm", body: portable }));
  const cryptoOnly = (module) => page.evaluate(async (module) => {
    const f = document.getElementById("bench-file").files[0];
    const w = new Worker(location.pathname + "guest-worker.js");
    const pending = new Map();
    let id = 0;
    w.onmessage = (e) => pending.get(e.data.id)(e.data);
    const ask = (op, fields, transfer) =>
      new Promise((r) => {
        const i = ++id;
        pending.set(i, r);
        w.postMessage(Object.assign({ id: i, op }, fields), transfer || []);
      });
    const ready = await ask("init", { wasmUrl: location.pathname + module });
    if (ready.error) throw new Error(module + ": " + ready.error);
    const t = performance.now();
    await ask("open", { key: new ArrayBuffer(32), batchId: new ArrayBuffer(16), chunkLog2: 22, device: "", files: [f] });
    const count = Math.max(1, Math.ceil(f.size / 4194304));
    for (let n = 0; n < count; ++n) {
      const c = await ask("chunk", { file: 0, index: n });
      await ask("tag", { method: "PUT", path: "/g/bench", counter: n + 1, digest: c.digest });
    }
    await ask("root", { file: 0 });
    w.terminate();
    return (performance.now() - t) / 1000;
  }, module);
  const cryptoSecs = await cryptoOnly("guest.wasm");
  const portableSecs = await cryptoOnly("guest-portable.wasm");
  // A route holds up every request of the page (Playwright reads each body): none for
  // the measurement end to end.
  await page.unrouteAll();

  // End to end through the page.
  const cpuBefore = await cpu();
  await page.setInputFiles("#file-input", file);
  const t0 = Date.now();
  await page.getByRole("button", { name: "Send 1 file" }).click();
  await page.getByRole("heading", { name: "Delivered to @bench" }).waitFor({ timeout: 30 * 60 * 1000 });
  const pageSecs = (Date.now() - t0) / 1000;
  const deviceCpu = (await cpu()) - cpuBefore;
  rmSync(path.join(save), { recursive: true, force: true });
  mkdirSync(save);

  // curl over the same veth to a plain sink.
  const curl = spawnSync("curl", ["-s", "-o", "/dev/null", "-w", "%{time_total}", "-H", "Expect:", "-T", file,
    `http://10.203.0.1:${sinkPort}/upload`]);
  const curlSecs = Number(curl.stdout.toString());

  // The browser's own upload path: the same number of 4 MiB Blobs PUT one at a time from
  // the sink's own empty page to the plain sink.
  const plain = await browser.newPage();
  await plain.goto(`http://10.203.0.1:${sinkPort}/`);
  const uploadSecs = await plain.evaluate(async (total) => {
    const chunk = 4194344;
    const blob = new Blob([crypto.getRandomValues(new Uint8Array(65536))]);
    const body = new Blob(Array.from({ length: 64 }, () => blob));
    const t = performance.now();
    for (let left = total; left > 0; left -= 4194304) {
      const res = await fetch("/upload", { method: "PUT", body: body.slice(0, Math.min(chunk, left + 40)), cache: "no-store" });
      await res.arrayBuffer();
    }
    return (performance.now() - t) / 1000;
  }, bytes);
  await plain.close();

  console.log(`guest page: ${mib} MiB as 4 MiB sealed chunks through chromium over a veth pair`);
  console.log(`page end to end   ${mbs(pageSecs).padStart(7)} MB/s, device cpu ${deviceCpu.toFixed(2)} s (the file landed in tmpfs)`);
  console.log(`page crypto only  ${mbs(cryptoSecs).padStart(7)} MB/s (its worker reads, seals, hashes and tags; nothing sent)`);
  console.log(`portable crypto   ${mbs(portableSecs).padStart(7)} MB/s (the same with the module built without SIMD)`);
  console.log(`curl to a sink    ${mbs(curlSecs).padStart(7)} MB/s (the same file, one PUT, plain Beast)`);
  console.log(`chromium to sink  ${mbs(uploadSecs).padStart(7)} MB/s (4 MiB Blobs PUT one at a time by fetch, plain Beast)`);
  const chunks = Math.max(1, Math.ceil(bytes / 4194304));
  const per = (secs) => ((secs * 1000) / chunks).toFixed(1);
  console.log(`per 4 MiB chunk, ms: end to end ${per(pageSecs)}, page crypto ${per(cryptoSecs)}, chromium to sink ${per(uploadSecs)}, curl ${per(curlSecs)}, device cpu ${per(deviceCpu)}`);
  console.log(`end to end / page crypto ${Math.round((cryptoSecs / pageSecs) * 100)}%, page crypto / portable ${(portableSecs / cryptoSecs).toFixed(2)}x, end to end / curl ${Math.round((curlSecs / pageSecs) * 100)}%`);
} finally {
  await browser.close();
  link.tell("quit");
  sink.child.stdin.end();
  await new Promise((r) => link.child.on("exit", r));
  rmSync(root, { recursive: true, force: true });
}
