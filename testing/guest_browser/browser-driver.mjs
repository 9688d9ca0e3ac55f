// Runs in the browser's network namespace (browser.test.mjs): starts the device's harness
// in the other namespace, drives Debian's chromium through the guest page and checks what
// the device saved and reported. Screenshots of every screen go to KIVO_GUEST_SHOTS.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync, writeSync, closeSync } from "node:fs";
import { createInterface } from "node:readline";
import path from "node:path";
import pw from "playwright-core";

const OWNER = "owner";
const work = process.env.KIVO_GUEST_WORK || path.join(process.cwd(), "guest-browser-work");
const shots = process.env.KIVO_GUEST_SHOTS || path.join(work, "screenshots");
mkdirSync(work, { recursive: true });
mkdirSync(shots, { recursive: true });
const root = mkdtempSync(path.join(work, "run-"));
const saveDir = path.join(root, "save");
const pickDir = path.join(root, "pick");
mkdirSync(saveDir);
mkdirSync(pickDir);

function sha(file) {
  return createHash("sha256").update(readFileSync(file)).digest("hex");
}

// The device: a guest link whose every notice and event arrives as a JSON line.
function startHarness(...extra) {
  const child = spawn("ip", ["netns", "exec", process.env.KIVO_DEVICE_NS, process.env.KIVO_GUEST_HARNESS, saveDir, "10.203.0.1", "24", OWNER, ...extra], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const msg = JSON.parse(line);
    lines.push(msg);
    for (const w of waiters.splice(0)) w();
  });
  const until = async (pred, ms = 30000) => {
    const end = Date.now() + ms;
    for (;;) {
      const found = lines.find(pred);
      if (found) return found;
      if (Date.now() > end) throw new Error("the harness never said it");
      await new Promise((r) => {
        waiters.push(r);
        setTimeout(r, 200);
      });
    }
  };
  return { child, lines, until, tell: (cmd) => child.stdin.write(cmd + "\n") };
}

function bigFile(file, bytes) {
  const fd = openSync(file, "w");
  for (let left = bytes; left > 0; left -= 1 << 24) writeSync(fd, randomBytes(Math.min(left, 1 << 24)));
  closeSync(fd);
}

