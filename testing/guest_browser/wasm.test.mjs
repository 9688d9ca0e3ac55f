// guest.wasm against reference values from libsodium and the BLAKE3 C implementation
// (kivo_guest_vectors): every export, memory growth for a 16 MiB chunk, no imports. Run
// for the page's SIMD module and for the portable one (KIVO_GUEST_WASM names it).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";

const wasmPath = process.env.KIVO_GUEST_WASM;
const vectorsTool = process.env.KIVO_GUEST_VECTORS;
const vectors = JSON.parse(execFileSync(vectorsTool, { maxBuffer: 1 << 24 }).toString());
const module = new WebAssembly.Module(readFileSync(wasmPath));
const { exports: m } = new WebAssembly.Instance(module, {});

const hex = (b) => Buffer.from(b).toString("hex");
const unhex = (s) => new Uint8Array(Buffer.from(s, "hex"));
const pattern = (n) => {
  const out = new Uint8Array(n);
  for (let i = 0; i < n; ++i) out[i] = (i * 7 + n) & 255;
  return out;
};

// Copies the inputs in, runs the export, copies `outLen` bytes out of the last pointer.
function run(inputs, outLen, fn) {
  const ptrs = inputs.map((b) => m.guest_alloc(b.length));
  const out = m.guest_alloc(outLen);
  const mem = new Uint8Array(m.memory.buffer);
  inputs.forEach((b, i) => mem.set(b, ptrs[i]));
  const result = fn(...ptrs, out);
  const bytes = new Uint8Array(m.memory.buffer).slice(out, out + outLen);
  inputs.forEach((b, i) => m.guest_free(ptrs[i], b.length));
  m.guest_free(out, outLen);
  return { result, bytes };
}

test("the module imports nothing and starts with 17 pages", () => {
  assert.deepEqual(WebAssembly.Module.imports(module), []);
  const names = WebAssembly.Module.exports(module).map((e) => e.name).sort();
  for (const want of ["memory", "guest_alloc", "guest_free", "guest_derive_key", "guest_hash", "guest_keyed_hash",
    "guest_hasher_new", "guest_hasher_update", "guest_hasher_finalize", "guest_hasher_free", "guest_seal",
    "guest_seal_chunk", "guest_chunk_begin", "guest_chunk_update", "guest_chunk_finish", "guest_chunk_abort"]) {
    assert.ok(names.includes(want), want);
  }
  const fresh = new WebAssembly.Instance(module, {});
  assert.equal(fresh.exports.memory.buffer.byteLength, 17 * 65536);
});

test("key derivation, hash and keyed hash equal BLAKE3's", () => {
  for (const v of vectors.derive) {
    const ctx = new TextEncoder().encode(v.context);
    const material = unhex(v.material);
    const { result, bytes } = run([ctx, material], 32, (c, mat, o) => m.guest_derive_key(c, ctx.length, mat, material.length, o));
    assert.equal(result, 0);
    assert.equal(hex(bytes), v.out, v.context);
  }
  const key = unhex(vectors.key);
  for (const v of vectors.hash) {
    const data = pattern(v.length);
    assert.equal(hex(run([data], 32, (d, o) => m.guest_hash(d, data.length, o)).bytes), v.hash, `hash ${v.length}`);
    assert.equal(hex(run([key, data], 32, (k, d, o) => m.guest_keyed_hash(k, d, data.length, o)).bytes), v.keyed,
      `keyed ${v.length}`);
    // Fed in uneven pieces, the hasher gives the same.
    const h = m.guest_hasher_new();
    for (let at = 0, step = 1; at < data.length; at += step, step = step * 3 + 1) {
      const piece = data.subarray(at, Math.min(data.length, at + step));
      run([piece], 0, (p) => m.guest_hasher_update(h, p, piece.length));
    }
    const { bytes } = run([], 32, (o) => m.guest_hasher_finalize(h, o));
    m.guest_hasher_free(h);
    assert.equal(hex(bytes), v.hash, `hasher ${v.length}`);
  }
});

test("seal equals libsodium's XChaCha20-Poly1305 as nonce, ciphertext and tag", () => {
  for (const v of vectors.seal) {
    const key = unhex(v.key);
    const nonce = unhex(v.nonce);
    const aad = unhex(v.aad);
    const plain = pattern(v.length);
    const { result, bytes } = run([key, aad, nonce, plain], v.length + 40, (k, a, n, p, o) =>
      m.guest_seal(k, a, aad.length, n, p, plain.length, o));
    assert.equal(result, v.length + 40);
    assert.equal(createHash("sha256").update(bytes).digest("hex"), v.sha256, `length ${v.length}`);
  }
});

// One seal vector's inputs, a buffer for its sealed form (nonce, ciphertext, tag) and a
// file hasher.
function sealCase(v) {
  return {
    key: unhex(v.key), nonce: unhex(v.nonce), aad: unhex(v.aad), plain: pattern(v.length),
    buf: m.guest_alloc(v.length + 40), h: m.guest_hasher_new(),
  };
}

