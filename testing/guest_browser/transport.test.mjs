// guest-transport.js in Node with a fake env: a worker that tags and checks by rule, a
// clock that moves only when the loop sleeps, and a scripted device behind fetch.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";

const source = readFileSync(path.join(process.env.KIVO_GUEST_PAGE, "guest-transport.js"), "utf8");
const BASE = "/g/tok/";
const CHUNK = 65536;

// A worker that seals nothing: sealed chunks name their file and index, tags name their
// counter, and an answer checks when its MAC is "good.<counter>".
class FakeWorker {
  constructor(log) {
    this.log = log;
    this.onmessage = null;
  }
  postMessage(msg) {
    this.log.push(msg.op + (msg.op === "chunk" ? ` ${msg.file}/${msg.index}` : ""));
    let answer = {};
    if (msg.op === "open") {
      this.files = msg.files;
      answer = { sealed: new Uint8Array([1, 2, 3]).buffer };
    } else if (msg.op === "tag") answer = { tag: "t" + msg.counter, body: msg.body };
    else if (msg.op === "verify") answer = { ok: msg.mac === "good." + msg.counter };
    else if (msg.op === "chunk") {
      const count = Math.max(1, Math.ceil(this.files[msg.file].size / CHUNK));
      answer = { body: new Blob([new Uint8Array([msg.file, msg.index])]), digest: new Uint8Array(32).fill(msg.index).buffer, last: msg.index + 1 === count };
    } else if (msg.op === "root") answer = { sealed: new Uint8Array([9]).buffer, root: new Uint8Array(32).fill(msg.file + 1).buffer };
    queueMicrotask(() => this.onmessage({ data: Object.assign({ id: msg.id }, answer) }));
  }
  terminate() {
    this.log.push("terminate");
  }
}

const rootOf = (i) => Buffer.from(new Uint8Array(32).fill(i + 1)).toString("base64url");

// A device that answers like the real one unless `script` says otherwise. script(req)
// may return an answer { status, body, mac: "good" | "bad" | "none" }, "lose" (the request
// arrives, its answer is lost), "drop" (it never arrives) or undefined (the model answers).
function device(files, script = () => undefined) {
  const state = { batch: "none", acked: files.map(() => 0), finished: files.map(() => false), requests: [], polls: 0 };
  const count = (i) => Math.max(1, Math.ceil(files[i].size / CHUNK));
  const model = (req) => {
    const rest = req.path.slice(BASE.length);
    if (req.method === "POST" && rest === "batches") {
      if (state.batch !== "none") return { status: 409, body: { error: "duplicate" } };
      state.batch = "waiting";
      return { status: 201, body: { state: "waiting", files: [] } };
    }
    const chunk = rest.match(/^batches\/[^/]+\/files\/(\d+)\/chunks\/(\d+)$/);
    if (chunk && req.method === "PUT") {
      const [i, n] = [Number(chunk[1]), Number(chunk[2])];
      if (n !== state.acked[i]) return { status: 409, body: { error: "duplicate", next: state.acked[i] } };
      state.acked[i] += 1;
      return { status: 204, body: "" };
    }
    const finish = rest.match(/^batches\/[^/]+\/files\/(\d+)\/finish$/);
    if (finish) {
      state.finished[Number(finish[1])] = true;
      return { status: 202, body: { state: "verifying" } };
    }
    if (req.method === "GET") {
      state.polls += 1;
      if (state.batch === "waiting") state.batch = "allowed";
      return {
        status: 200,
        body: {
          state: state.batch === "waiting" ? "waiting" : state.batch,
          files: files.map((f, i) => (state.finished[i] ? { acked: count(i), state: "saved", root: rootOf(i) } : { acked: state.acked[i], state: "receiving" })),
        },
      };
    }
    if (req.method === "DELETE") return { status: 204, body: "" };
    return { status: 410, body: { error: "ended" } };
  };
  const fetch = async (url, init) => {
    const counter = Number(init.headers["X-Kivo-Auth"].split(".")[0]);
    const req = { method: init.method, path: url, counter, last: init.headers["X-Kivo-Last"] === "1", body: init.body };
    state.requests.push(req);
    let answer = script(req, state);
    if (answer === "drop") throw new TypeError("network");
    const lose = answer === "lose";
    if (answer === undefined || lose) answer = model(req);
    if (lose) throw new TypeError("network");
    const text = typeof answer.body === "string" ? answer.body : JSON.stringify(answer.body);
    const mac = answer.mac === "none" ? null : answer.mac === "bad" ? "bad" : "good." + counter;
    return {
      status: answer.status,
      headers: { get: (name) => (name === "x-kivo-mac" ? mac : name === "retry-after" && answer.retryAfter ? String(answer.retryAfter) : null) },
      arrayBuffer: async () => new TextEncoder().encode(text).buffer,
    };
  };
  return { state, fetch };
}

