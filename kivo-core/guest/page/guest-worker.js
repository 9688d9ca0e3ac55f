// Kivo guest page worker: all of a batch's cryptography, in guest.wasm. The link key and
// the batch keys stay here; the page gets sealed bytes, request tags and answer verdicts.
"use strict";

(function () {
  const CONTEXTS = { session: "kivo guest v1 session", manifest: "kivo guest v1 manifest", auth: "kivo guest v1 auth" };
  const MANIFEST_FILE = 0xffffffff;
  const ROOT_CHUNK = 0xffffffffffffffffn;
  const encoder = new TextEncoder();

  let wasm = null; // the module's exports
  let batch = null; // { id, keys: {session, manifest, auth}, chunkSize, files: [...] }
  let queue = Promise.resolve();

  function memory() {
    return new Uint8Array(wasm.memory.buffer);
  }

  // Copies the inputs into module memory, reserves the outputs, runs fn with their
  // pointers and copies the outputs out; everything is wiped and freed again, also when
  // fn throws.
  function call(inputs, outputs, fn) {
    const regions = [];
    try {
      const alloc = (n) => {
        const p = wasm.guest_alloc(n);
        if (!p) throw new Error("memory");
        regions.push([p, n]);
        return p;
      };
      const inPtrs = inputs.map((bytes) => alloc(bytes.length));
      const outPtrs = outputs.map((n) => alloc(n));
      const mem = memory(); // after every alloc: growing replaces the buffer
      inputs.forEach((bytes, i) => mem.set(bytes, inPtrs[i]));
      const result = fn(inPtrs, outPtrs);
      const out = outPtrs.map((p, i) => memory().slice(p, p + outputs[i]));
      return { result, out };
    } finally {
      const mem = memory();
      for (const [p, n] of regions) {
        mem.fill(0, p, p + n);
        wasm.guest_free(p, n);
      }
    }
  }

  function concat(parts) {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let at = 0;
    for (const p of parts) {
      out.set(p, at);
      at += p.length;
    }
    return out;
  }

  function be64(value) {
    const out = new Uint8Array(8);
    new DataView(out.buffer).setBigUint64(0, BigInt(value));
    return out;
  }

  function deriveKey(context, material) {
    const ctx = encoder.encode(context);
    return call([ctx, material], [32], ([c, m], [o]) => wasm.guest_derive_key(c, ctx.length, m, material.length, o))
      .out[0];
  }

  function hash(data) {
    return call([data], [32], ([d], [o]) => wasm.guest_hash(d, data.length, o)).out[0];
  }

  function keyedHash(key, data) {
    return call([key, data], [32], ([k, d], [o]) => wasm.guest_keyed_hash(k, d, data.length, o)).out[0];
  }

  function aad(file, chunk, last) {
    const out = new Uint8Array(42);
    out.set(encoder.encode("kivo/guest/v1"), 0);
    out.set(batch.id, 13);
    const view = new DataView(out.buffer);
    view.setUint32(29, file);
    view.setBigUint64(33, BigInt(chunk));
    out[41] = last ? 1 : 0;
    return out;
  }

  function nonce() {
    return crypto.getRandomValues(new Uint8Array(24));
  }

  // Seals the plaintext; `after` runs on its pointer in module memory once the seal
  // succeeded (the file's hasher takes the chunk from there).
  function seal(key, ad, plain, after) {
    const { out } = call([key, ad, nonce(), plain], [plain.length + 40], ([k, a, n, p], [o]) => {
      const written = wasm.guest_seal(k, a, ad.length, n, p, plain.length, o);
      if (written !== plain.length + 40) throw new Error("seal");
      if (after) after(p, plain.length);
    });
    return out[0];
  }

  function b64url(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // Strict unpadded base64url; null for anything else.
  function fromB64url(text) {
    if (typeof text !== "string" || !/^[A-Za-z0-9_-]*$/.test(text) || text.length % 4 === 1) return null;
    const padded = text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4);
    let raw;
    try {
      raw = atob(padded);
    } catch (e) {
      return null;
    }
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) out[i] = raw.charCodeAt(i);
    return b64url(out) === text ? out : null;
  }

  function forget() {
    if (!batch) return;
    if (batch.buffer) {
      memory().fill(0, batch.buffer, batch.buffer + batch.chunkSize + 40);
      wasm.guest_free(batch.buffer, batch.chunkSize + 40);
      batch.buffer = 0;
    }
    for (const f of batch.files) {
      if (f.hasher) wasm.guest_hasher_free(f.hasher);
      f.hasher = 0;
    }
    for (const k of Object.values(batch.keys)) k.fill(0);
    batch.id.fill(0);
    batch = null;
  }

  function fileOf(index) {
    const f = batch && batch.files[index];
    if (!f) throw new Error("order");
    return f;
  }

  const ops = {
    async init(msg) {
      const res = await fetch(msg.wasmUrl, { cache: "no-store", credentials: "omit" });
      if (!res.ok) throw new Error("wasm " + res.status);
      const { instance } = await WebAssembly.instantiate(await res.arrayBuffer(), {});
      wasm = instance.exports;
      return {};
    },

    open(msg) {
      forget();
      const log2 = msg.chunkLog2;
      if (!Number.isInteger(log2) || log2 < 16 || log2 > 24) throw new Error("chunk size");
      const key = new Uint8Array(msg.key);
      const id = new Uint8Array(msg.batchId);
      const material = concat([key, id]);
      const keys = {};
      for (const [name, context] of Object.entries(CONTEXTS)) keys[name] = deriveKey(context, material);
      material.fill(0);
      key.fill(0);
      const chunkSize = 2 ** log2;
      batch = { id, keys, chunkSize, files: [], buffer: 0 };
      // Every chunk is read into this one buffer and sealed there.
      batch.buffer = wasm.guest_alloc(chunkSize + 40);
      if (!batch.buffer) throw new Error("memory");
      for (const file of msg.files) {
        const hasher = wasm.guest_hasher_new();
        if (!hasher) throw new Error("memory");
        batch.files.push({ file, size: file.size, count: Math.max(1, Math.ceil(file.size / chunkSize)), next: 0, hasher, root: null });
      }
      const manifest = JSON.stringify({
        device: msg.device || "",
        files: msg.files.map((f) => ({ name: f.name, size: f.size })),
      });
      const sealed = seal(keys.manifest, aad(MANIFEST_FILE, 0, true), encoder.encode(manifest));
      return { sealed: sealed.buffer, transfer: [sealed.buffer] };
    },

    // The body's hash is taken from digest when given (a sealed chunk's), else from body.
    tag(msg) {
      let digest;
      if (msg.digest) {
        digest = new Uint8Array(msg.digest);
        if (digest.length !== 32) throw new Error("digest");
      } else {
        digest = hash(new Uint8Array(msg.body || new ArrayBuffer(0)));
      }
      const input = concat([encoder.encode(msg.method), encoder.encode(msg.path), be64(msg.counter), digest]);
      const tag = b64url(keyedHash(batch.keys.auth, input));
      // The body goes back to the page, which sends it.
      return msg.body ? { tag, body: msg.body, transfer: [msg.body] } : { tag };
    },

    verify(msg) {
      const claimed = fromB64url(msg.mac);
      const body = new Uint8Array(msg.body || new ArrayBuffer(0));
      const want = keyedHash(batch.keys.auth, concat([encoder.encode("resp"), be64(msg.counter), body]));
      let diff = claimed && claimed.length === 32 ? 0 : 1;
      for (let i = 0; i < 32; ++i) diff |= want[i] ^ (claimed && claimed.length === 32 ? claimed[i] : 0);
      return { ok: diff === 0 };
    },

    // Reads the chunk straight into the batch's buffer (at 24, where the seal leaves the
    // ciphertext) and seals each piece in place as it arrives, while the browser reads the
    // next; the sealed bytes leave the module's memory once, as a Blob. digest is their
    // BLAKE3 hash for `tag`.
    async chunk(msg) {
      const f = fileOf(msg.file);
      if (msg.index !== f.next || f.next >= f.count) throw new Error("order");
      const start = msg.index * batch.chunkSize;
      const end = Math.min(f.size, start + batch.chunkSize);
      const len = end - start;
      const at = batch.buffer + 24;
      const last = msg.index + 1 === f.count;
      const { result: sealer } = call([batch.keys.session, aad(msg.file, msg.index, last), nonce()], [], ([k, a, n]) =>
        wasm.guest_chunk_begin(k, a, 42, n, batch.buffer, f.hasher));
      if (!sealer) throw new Error("seal");
      let got = 0;
      let open = true;
      try {
        try {
          const reader = f.file.slice(start, end).stream().getReader();
          for (;;) {
            const { done, value } = await reader.read();
            if (done) break;
            if (got + value.length > len) throw new Error("changed");
            memory().set(value, at + got);
            got += value.length;
            value.fill(0);
            wasm.guest_chunk_update(sealer, got);
          }
        } catch (e) {
          throw new Error("changed");
        }
        if (got !== len) throw new Error("changed");
        open = false;
        const { out } = call([], [32], (_, [d]) => {
          if (wasm.guest_chunk_finish(sealer, len, f.hasher, d) !== len + 40) throw new Error("seal");
        });
        const body = new Blob([memory().subarray(batch.buffer, batch.buffer + len + 40)]);
        f.next += 1;
        return { body, digest: out[0].buffer, last, transfer: [out[0].buffer] };
      } finally {
        if (open) wasm.guest_chunk_abort(sealer);
      }
    },

    root(msg) {
      const f = fileOf(msg.file);
      if (f.next !== f.count) throw new Error("order");
      if (!f.root) {
        f.root = call([], [32], (_, [o]) => wasm.guest_hasher_finalize(f.hasher, o)).out[0];
        wasm.guest_hasher_free(f.hasher);
        f.hasher = 0;
      }
      const sealed = seal(batch.keys.session, aad(msg.file, ROOT_CHUNK, true), f.root);
      const root = f.root.slice().buffer;
      return { sealed: sealed.buffer, root, transfer: [sealed.buffer, root] };
    },

    close() {
      forget();
      return {};
    },
  };

  async function answer(msg) {
    const id = msg && msg.id;
    try {
      const op = msg && Object.prototype.hasOwnProperty.call(ops, msg.op) ? ops[msg.op] : null;
      if (!op) throw new Error("op");
      if (msg.op !== "init" && !wasm) throw new Error("not ready");
      if (msg.op !== "init" && msg.op !== "open" && msg.op !== "close" && !batch) throw new Error("order");
      const result = await op(msg);
      const transfer = result.transfer || [];
      delete result.transfer;
      self.postMessage(Object.assign({ id }, result), transfer);
    } catch (e) {
      self.postMessage({ id, error: (e && e.message) || "failed" });
    }
  }

  // One op at a time, in arrival order.
  self.onmessage = (event) => {
    queue = queue.then(() => answer(event.data));
  };
})();
