// guest-worker.js in Node behind a self/postMessage shim, running the real guest.wasm;
// what it seals is opened, and its tags and checks recomputed, by kivo_guest_vectors
// (libsodium and BLAKE3), so the page's half of the byte contract is held to the C++ one.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";

const tool = process.env.KIVO_GUEST_VECTORS;
const wasm = readFileSync(process.env.KIVO_GUEST_WASM);
const source = readFileSync(path.join(process.env.KIVO_GUEST_PAGE, "guest-worker.js"), "utf8");
const hex = (b) => Buffer.from(new Uint8Array(b)).toString("hex");
const ref = (args, input) => execFileSync(tool, args, { input: input ? hex(input) : "", maxBuffer: 1 << 26 }).toString().trim();
const b64url = (b) => Buffer.from(b).toString("base64url");

// A fresh worker: its messages go through `ask`, its answers come back by id.
// `patch` may replace some of the module's exports: patch(real exports) gives the
// replacements.
function worker(patch = () => ({})) {
  const pending = new Map();
  const self = { postMessage: (msg) => pending.get(msg.id)(msg) };
  const wasmApi = {
    instantiate: async (bytes, imports) => {
      const { instance } = await WebAssembly.instantiate(bytes, imports);
      return { instance: { exports: Object.assign({}, instance.exports, patch(instance.exports)) } };
    },
  };
  new Function("self", "fetch", "WebAssembly", source)(self, async (url) => {
    if (url === "missing.wasm") return new Response("", { status: 404 });
    return new Response(wasm, { status: 200 });
  }, wasmApi);
  let next = 1;
  const ask = (op, fields = {}) =>
    new Promise((resolve) => {
      const id = next++;
      pending.set(id, resolve);
      self.onmessage({ data: Object.assign({ id, op }, fields) });
    });
  return ask;
}

const key = new Uint8Array(32).map((_, i) => i * 3 + 1);
const batchId = new Uint8Array(16).map((_, i) => 200 - i);
const K = hex(key);
const B = hex(batchId);

function fileOf(bytes, name) {
  return new File([bytes], name);
}

async function opened(ask, files, device = "Mac", chunkLog2 = 16) {
  assert.deepEqual(await ask("init", { wasmUrl: "guest.wasm" }), { id: 1 });
  return ask("open", { key: key.slice().buffer, batchId: batchId.slice().buffer, chunkLog2, device, files });
}

test("ops before init, unknown ops and a module that cannot be fetched fail with their texts", async () => {
  const ask = worker();
  assert.equal((await ask("tag", {})).error, "not ready");
  assert.equal((await ask("nonsense", {})).error, "op");
  assert.equal((await ask("init", { wasmUrl: "missing.wasm" })).error, "wasm 404");
  assert.equal((await ask("init", { wasmUrl: "guest.wasm" })).error, undefined);
  assert.equal((await ask("open", { key: key.buffer, batchId: batchId.buffer, chunkLog2: 25, device: "", files: [] })).error,
    "chunk size");
});

test("the manifest is sealed under the manifest key as the device reads it", async () => {
  const ask = worker();
  const files = [fileOf(new Uint8Array(5), "a.txt"), fileOf(new Uint8Array(0), "ünï \"q\".bin")];
  const { sealed } = await opened(ask, files, "Mac");
  const plain = ref(["open", "manifest", K, B, "4294967295", "0", "1"], new Uint8Array(sealed));
  assert.equal(Buffer.from(plain, "hex").toString("utf8"),
    JSON.stringify({ device: "Mac", files: [{ name: "a.txt", size: 5 }, { name: "ünï \"q\".bin", size: 0 }] }));
  // Under another key or another position it does not open.
  assert.equal(ref(["open", "session", K, B, "4294967295", "0", "1"], new Uint8Array(sealed)), "none");
});