// Checks a finished chunk against the vector (length, digest, sealed bytes, the file's
// hash of its plaintext), then frees the case.
function checkSealed(v, c, { result, bytes }) {
  assert.equal(result, v.length + 40);
  assert.equal(hex(bytes), v.blake3, `digest ${v.length}`);
  const sealed = new Uint8Array(m.memory.buffer).slice(c.buf, c.buf + v.length + 40);
  assert.equal(createHash("sha256").update(sealed).digest("hex"), v.sha256, `length ${v.length}`);
  assert.equal(hex(run([], 32, (o) => m.guest_hasher_finalize(c.h, o)).bytes), v.plain_blake3, `file hash ${v.length}`);
  m.guest_hasher_free(c.h);
  m.guest_free(c.buf, v.length + 40);
}

test("a chunk sealed in place equals libsodium's seal; the file's hasher takes its plaintext and digest its sealed bytes", () => {
  for (const v of vectors.seal) {
    const c = sealCase(v);
    new Uint8Array(m.memory.buffer).set(c.plain, c.buf + 24);
    checkSealed(v, c, run([c.key, c.aad, c.nonce], 32, (k, a, n, d) =>
      m.guest_seal_chunk(k, a, c.aad.length, n, c.buf, v.length, c.h, d)));
  }
  // Without a hasher nothing is sealed.
  const buf = m.guest_alloc(64);
  assert.equal(run([new Uint8Array(32), new Uint8Array(42), new Uint8Array(24)], 32, (k, a, n, d) =>
    m.guest_seal_chunk(k, a, 42, n, buf, 24, 0, d)).result, 0);
  m.guest_free(buf, 64);
});

test("a chunk sealed piece by piece as it arrives equals the whole seal; an aborted one leaves the file's hasher as it was", () => {
  for (const v of vectors.seal) {
    const c = sealCase(v);
    const begin = () => run([c.key, c.aad, c.nonce], 0, (k, a, n) =>
      m.guest_chunk_begin(k, a, c.aad.length, n, c.buf, c.h)).result;
    // An aborted first try: half of it arrived and was sealed.
    const tried = begin();
    new Uint8Array(m.memory.buffer).set(c.plain, c.buf + 24);
    m.guest_chunk_update(tried, v.length >> 1);
    m.guest_chunk_abort(tried);
    // Then the pieces arrive in uneven sizes (1, 4, 13, ... bytes).
    new Uint8Array(m.memory.buffer).fill(0, c.buf, c.buf + v.length + 40);
    const sealer = begin();
    assert.ok(sealer);
    for (let got = 0, step = 1; got < v.length; step = step * 3 + 1) {
      const piece = c.plain.subarray(got, Math.min(v.length, got + step));
      new Uint8Array(m.memory.buffer).set(piece, c.buf + 24 + got);
      got += piece.length;
      const sealed = m.guest_chunk_update(sealer, got);
      assert.ok(sealed <= got && sealed % 256 === 0 && got - sealed < 256, `sealed ${sealed} of ${got}`);
    }
    checkSealed(v, c, run([], 32, (d) => m.guest_chunk_finish(sealer, v.length, c.h, d)));
  }
  // A finish below what was already sealed fails and frees the state.
  const buf = m.guest_alloc(1024 + 40);
  const h = m.guest_hasher_new();
  const sealer = run([new Uint8Array(32), new Uint8Array(42), new Uint8Array(24)], 0, (k, a, n) =>
    m.guest_chunk_begin(k, a, 42, n, buf, h)).result;
  assert.equal(m.guest_chunk_update(sealer, 600), 512);
  assert.equal(run([], 32, (d) => m.guest_chunk_finish(sealer, 300, h, d)).result, 0);
  m.guest_hasher_free(h);
  m.guest_free(buf, 1024 + 40);
});

test("memory grows for a 16 MiB chunk and is used again after it is freed", () => {
  const fresh = new WebAssembly.Instance(module, {}).exports;
  const before = fresh.memory.buffer.byteLength;
  const n = 16 * 1024 * 1024;
  const p = fresh.guest_alloc(n);
  const o = fresh.guest_alloc(n + 40);
  assert.ok(p > 0 && o > 0);
  assert.ok(fresh.memory.buffer.byteLength > before && fresh.memory.buffer.byteLength >= 2 * n);
  const key = fresh.guest_alloc(32);
  const aad = fresh.guest_alloc(42);
  const nonce = fresh.guest_alloc(24);
  assert.equal(fresh.guest_seal(key, aad, 42, nonce, p, n, o), n + 40);
  for (const [ptr, len] of [[p, n], [o, n + 40], [key, 32], [aad, 42], [nonce, 24]]) fresh.guest_free(ptr, len);
  const grown = fresh.memory.buffer.byteLength;
  const again = fresh.guest_alloc(n);
  assert.ok(again > 0);
  assert.equal(fresh.memory.buffer.byteLength, grown);
  // Hashers are separate blocks that survive other frees.
  const hashers = Array.from({ length: 100 }, () => fresh.guest_hasher_new());
  assert.equal(new Set(hashers).size, 100);
  hashers.forEach((h) => fresh.guest_hasher_free(h));
});