// Runs one send to its end; the callbacks in order, the worker's log and the device.
async function send({ files, script, chunkLog2 = 16, cancelWhen, onAllowed, onSleep }) {
  const globalObj = {};
  new Function("self", source)(globalObj);
  const t = globalObj.KivoGuest.transport;
  const log = [];
  const calls = [];
  const dev = device(files, script);
  let clock = 0;
  let handle = null;
  let settle;
  const over = new Promise((r) => (settle = r));
  Object.assign(t.env, {
    worker: () => new FakeWorker(log),
    random: (n) => new Uint8Array(n).fill(7),
    now: () => clock,
    sleep: async (ms) => {
      clock += ms;
      await new Promise((r) => setImmediate(r));
      if (onSleep) onSleep(handle, dev.state);
      if (cancelWhen && cancelWhen(calls, dev.state) && !handle.cancelled) {
        handle.cancelled = true;
        handle.cancel();
        setTimeout(settle, 50);
      }
    },
    device: () => "Test",
    fetch: dev.fetch,
  });
  const ui = {};
  for (const name of ["waiting", "allowed", "progress", "fileState", "paused", "done", "failed", "declined", "expired", "ended", "incomplete"]) {
    ui[name] = (...args) => {
      calls.push([name, ...args]);
      if (name === "allowed" && onAllowed) onAllowed(handle);
      if (["done", "failed", "declined", "expired", "ended", "incomplete"].includes(name)) settle();
    };
  }
  handle = t.sendBatch({ base: BASE, key: new Uint8Array(32), chunkLog2, files }, ui);
  await over;
  await handle.finished;
  return { calls, log, dev, names: calls.map((c) => c[0]), clock };
}

const blob = (size, name = "f") => ({ name, size, slice: () => ({ arrayBuffer: async () => new ArrayBuffer(0) }) });