const harness = startHarness();
const browser = await pw.chromium.launch({
  executablePath: process.env.KIVO_CHROMIUM,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking"],
});
let failed = false;
try {
  const { link } = await harness.until((m) => m.link);
  assert.match(link, /^http:\/\/10\.203\.0\.1:\d+\/g\/[A-Za-z0-9_-]{22}#k=[A-Za-z0-9_-]{43}$/);

  // The files: one named like a file already in the save folder, one of 300 MiB.
  writeFileSync(path.join(saveDir, "notes.txt"), "already here\n");
  writeFileSync(path.join(pickDir, "notes.txt"), "the guest's notes\n".repeat(1000));
  writeFileSync(path.join(pickDir, "photo.jpg"), randomBytes(200 * 1000));
  bigFile(path.join(pickDir, "big.bin"), 300 * 1024 * 1024);
  const picked = ["notes.txt", "photo.jpg", "big.bin"].map((n) => path.join(pickDir, n));

  const context = await browser.newContext({ viewport: { width: 480, height: 900 } });
  const problems = [];
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      console.error("csp violation: " + e.violatedDirective + " " + e.blockedURI);
    });
  });
  const page = await context.newPage();
  page.on("console", (msg) => {
    const text = msg.text();
    if (/csp violation|Content Security Policy|Refused to/i.test(text)) problems.push(text);
  });
  page.on("pageerror", (err) => problems.push("page error: " + err.message));
  const shot = (name) => page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });

  // Opening the link: the key leaves the address, the owner is named.
  await page.goto(link);
  await page.getByRole("heading", { name: "Send files to @" + OWNER }).waitFor();
  assert.ok(!page.url().includes("#"), "the fragment is still in the address: " + page.url());
  assert.equal(await page.title(), "Send files to @" + OWNER);
  await shot("1-choose");

  // The same file picked twice is listed once.
  await page.setInputFiles("#file-input", [picked[1]]);
  await page.setInputFiles("#file-input", picked);
  await page.getByRole("button", { name: "Send 3 files" }).waitFor();
  assert.equal(await page.getByRole("list", { name: "Files to send" }).getByRole("listitem").count(), 3);
  await shot("2-chosen");
  await page.getByRole("button", { name: "Send 3 files" }).click();
  await page.getByRole("heading", { name: "Waiting for @" + OWNER }).waitFor();
  await shot("3-waiting");
  await page.getByRole("heading", { name: "Sending to @" + OWNER }).waitFor({ timeout: 30000 });
  await shot("4-sending");
  await page.getByRole("heading", { name: "Delivered to @" + OWNER }).waitFor({ timeout: 600000 });
  await shot("5-delivered");

  // What the device saved: identical bytes under unique names, the old file untouched,
  // no temporary file left, each marked.
  const saved = readdirSync(saveDir).sort();
  assert.deepEqual(saved, ["big.bin", "notes (1).txt", "notes.txt", "photo.jpg"]);
  assert.equal(readFileSync(path.join(saveDir, "notes.txt"), "utf8"), "already here\n");
  assert.equal(sha(path.join(saveDir, "notes (1).txt")), sha(picked[0]));
  assert.equal(sha(path.join(saveDir, "photo.jpg")), sha(picked[1]));
  assert.equal(sha(path.join(saveDir, "big.bin")), sha(picked[2]));
  assert.ok(!saved.some((n) => n.startsWith(".kivo-guest-")));
  const events = harness.lines.filter((m) => m.event);
  const kinds = events.map((e) => (e.event === "State" ? "State" + e.kind : e.event));
  // Added, Route, Receiving, then only progress and the files, then Saved.
  assert.deepEqual(kinds.slice(0, 3), ["Added", "Route", "State1"], kinds.join(" "));
  assert.equal(kinds[kinds.length - 1], "State5", "the batch did not end Saved: " + kinds.join(" "));
  const middle = kinds.slice(3, -1);
  assert.ok(middle.every((k) => k === "Progress" || k === "FileDone"), kinds.join(" "));
  assert.ok(middle.indexOf("Progress") < middle.indexOf("FileDone"));
  const done = events.filter((e) => e.event === "FileDone");
  assert.equal(done.length, 3);
  for (const d of done) assert.match(d.quarantine, /^0083;[0-9a-f]+;Kivo;$/, d.path);
  assert.ok(!kinds.includes("FileFailed"));
  const offer = harness.lines.find((m) => m.notice === "Offer");
  assert.equal(offer.label, "Browser");

  // A declined batch.
  harness.tell("decline");
  await page.getByRole("button", { name: "Send more" }).click();
  await page.setInputFiles("#file-input", [picked[1]]);
  await page.getByRole("button", { name: "Send 1 file" }).click();
  await page.getByRole("heading", { name: "Not accepted" }).waitFor({ timeout: 30000 });
  await shot("6-declined");
  harness.tell("allow");

  // A key with one character changed: the page finds out when it opens, before anything
  // is chosen, and says the link arrived incomplete.
  const key = link.slice(link.indexOf("#k=") + 3);
  const changed = key.slice(0, 5) + (key[5] === "A" ? "B" : "A") + key.slice(6);
  const other = await context.newPage();
  other.on("console", (msg) => {
    if (/csp violation|Content Security Policy|Refused to/i.test(msg.text())) problems.push(msg.text());
  });
  await other.goto(link.slice(0, link.indexOf("#k=")) + "#k=" + changed);
  await other.getByRole("heading", { name: "This link is incomplete" }).waitFor({ timeout: 30000 });
  assert.match(await other.locator("#ended-text").textContent(), /arrived incomplete.*Ask for the link to be sent again/);
  await other.screenshot({ path: path.join(shots, "7-incomplete.png"), fullPage: true });

  // A link without a key, or with a key of the wrong alphabet or length, is incomplete;
  // one whose fragment holds another parameter before the key is read.
  const bare = link.slice(0, link.indexOf("#k="));
  for (const fragment of ["", "#k=" + key.slice(0, 42) + "+", "#k=" + key.slice(0, 41)]) {
    await other.goto("about:blank");
    await other.goto(bare + fragment);
    await other.getByRole("heading", { name: "This link is incomplete" }).waitFor();
  }
  await other.goto("about:blank");
  await other.goto(bare + "#x=1&k=" + key);
  await other.getByRole("heading", { name: "Send files to @" + OWNER }).waitFor();
  assert.ok(!other.url().includes("#"));

  // A name with a right-to-left override is listed as the characters it holds.
  const rlo = path.join(pickDir, "\u202Etxt.exe");
  writeFileSync(rlo, "not a text file\n");
  await other.setInputFiles("#file-input", [rlo]);
  assert.equal(await other.locator("#file-list .name").textContent(), "[U+202E]txt.exe");
  await other.screenshot({ path: path.join(shots, "7-bidi-name.png"), fullPage: true });
  await other.getByRole("button", { name: "Remove [U+202E]txt.exe" }).click();

  // A link whose window closes while its choose screen is open.
  const short = startHarness("4");
  const { link: shortLink } = await short.until((m) => m.link);
  await other.goto(shortLink);
  await other.getByRole("heading", { name: "Send files to @" + OWNER }).waitFor();
  await other.getByRole("heading", { name: "This link has ended" }).waitFor({ timeout: 15000 });
  short.tell("quit");

  // The device stops the link while a batch waits, and while one uploads: the open page
  // reaches its ended screen within the link's ended grace (8 s).
  const GRACE = 8000;
  for (const during of ["wait", "upload"]) {
    const h = startHarness();
    const { link: l } = await h.until((m) => m.link);
    if (during === "wait") h.tell("delay 600000");
    await other.goto("about:blank");
    await other.goto(l);
    await other.getByRole("heading", { name: "Send files to @" + OWNER }).waitFor();
    await other.setInputFiles("#file-input", [during === "wait" ? picked[1] : picked[2]]);
    await other.getByRole("button", { name: "Send 1 file" }).click();
    if (during === "wait") {
      await other.getByRole("heading", { name: "Waiting for @" + OWNER }).waitFor();
      await h.until((m) => m.notice === "Offer");
    } else {
      await other.getByRole("heading", { name: "Sending to @" + OWNER }).waitFor({ timeout: 30000 });
      await h.until((m) => m.event === "Progress");
    }
    h.tell("stop");
    await h.until((m) => m.stopped);
    await other.getByRole("heading", { name: "This link has ended" }).waitFor({ timeout: GRACE });
    assert.equal(await other.locator("#ended-text").textContent(), "@" + OWNER + " stopped receiving files. Ask for a new link.");
    await other.screenshot({ path: path.join(shots, `8-stopped-during-${during}.png`), fullPage: true });
    // A second browser on the same address (a private window) while the stopped tab is
    // still open gets the ended page, not a reset connection.
    const second = await browser.newContext();
    const late = await second.newPage();
    const nav = await late.goto(l);
    assert.equal(nav.status(), 410);
    await late.getByRole("heading", { name: "This link has ended" }).waitFor();
    assert.equal(await late.locator("#ended-text").textContent(), "@" + OWNER + " stopped receiving files. Ask for a new link.");
    await second.close();
    h.tell("quit");
    await new Promise((r) => h.child.on("exit", r));
  }

  // Opening the link twelve times (each load asks for /favicon.ico on its own) locks
  // nobody out: a send after them is delivered.
  for (let i = 0; i < 12; ++i) {
    await other.goto("about:blank");
    await other.goto(link);
    await other.getByRole("heading", { name: "Send files to @" + OWNER }).waitFor();
  }
  await other.setInputFiles("#file-input", [picked[0]]);
  await other.getByRole("button", { name: "Send 1 file" }).click();
  await other.getByRole("heading", { name: "Delivered to @" + OWNER }).waitFor({ timeout: 60000 });

  // A mistyped link shows the ended page, not the JSON answer; an API request with a
  // wrong token still gets the JSON 410.
  const token = bare.slice(bare.indexOf("/g/") + 3);
  const wrong = token.slice(0, 3) + (token[3] === "A" ? "B" : "A") + token.slice(4);
  const mistyped = bare.slice(0, bare.indexOf("/g/") + 3) + wrong;
  const nav = await other.goto(mistyped + "#k=" + key);
  assert.equal(nav.status(), 410);
  await other.getByRole("heading", { name: "This link is not right" }).waitFor();
  const shown = await other.locator("body").innerText();
  assert.ok(shown.includes("Check that the whole link was copied"), shown);
  assert.ok(!shown.includes("{") && !shown.includes("error"), "JSON shown: " + shown);
  assert.equal(await other.locator(".screen").evaluate((e) => getComputedStyle(e).borderRadius), "16px",
    "the ended page's styles did not apply");
  await other.screenshot({ path: path.join(shots, "9-mistyped.png"), fullPage: true });
  // The browser's kept connections fill the device's four per address: let them go,
  // and try again while the device still counts them.
  await context.close();
  const fetchSoon = async (url, init) => {
    for (const end = Date.now() + 30000; ; ) {
      try {
        return await fetch(url, init);
      } catch (e) {
        if (Date.now() > end) throw e;
        await new Promise((r) => setTimeout(r, 250));
      }
    }
  };
  for (const headers of [{}, { accept: "text/html", "x-kivo-auth": "1.AAAA" }]) {
    const api = await fetchSoon(mistyped + "/info", { headers });
    assert.equal(api.status, 410);
    assert.equal(api.headers.get("content-type"), "application/json");
    assert.equal(await api.text(), '{"error":"ended"}');
  }

  assert.deepEqual(problems, []);
  console.log(`# guest page: delivered 3 files (300 MiB), declined, ended, stopped twice, reopened; screenshots in ${shots}`);
} catch (e) {
  failed = true;
  console.error(e);
} finally {
  await browser.close();
  harness.tell("quit");
  await new Promise((r) => harness.child.on("exit", r));
  rmSync(root, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
