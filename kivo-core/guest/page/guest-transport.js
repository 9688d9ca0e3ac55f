// Kivo guest page send loop: one batch at a time, one request at a time, every request
// tagged by the worker and every answer checked there before the loop acts on it.
"use strict";

(function (global) {
  const KivoGuest = global.KivoGuest || (global.KivoGuest = {});

  const env = {
    timing: {
      poll: 1000, // status polls
      retryMin: 1000, // first wait after a failed request, doubling
      retryMax: 8000,
      giveUp: 30 * 60 * 1000, // without a successful request: expired
      request: 30000, // each request's time-out
      authFailures: 1, // while creating the batch: the link's key is not this one
    },
    worker: (url) => new Worker(url),
    random: (n) => crypto.getRandomValues(new Uint8Array(n)),
    now: () => Date.now(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    device: () => deviceLabel(typeof navigator !== "undefined" ? navigator.userAgent : ""),
    fetch: (url, init) => fetch(url, init),
  };

  const DEFAULT_LOG2 = 18;
  const BAD_TAGS = 3;

  function deviceLabel(ua) {
    if (/iPhone/.test(ua)) return "iPhone";
    if (/iPad/.test(ua)) return "iPad";
    if (/Android/.test(ua)) return "Android phone or tablet";
    if (/Macintosh|Mac OS/.test(ua)) return "Mac";
    if (/Windows/.test(ua)) return "Windows PC";
    return "Browser";
  }

  function b64url(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  // Why the loop stopped; `kind` names the callback.
  class Stop {
    constructor(kind, message) {
      this.kind = kind;
      this.message = message;
    }
  }
  const CANCELLED = new Stop("cancelled");

  // The worker behind promises: answers are matched to requests by id.
  class WorkerLink {
    constructor(worker) {
      this.worker = worker;
      this.next = 1;
      this.waiting = new Map();
      worker.onmessage = (event) => {
        const msg = event.data || {};
        const pending = this.waiting.get(msg.id);
        if (!pending) return;
        this.waiting.delete(msg.id);
        if (msg.error !== undefined) pending.reject(new Error(msg.error));
        else pending.resolve(msg);
      };
      worker.onerror = () => {
        for (const pending of this.waiting.values()) pending.reject(new Error("worker"));
        this.waiting.clear();
      };
    }

    call(op, fields, transfer) {
      const id = this.next++;
      return new Promise((resolve, reject) => {
        this.waiting.set(id, { resolve, reject });
        this.worker.postMessage(Object.assign({ id, op }, fields), transfer || []);
      });
    }

    async close() {
      try {
        await this.call("close", {});
      } catch (e) {
        // closing is best effort
      }
      if (this.worker.terminate) this.worker.terminate();
      // Nothing answers once it is gone.
      for (const pending of this.waiting.values()) pending.reject(new Error("worker"));
      this.waiting.clear();
    }
  }

  class Send {
    constructor(cfg, ui, log2) {
      this.base = cfg.base;
      this.key = cfg.key;
      this.files = Array.from(cfg.files);
      this.ui = ui || {};
      this.chunkSize = 2 ** log2;
      this.log2 = log2;
      this.counter = 0;
      this.cancelled = false;
      this.guestPaused = false;
      this.netPaused = false;
      this.failures = 0;
      this.lastSuccess = env.now();
      this.aborter = null;
      this.inflight = Promise.resolve();
      this.worker = null;
      this.opened = false;
      this.id = null;
    }

    tell(name, ...args) {
      if (this.cancelled) return;
      const fn = this.ui[name];
      if (typeof fn !== "function") return;
      try {
        fn(...args);
      } catch (e) {
        // a callback that throws is ignored
      }
    }

    check() {
      if (this.cancelled) throw CANCELLED;
    }

    async sleep(ms) {
      await env.sleep(ms);
      this.check();
    }

    // One request with the next counter; the answer, or null when it cannot be
    // attributed to the device (network error, time-out, no or a wrong MAC). body is
    // bytes, or a sealed chunk as the worker gave it ({ blob, digest }), sent as it is.
    attempt(method, path, body, contentType, last) {
      const run = async () => {
        this.check();
        const counter = ++this.counter;
        let sent = null;
        let tagged;
        if (body instanceof Uint8Array) {
          const buffer = body.byteOffset === 0 && body.byteLength === body.buffer.byteLength ? body.buffer : body.slice().buffer;
          tagged = await this.worker.call("tag", { method, path, counter, body: buffer }, [buffer]);
          sent = new Uint8Array(tagged.body);
        } else if (body) {
          tagged = await this.worker.call("tag", { method, path, counter, digest: body.digest });
          sent = body;
        } else {
          tagged = await this.worker.call("tag", { method, path, counter, body: null });
        }
        this.check();
        const headers = { "X-Kivo-Auth": counter + "." + tagged.tag };
        if (contentType) headers["Content-Type"] = contentType;
        if (last) headers["X-Kivo-Last"] = "1";
        const aborter = new AbortController();
        this.aborter = aborter;
        const timer = setTimeout(() => aborter.abort(), env.timing.request);
        let answer = null;
        try {
          const res = await env.fetch(path, {
            method,
            headers,
            // A Blob: Chromium uploads one several times faster than an ArrayBuffer view.
            body: sent ? (sent instanceof Uint8Array ? new Blob([sent]) : sent.blob) : null,
            cache: "no-store",
            credentials: "omit",
            signal: aborter.signal,
          });
          const bytes = new Uint8Array(await res.arrayBuffer());
          const text = new TextDecoder().decode(bytes);
          const mac = res.headers.get("x-kivo-mac");
          let signed = false;
          if (mac !== null) {
            const verdict = await this.worker.call("verify", { counter, mac, body: bytes.buffer }, [bytes.buffer]);
            signed = verdict.ok === true;
            if (!signed) return { sent, answer: null };
          } else if (res.status !== 403 && res.status !== 410) {
            return { sent, answer: null };
          }
          let data = null;
          try {
            data = text ? JSON.parse(text) : null;
          } catch (e) {
            data = null;
          }
          // A locked-out address is told when its lock ends.
          const retryAfter = signed ? 0 : Number(res.headers.get("retry-after")) || 0;
          answer = { status: res.status, data, signed, retryAfter };
        } catch (e) {
          this.check();
          answer = null;
        } finally {
          clearTimeout(timer);
          if (this.aborter === aborter) this.aborter = null;
        }
        return { sent, answer };
      };
      const p = run();
      this.inflight = p.catch(() => {});
      return p;
    }

    // Sends the request until an answer that `judge` does not send back for a retry.
    // judge(answer) gives a result, RETRY (wait and try again) or RESEND (at once).
    async exchange(method, path, body, contentType, last, judge, creating) {
      let bytes = body;
      let authFailures = 0;
      for (;;) {
        await this.waitWhilePaused();
        const { sent, answer } = await this.attempt(method, path, bytes, contentType, last);
        if (sent) bytes = sent;
        this.check();
        if (!answer) {
          await this.failed();
          continue;
        }
        if (answer.status === 410 && answer.retryAfter > 0) {
          // Locked out for a while, not ended: the same request once the lock is over.
          await this.failed(answer.retryAfter * 1000);
          continue;
        }
        if (isAuthFailure(answer)) {
          authFailures += 1;
          if (creating && authFailures >= env.timing.authFailures) throw new Stop("incomplete");
          await this.failed();
          continue;
        }
        authFailures = 0;
        const verdict = judge(answer);
        if (verdict === RETRY) {
          await this.failed();
          continue;
        }
        this.succeeded();
        if (verdict === RESEND) continue;
        return verdict;
      }
    }

    async failed(atLeast = 0) {
      if (!this.netPaused && !this.guestPaused) {
        this.netPaused = true;
        this.tell("paused", true);
      }
      if (env.now() - this.lastSuccess > env.timing.giveUp) throw new Stop("expired");
      const wait = Math.min(env.timing.retryMax, env.timing.retryMin * 2 ** this.failures);
      this.failures += 1;
      await this.sleep(Math.max(atLeast, wait + Math.random() * wait * 0.25));
    }

    // Whether the device holds this page's key: a status request for a batch that does
    // not exist is answered 404, signed with the keys this key gives, when it does, and
    // 403 "auth" when it does not. "right", "wrong", or "unknown" when no answer said.
    async checkKey() {
      try {
        this.worker = new WorkerLink(env.worker(this.base + "guest-worker.js"));
        const batchId = env.random(16);
        this.id = b64url(batchId);
        await this.worker.call("init", { wasmUrl: this.base + "guest.wasm" });
        const key = new Uint8Array(this.key).slice().buffer;
        const id = batchId.slice().buffer;
        await this.worker.call("open", { key, batchId: id, chunkLog2: this.log2, device: "", files: [] }, [key, id]);
        const { answer } = await this.attempt("GET", this.batchPath(), null, "", false);
        if (answer && isAuthFailure(answer)) return "wrong";
        return answer && answer.signed ? "right" : "unknown";
      } catch (e) {
        return "unknown";
      } finally {
        if (this.worker) await this.worker.close();
      }
    }

    succeeded() {
      this.lastSuccess = env.now();
      this.failures = 0;
      if (this.netPaused) {
        this.netPaused = false;
        if (!this.guestPaused) this.tell("paused", false);
      }
    }

    batchPath() {
      return this.base + "batches/" + this.id;
    }

    // One status poll; the state, or a stop for an ended batch.
    async poll() {
      return this.exchange("GET", this.batchPath(), null, "", false, (a) => {
        if (a.status === 200 && a.data && typeof a.data.state === "string") return a.data;
        if (a.status === 404 || a.status === 410) throw new Stop("ended");
        return RETRY;
      });
    }

    // While the guest has paused: no chunk or finish, but a poll every second.
    async waitWhilePaused() {
      this.check();
      while (this.guestPaused && this.allowed && !this.pollingPaused) {
        this.pollingPaused = true;
        try {
          const status = await this.poll();
          if (status.state !== "allowed") throw new Stop("ended");
        } finally {
          this.pollingPaused = false;
        }
        if (this.guestPaused) await this.sleep(env.timing.poll);
      }
    }

    async run() {
      try {
        const worker = env.worker(this.base + "guest-worker.js");
        this.worker = new WorkerLink(worker);
        const batchId = env.random(16);
        this.id = b64url(batchId);
        const opening = (async () => {
          await this.worker.call("init", { wasmUrl: this.base + "guest.wasm" });
          const key = new Uint8Array(this.key).slice().buffer;
          const id = batchId.slice().buffer;
          const opened = await this.worker.call(
            "open",
            { key, batchId: id, chunkLog2: this.log2, device: env.device(), files: this.files },
            [key, id]
          );
          this.opened = true;
          return new Uint8Array(opened.sealed);
        })();
        this.inflight = opening.catch(() => {});
        const manifest = await opening;
        this.check();
        await this.create(manifest);
        this.tell("waiting");
        await this.waitAllowed();
        this.allowed = true;
        this.tell("allowed");
        this.states = this.files.map(() => "open");
        this.roots = this.files.map(() => null);
        for (let i = 0; i < this.files.length; ++i) {
          const ok = (await this.sendFile(i)) && (await this.finishFile(i));
          if (ok) {
            this.states[i] = "verifying";
            this.tell("progress", i, this.files[i].size);
          } else {
            this.states[i] = "failed";
            this.tell("fileState", i, "Failed");
          }
        }
        await this.settle();
      } catch (e) {
        if (e === CANCELLED || this.cancelled) return;
        const stop = e instanceof Stop ? e : new Stop("failed");
        if (stop.kind === "failed") this.tell("failed", stop.message);
        else this.tell(stop.kind);
      }
      if (!this.cancelled && this.worker) await this.worker.close();
    }

    async create(manifest) {
      const body = new TextEncoder().encode(JSON.stringify({ batch_id: this.id, manifest: b64url(manifest) }));
      await this.exchange(
        "POST",
        this.base + "batches",
        body,
        "application/json",
        false,
        (a) => {
          const kind = a.data && a.data.error;
          if (a.status === 201 || (a.status === 409 && kind === "duplicate")) return true;
          if (a.status === 410) throw new Stop("ended");
          if (a.status === 429) return RETRY;
          if (a.status === 413) throw new Stop("failed", "These files are more than this link accepts.");
          if (a.status === 507) throw new Stop("failed", "There is not enough room to save these files.");
          throw new Stop("failed");
        },
        true
      );
    }

    async waitAllowed() {
      for (;;) {
        const status = await this.poll();
        if (status.state === "allowed") return;
        if (status.state === "declined") throw new Stop("declined");
        if (status.state !== "waiting") throw new Stop("ended");
        await this.sleep(env.timing.poll);
      }
    }

    // The chunks of file i in order; whether all were accepted.
    async sendFile(i) {
      const file = this.files[i];
      const count = Math.max(1, Math.ceil(file.size / this.chunkSize));
      this.tell("progress", i, 0);
      for (let n = 0; n < count; ++n) {
        await this.waitWhilePaused();
        const chunk = await this.worker.call("chunk", { file: i, index: n });
        this.check();
        let bad = 0;
        const path = this.base + "batches/" + this.id + "/files/" + i + "/chunks/" + n;
        const sealed = { blob: chunk.body, digest: chunk.digest };
        const ok = await this.exchange("PUT", path, sealed, "application/octet-stream", chunk.last, (a) => {
          const kind = a.data && a.data.error;
          if (a.status === 204) return true;
          if (a.status === 409 && a.data && typeof a.data.next === "number") return a.data.next === n + 1;
          if (a.status === 400 && kind === "verification_failed") return ++bad >= BAD_TAGS ? false : RESEND;
          if (a.status === 413 || a.status === 500) return false;
          if (a.status === 404 || a.status === 410) throw new Stop("ended");
          return RETRY;
        });
        if (!ok) return false;
        this.tell("progress", i, Math.min(file.size, (n + 1) * this.chunkSize));
      }
      return true;
    }

    async finishFile(i) {
      await this.waitWhilePaused();
      const got = await this.worker.call("root", { file: i });
      this.check();
      this.roots[i] = b64url(new Uint8Array(got.root));
      let bad = 0;
      const path = this.base + "batches/" + this.id + "/files/" + i + "/finish";
      return this.exchange("POST", path, new Uint8Array(got.sealed), "application/octet-stream", false, (a) => {
        const kind = a.data && a.data.error;
        if (a.status === 202) return true;
        if (a.status === 400 && kind === "verification_failed") return ++bad >= BAD_TAGS ? false : RESEND;
        if (a.status === 409 || a.status === 500) return false;
        if (a.status === 404 || a.status === 410) throw new Stop("ended");
        return RETRY;
      });
    }

    async settle() {
      for (;;) {
        if (!this.states.includes("verifying")) break;
        const status = await this.poll();
        if (status.state !== "allowed") throw new Stop("ended");
        const entries = Array.isArray(status.files) ? status.files : [];
        this.states.forEach((s, i) => {
          if (s !== "verifying" || !entries[i]) return;
          if (entries[i].state === "saved") {
            this.states[i] = entries[i].root === this.roots[i] ? "delivered" : "failed";
            this.tell("fileState", i, this.states[i] === "delivered" ? "Delivered" : "Failed");
          } else if (entries[i].state === "failed") {
            this.states[i] = "failed";
            this.tell("fileState", i, "Failed");
          }
        });
        if (!this.states.includes("verifying")) break;
        await this.sleep(env.timing.poll);
      }
      if (this.states.every((s) => s === "delivered")) this.tell("done");
      else this.tell("failed");
    }

    cancel() {
      if (this.cancelled) return;
      this.cancelled = true;
      if (this.aborter) this.aborter.abort();
      const previous = this.inflight;
      this.inflight = (async () => {
        await previous;
        if (!this.worker) return;
        if (this.opened) {
          try {
            const counter = ++this.counter;
            const path = this.batchPath();
            const tagged = await this.worker.call("tag", { method: "DELETE", path, counter, body: null });
            await env.fetch(path, {
              method: "DELETE",
              headers: { "X-Kivo-Auth": counter + "." + tagged.tag },
              cache: "no-store",
              credentials: "omit",
            });
          } catch (e) {
            // the result is ignored
          }
        }
        await this.worker.close();
      })();
    }
  }

  const RETRY = { retry: true };
  const RESEND = { resend: true };

  function isAuthFailure(answer) {
    return answer.status === 403 && !answer.signed && answer.data && answer.data.error === "auth";
  }

  function logOf(cfg) {
    const log2 = cfg.chunkLog2 === undefined ? DEFAULT_LOG2 : cfg.chunkLog2;
    if (!Number.isInteger(log2) || log2 < 16 || log2 > 24) throw new Error("chunk size");
    return log2;
  }

  // Sends one batch of files to the device; the handle pauses, resumes and cancels it.
  function sendBatch(cfg, ui) {
    const send = new Send(cfg, ui, logOf(cfg));
    send.done = send.run();
    return {
      pause() {
        send.guestPaused = true;
      },
      resume() {
        send.guestPaused = false;
      },
      cancel() {
        send.cancel();
      },
      finished: send.done,
    };
  }

  // Whether the link's key is the device's (cfg: base, key, chunkLog2), before anything is
  // chosen: "right", "wrong" or "unknown".
  function checkKey(cfg) {
    return new Send(Object.assign({}, cfg, { files: [] }), {}, logOf(cfg)).checkKey();
  }

  KivoGuest.transport = { sendBatch, checkKey, env, deviceLabel };
})(typeof self !== "undefined" ? self : globalThis);