test("a whole batch: waiting, allowed, every chunk in order with the last marked, finish, delivered", async () => {
  const files = [blob(CHUNK * 2 + 1, "a"), blob(0, "empty")];
  const { calls, dev, names, log } = await send({ files });
  assert.equal(names[0], "waiting");
  assert.equal(names[1], "allowed");
  assert.equal(names[names.length - 1], "done");
  const puts = dev.state.requests.filter((r) => r.method === "PUT").map((r) => r.path.replace(/^.*files\//, "") + (r.last ? " last" : ""));
  assert.deepEqual(puts, ["0/chunks/0", "0/chunks/1", "0/chunks/2 last", "1/chunks/0 last"]);
  assert.deepEqual(calls.filter((c) => c[0] === "fileState"), [["fileState", 0, "Delivered"], ["fileState", 1, "Delivered"]]);
  // Counters rise by one per request, from 1.
  assert.deepEqual(dev.state.requests.map((r) => r.counter), dev.state.requests.map((_, i) => i + 1));
  assert.equal(log[log.length - 2], "close");
  assert.equal(log[log.length - 1], "terminate");
});

test("a lost 201 goes on after the duplicate; a lost 204 goes on after next = n + 1 without resealing", async () => {
  let lostPost = false;
  let lostPut = false;
  const { names, log, dev } = await send({
    files: [blob(CHUNK * 3)],
    script: (req) => {
      if (req.method === "POST" && !lostPost) return (lostPost = true), "lose";
      if (req.method === "PUT" && req.path.endsWith("/chunks/1") && !lostPut) return (lostPut = true), "lose";
      return undefined;
    },
  });
  assert.equal(names[names.length - 1], "done");
  assert.ok(names.includes("paused"));
  assert.deepEqual(log.filter((l) => l.startsWith("chunk")), ["chunk 0/0", "chunk 0/1", "chunk 0/2"]);
  assert.equal(dev.state.requests.filter((r) => r.method === "POST" && r.path.endsWith("batches")).length, 2);
});

test("an authentication failure while creating the batch says at once that the link is incomplete", async () => {
  const { names, dev } = await send({
    files: [blob(1)],
    script: (req) => (req.method === "POST" ? { status: 403, body: { error: "auth" }, mac: "none" } : undefined),
  });
  assert.deepEqual(names, ["incomplete"]);
  assert.equal(dev.state.requests.length, 1);
});

test("a locked-out address waits out its lock and goes on, where a plain 410 ends the send", async () => {
  let locked = 2;
  const { names, clock } = await send({
    files: [blob(1)],
    script: (req) => (req.method === "POST" && locked-- > 0 ? { status: 410, body: { error: "ended" }, mac: "none", retryAfter: 45 } : undefined),
  });
  assert.equal(names[names.length - 1], "done");
  assert.ok(names.includes("paused"));
  assert.ok(clock >= 90000, String(clock));
});

// A fake env for checkKey: the device answers its one status request as given.
async function checkKey(answer) {
  const globalObj = {};
  new Function("self", source)(globalObj);
  const t = globalObj.KivoGuest.transport;
  const log = [];
  const requests = [];
  Object.assign(t.env, {
    worker: () => new FakeWorker(log),
    random: (n) => new Uint8Array(n).fill(7),
    fetch: async (url, init) => {
      requests.push([init.method, url]);
      if (answer === "drop") throw new TypeError("network");
      const counter = Number(init.headers["X-Kivo-Auth"].split(".")[0]);
      const mac = answer.mac === "none" ? null : "good." + counter;
      return {
        status: answer.status,
        headers: { get: (name) => (name === "x-kivo-mac" ? mac : null) },
        arrayBuffer: async () => new TextEncoder().encode(JSON.stringify(answer.body)).buffer,
      };
    },
  });
  const verdict = await t.checkKey({ base: BASE, key: new Uint8Array(32), chunkLog2: 16 });
  return { verdict, requests, log };
}

test("the key is checked with one status request for a batch that is not there", async () => {
  const cases = [
    [{ status: 404, body: { error: "not_found" } }, "right"],
    [{ status: 403, body: { error: "auth" }, mac: "none" }, "wrong"],
    [{ status: 410, body: { error: "ended" }, mac: "none" }, "unknown"],
    [{ status: 404, body: { error: "not_found" }, mac: "none" }, "unknown"],
    ["drop", "unknown"],
  ];
  for (const [answer, want] of cases) {
    const { verdict, requests, log } = await checkKey(answer);
    assert.equal(verdict, want, JSON.stringify(answer));
    assert.equal(requests.length, 1);
    assert.equal(requests[0][0], "GET");
    assert.match(requests[0][1], /^\/g\/tok\/batches\/[A-Za-z0-9_-]{22}$/);
    assert.equal(log[log.length - 1], "terminate");
  }
});

test("answers with a wrong MAC, or unsigned ones other than 403 and 410, are ignored until 30 minutes pass", async () => {
  const { names, clock } = await send({
    files: [blob(1)],
    script: (req) => (req.method === "GET" ? { status: 200, body: { state: "declined", files: [] }, mac: req.counter % 2 ? "bad" : "none" } : undefined),
  });
  assert.deepEqual(names.slice(0, 2), ["waiting", "paused"]);
  assert.equal(names[names.length - 1], "expired");
  assert.ok(clock > 30 * 60 * 1000 && clock < 32 * 60 * 1000, String(clock));
  assert.ok(!names.includes("declined"));
});

test("a saved file whose root is not the page's own is failed, and the batch with it", async () => {
  const { calls, names } = await send({
    files: [blob(10, "a"), blob(10, "b")],
    script: (req, state) => {
      if (req.method !== "GET" || !state.finished[1]) return undefined;
      return { status: 200, body: { state: "allowed", files: [{ acked: 1, state: "saved", root: rootOf(0) }, { acked: 1, state: "saved", root: rootOf(0) }] } };
    },
  });
  assert.deepEqual(calls.filter((c) => c[0] === "fileState"), [["fileState", 0, "Delivered"], ["fileState", 1, "Failed"]]);
  assert.deepEqual(calls[calls.length - 1], ["failed"]);
  void names;
});

test("refusals of the batch: too large, no room, declined; 429 is retried", async () => {
  const cases = [
    [{ status: 413, body: { error: "too_large" } }, ["failed", "These files are more than this link accepts."]],
    [{ status: 507, body: { error: "storage_full" } }, ["failed", "There is not enough room to save these files."]],
    [{ status: 410, body: { error: "ended" }, mac: "none" }, ["ended"]],
  ];
  for (const [answer, want] of cases) {
    const { calls } = await send({ files: [blob(1)], script: (req) => (req.method === "POST" ? answer : undefined) });
    assert.deepEqual(calls[calls.length - 1], want);
  }
  let busy = 2;
  const { names } = await send({ files: [blob(1)], script: (req) => (req.method === "POST" && busy-- > 0 ? { status: 429, body: { error: "busy" } } : undefined) });
  assert.equal(names[names.length - 1], "done");
  const declined = await send({ files: [blob(1)], script: (req) => (req.method === "GET" ? { status: 200, body: { state: "declined", files: [] } } : undefined) });
  assert.deepEqual(declined.names, ["waiting", "declined"]);
});

test("a signed 404 or an unsigned 410 while polling ends the send", async () => {
  for (const answer of [{ status: 404, body: { error: "not_found" } }, { status: 410, body: { error: "ended" }, mac: "none" }]) {
    const { names } = await send({ files: [blob(1)], script: (req) => (req.method === "GET" ? answer : undefined) });
    assert.deepEqual(names, ["waiting", "ended"]);
  }
});

test("a chunk that does not open is resent unchanged and the file given up at the third", async () => {
  const { calls, dev, log } = await send({
    files: [blob(10, "bad"), blob(10, "good")],
    script: (req) => (req.method === "PUT" && req.path.includes("/files/0/") ? { status: 400, body: { error: "verification_failed" } } : undefined),
  });
  const resent = dev.state.requests.filter((r) => r.path.includes("/files/0/"));
  assert.equal(resent.length, 3);
  // The worker's Blob goes out each time as it is.
  assert.ok(resent[0].body instanceof Blob);
  assert.ok(resent.every((r) => r.body === resent[0].body));
  assert.deepEqual(log.filter((l) => l.startsWith("chunk")), ["chunk 0/0", "chunk 1/0"]);
  assert.deepEqual(calls.filter((c) => c[0] === "fileState"), [["fileState", 0, "Failed"], ["fileState", 1, "Delivered"]]);
  assert.deepEqual(calls[calls.length - 1], ["failed"]);
});

test("cancel sends one DELETE and no callback comes after it", async () => {
  const { calls, dev, log } = await send({
    files: [blob(1)],
    script: (req) => (req.method === "GET" ? { status: 200, body: { state: "waiting", files: [] } } : undefined),
    cancelWhen: (_, state) => state.requests.length >= 3,
  });
  await new Promise((r) => setTimeout(r, 20));
  assert.deepEqual(calls.map((c) => c[0]), ["waiting"]);
  assert.equal(dev.state.requests.filter((r) => r.method === "DELETE").length, 1);
  assert.equal(log[log.length - 1], "terminate");
});

test("the chunk size: absent is 18, outside 16..24 refused", () => {
  const globalObj = {};
  new Function("self", source)(globalObj);
  const t = globalObj.KivoGuest.transport;
  for (const bad of [15, 25, 18.5, "18"]) {
    assert.throws(() => t.sendBatch({ base: BASE, key: new Uint8Array(32), chunkLog2: bad, files: [] }, {}), /chunk size/);
  }
  assert.equal(t.deviceLabel("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)"), "iPhone");
  assert.equal(t.deviceLabel("Mozilla/5.0 (Linux; Android 14)"), "Android phone or tablet");
  assert.equal(t.deviceLabel("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)"), "Mac");
  assert.equal(t.deviceLabel("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"), "Windows PC");
  assert.equal(t.deviceLabel("Mozilla/5.0 (X11; Linux x86_64)"), "Browser");
});

test("while the guest has paused no chunk goes out, but the batch is polled; resume goes on", async () => {
  let resumedAt = -1;
  const { names, dev } = await send({
    files: [blob(CHUNK * 2)],
    onAllowed: (handle) => handle.pause(),
    onSleep: (handle, state) => {
      if (resumedAt < 0 && state.polls >= 4) {
        resumedAt = state.requests.length;
        handle.resume();
      }
    },
  });
  assert.equal(names[names.length - 1], "done");
  const before = dev.state.requests.slice(0, resumedAt);
  assert.ok(before.every((r) => r.method !== "PUT"), "a chunk went out while paused");
  assert.ok(before.filter((r) => r.method === "GET").length >= 4);
  assert.ok(!names.includes("paused"), "the guest's own pause is not network trouble");
});