test("chunks are sealed in order, each once, the root after the last; a changed file stops it", async () => {
  const ask = worker();
  const bytes = new Uint8Array(65536 * 2 + 100).map((_, i) => (i * 13) & 255);
  const files = [fileOf(bytes, "f.bin"), fileOf(new Uint8Array(0), "empty")];
  await opened(ask, files);
  assert.equal((await ask("chunk", { file: 0, index: 1 })).error, "order");
  assert.equal((await ask("root", { file: 0 })).error, "order");
  for (let n = 0; n < 3; ++n) {
    const got = await ask("chunk", { file: 0, index: n });
    assert.equal(got.last, n === 2);
    assert.ok(got.body instanceof Blob);
    const sealed = new Uint8Array(await got.body.arrayBuffer());
    assert.equal(sealed.byteLength, Math.min(65536, bytes.length - n * 65536) + 40);
    const plain = ref(["open", "session", K, B, "0", String(n), n === 2 ? "1" : "0"], sealed);
    assert.equal(plain, hex(bytes.subarray(n * 65536, (n + 1) * 65536)), `chunk ${n}`);
    assert.equal(hex(got.digest), ref(["hash"], sealed), `digest ${n}`);
  }
  assert.equal((await ask("chunk", { file: 0, index: 2 })).error, "order"); // each once
  const root = await ask("root", { file: 0 });
  assert.equal(hex(root.root), ref(["hash"], bytes));
  assert.equal(ref(["open", "session", K, B, "0", "18446744073709551615", "1"], new Uint8Array(root.sealed)), hex(root.root));

  // An empty file is one empty chunk, marked last; its root is BLAKE3 of nothing.
  const empty = await ask("chunk", { file: 1, index: 0 });
  assert.equal(empty.last, true);
  assert.equal(ref(["open", "session", K, B, "1", "0", "1"], new Uint8Array(await empty.body.arrayBuffer())), "");
  assert.equal(hex((await ask("root", { file: 1 })).root), ref(["hash"], new Uint8Array(0)));

  // A file that gives fewer bytes than it said it had.
  const ask2 = worker();
  const shrinking = { name: "s", size: 70000, slice: () => new Blob([new Uint8Array(10)]) };
  await opened(ask2, [shrinking]);
  assert.equal((await ask2("chunk", { file: 0, index: 0 })).error, "changed");
});

test("request tags and answer checks are the device's, compared over all 32 bytes", async () => {
  const ask = worker();
  await opened(ask, [fileOf(new Uint8Array(1), "x")]);
  const body = new TextEncoder().encode('{"batch_id":"x"}');
  const path = "/g/abc/batches/" + b64url(batchId) + "/files/0/chunks/7";
  const tagged = await ask("tag", { method: "PUT", path, counter: 17, body: body.slice().buffer });
  assert.equal(tagged.tag, Buffer.from(ref(["tag", K, B, "PUT", path, "17"], body), "hex").toString("base64url"));
  assert.equal(hex(tagged.body), hex(body)); // the body comes back to be sent
  // A sealed chunk's tag takes the body's hash from its digest.
  const digest = new Uint8Array(Buffer.from(ref(["hash"], body), "hex"));
  const byDigest = await ask("tag", { method: "PUT", path, counter: 17, digest: digest.buffer });
  assert.equal(byDigest.tag, tagged.tag);
  assert.equal(byDigest.body, undefined);
  assert.equal((await ask("tag", { method: "PUT", path, counter: 17, digest: new ArrayBuffer(31) })).error, "digest");
  const noBody = await ask("tag", { method: "GET", path: "/g/abc/batches/x", counter: 1, body: null });
  assert.equal(noBody.tag, Buffer.from(ref(["tag", K, B, "GET", "/g/abc/batches/x", "1"], null), "hex").toString("base64url"));

  const answer = new TextEncoder().encode('{"state":"waiting","files":[]}');
  const mac = Buffer.from(ref(["mac", K, B, "5"], answer), "hex").toString("base64url");
  const verify = async (m, counter = 5, b = answer) => (await ask("verify", { counter, mac: m, body: b.slice().buffer })).ok;
  assert.equal(await verify(mac), true);
  assert.equal(await verify(mac, 6), false);
  assert.equal(await verify(mac, 5, new TextEncoder().encode("{}")), false);
  const flipped = (mac[0] === "A" ? "B" : "A") + mac.slice(1);
  for (const wrong of [flipped, mac.slice(0, 42), mac + "A", mac + "=", "!" + mac.slice(1), ""]) {
    assert.equal(await verify(wrong), false, wrong);
  }
  // An empty answer's check covers "resp" and the counter only.
  const emptyMac = Buffer.from(ref(["mac", K, B, "9"], null), "hex").toString("base64url");
  assert.equal((await ask("verify", { counter: 9, mac: emptyMac, body: new ArrayBuffer(0) })).ok, true);

  await ask("close");
  assert.equal((await ask("tag", { method: "GET", path: "/", counter: 1 })).error, "order");
});

test("a seal that does not write plaintext + 40 bytes fails with \"seal\"; the chunk is not hashed or passed", async () => {
  let broken = false;
  const ask = worker((real) => ({ guest_chunk_finish: (...args) => (broken ? 0 : real.guest_chunk_finish(...args)) }));
  const bytes = new Uint8Array(65536 + 10).map((_, i) => i & 255);
  await opened(ask, [fileOf(bytes, "x")]);
  broken = true;
  assert.equal((await ask("chunk", { file: 0, index: 0 })).error, "seal");
  broken = false;
  // The same chunk is asked for again and sealed; the file's root covers each byte once.
  await ask("chunk", { file: 0, index: 0 });
  await ask("chunk", { file: 0, index: 1 });
  assert.equal(hex((await ask("root", { file: 0 })).root), ref(["hash"], bytes));
});
