// Kivo guest page: the screens, their texts, choosing files, the window timer and the
// progress display. Sending itself is the transport's (guest-transport.js). Every text
// that comes from outside (file names, the owner's name) is set as plain text.
"use strict";

(function (global) {
  const KivoGuest = global.KivoGuest || (global.KivoGuest = {});
  const doc = global.document;

  const DEFAULT_LIMITS = { max_file_bytes: 2147483648, max_files: 100, max_link_bytes: 5368709120 };
  const SCREENS = ["loading", "choose", "waiting", "sending", "done", "problem", "ended"];

  // ---- display rules ----

  function formatBytes(n) {
    if (!(n >= 1000)) return Math.max(0, Math.floor(n || 0)) + " B";
    const units = ["KB", "MB", "GB", "TB"];
    let v = n / 1000;
    let u = 0;
    while (v >= 1000 && u < units.length - 1) {
      v /= 1000;
      u += 1;
    }
    return (v >= 100 ? Math.round(v).toString() : (Math.round(v * 10) / 10).toFixed(1)) + " " + units[u];
  }

  function formatClock(seconds) {
    const s = Math.max(0, Math.floor(seconds || 0));
    const rest = s % 60;
    return Math.floor(s / 60) + ":" + (rest < 10 ? "0" : "") + rest;
  }

  // The 32-byte link key from its unpadded base64url text; null for anything else.
  function decodeKey(text) {
    if (typeof text !== "string" || !/^[A-Za-z0-9_-]+$/.test(text) || text.length % 4 === 1) return null;
    let raw;
    try {
      raw = global.atob(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
    } catch (e) {
      return null;
    }
    if (raw.length !== 32) return null;
    const key = new Uint8Array(32);
    for (let i = 0; i < 32; ++i) key[i] = raw.charCodeAt(i);
    return key;
  }

  function timeLeft(remaining, speed) {
    const s = Math.max(1, Math.round(remaining / speed));
    if (s < 60) return "about " + s + " s left";
    if (s < 3600) return "about " + Math.round(s / 60) + " min left";
    return "about " + Math.floor(s / 3600) + " h " + Math.round((s % 3600) / 60) + " min left";
  }

  // A name as it will be saved, with its bidirectional controls shown as their code
  // points: a right-to-left override cannot make "txt.exe" read "exe.txt".
  const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
  function shownName(name) {
    return String(name).replace(BIDI_CONTROLS, (c) => "[U+" + c.charCodeAt(0).toString(16).toUpperCase().padStart(4, "0") + "]");
  }

  KivoGuest.util = { formatBytes, formatClock, decodeKey, timeLeft, shownName };
  if (!doc) return; // loaded outside a page (tests of the display rules)

  // ---- page state ----

  const page = {
    base: "",
    key: null,
    owner: "",
    limits: Object.assign({}, DEFAULT_LIMITS),
    chunkLog2: 18,
    windowEnd: 0,
    files: [],
    send: null,
    timer: 0,
  };

  const $ = (id) => doc.getElementById(id);

  function ownerName() {
    return page.owner ? "@" + page.owner : "the computer";
  }

  function ownerDevice() {
    return page.owner ? "@" + page.owner + "'s computer" : "the computer";
  }

  function windowOpen() {
    return Date.now() < page.windowEnd;
  }

  function show(name) {
    for (const s of SCREENS) $("screen-" + s).hidden = s !== name;
    page.screen = name;
  }

  function text(id, value) {
    $(id).textContent = value;
  }

  // Why the link cannot be used, in plain words: its window passed ("over"), the person
  // stopped receiving, the address is wrong, the key is missing or wrong.
  function endedWords(why) {
    const who = page.owner ? "@" + page.owner : "The person who shared it";
    switch (why) {
      case "stopped":
        return ["This link has ended", "Stopped", who + " stopped receiving files. Ask for a new link."];
      case "mistyped":
        return ["This link is not right", "Not found", "Part of the address is wrong. Check that the whole link was copied, or ask for it again."];
      case "incomplete":
        return ["This link is incomplete", "Part of it is missing", "The link arrived incomplete, so files can't be sent with it. Ask for the link to be sent again."];
      default:
        return ["This link has ended", "Expired", page.send ? "Files already sending will finish." : "Ask for a new link."];
    }
  }

  function showEnded(why) {
    const [title, state, body] = endedWords(why);
    text("ended-title", title);
    text("ended-state", state);
    text("ended-text", body);
    show("ended");
  }

  // A batch that ended: when the link is still open only the batch did; otherwise the
  // link was stopped while its window ran, or is over.
  async function showLinkEnded() {
    const aborter = new AbortController();
    const timer = setTimeout(() => aborter.abort(), 8000);
    let status = 0;
    try {
      status = (await fetch(page.base + "info", { cache: "no-store", credentials: "omit", signal: aborter.signal })).status;
    } catch (e) {
      status = 0;
    } finally {
      clearTimeout(timer);
    }
    if (status === 200) {
      return showProblem("Sending stopped", "These files were not taken. Pick them again to try again.", "Try again", backToChoosing);
    }
    showEnded(windowOpen() ? "stopped" : "over");
  }

  // The address is locked out for a while: how long, then the link is tried again.
  function showLocked(seconds) {
    let left = Math.max(1, Math.ceil(seconds));
    const render = () => {
      text("ended-title", "Too many tries");
      text("ended-state", "Wait " + formatClock(left));
      text("ended-text", "This network tried too many wrong addresses. Wait " + left + (left === 1 ? " second" : " seconds") + "; the page tries again by itself.");
    };
    render();
    show("ended");
    const timer = setInterval(() => {
      left -= 1;
      if (left > 0) return render();
      clearInterval(timer);
      loadInfo();
    }, 1000);
  }

  function showProblem(title, body, button, then) {
    text("problem-title", title);
    text("problem-text", body);
    text("problem-button", button);
    $("problem-button").onclick = then;
    show("problem");
  }

  function backToChoosing() {
    if (!windowOpen()) return showEnded();
    renderChoose();
    show("choose");
  }

  // ---- start-up ----

  function takeKey() {
    const fragment = global.location.hash.replace(/^#/, "");
    let key = null;
    for (const part of fragment.split("&")) {
      if (part.startsWith("k=")) {
        key = decodeKey(part.slice(2));
        break;
      }
    }
    // The key must not stay in the address bar or the history.
    if (global.location.hash) {
      global.history.replaceState(null, "", global.location.pathname + global.location.search);
    }
    return key;
  }

  async function loadInfo() {
    show("loading");
    const aborter = new AbortController();
    const timer = setTimeout(() => aborter.abort(), 8000);
    let info = null;
    let status = 0;
    let retryAfter = 0;
    try {
      const res = await fetch(page.base + "info", { cache: "no-store", credentials: "omit", signal: aborter.signal });
      status = res.status;
      retryAfter = Number(res.headers.get("retry-after")) || 0;
      if (res.ok) info = await res.json();
    } catch (e) {
      info = null;
    } finally {
      clearTimeout(timer);
    }
    if (status === 410 && retryAfter > 0) return showLocked(retryAfter);
    if (status === 404 || status === 410) return showEnded();
    if (!info || typeof info !== "object") {
      return showProblem("Can't reach the computer", "Check that this device is on the same network as the computer.", "Try again", loadInfo);
    }
    const log2 = info.chunk_log2;
    page.chunkLog2 = Number.isInteger(log2) && log2 >= 16 && log2 <= 24 ? log2 : 18;
    page.owner = typeof info.owner === "string" ? info.owner : "";
    const limits = info.limits && typeof info.limits === "object" ? info.limits : {};
    for (const k of Object.keys(DEFAULT_LIMITS)) {
      page.limits[k] = Number.isFinite(limits[k]) && limits[k] >= 0 ? limits[k] : DEFAULT_LIMITS[k];
    }
    const left = Number.isFinite(info.window_left_s) ? Math.max(0, info.window_left_s) : 0;
    page.windowEnd = Date.now() + left * 1000;

    doc.title = "Send files to " + ownerName();
    text("choose-title", "Send files to " + ownerName());
    text(
      "choose-text",
      "Works on the same network as " + ownerDevice() + ". Files are encrypted on this device and go straight there."
    );
    text("waiting-text", (page.owner ? ownerDevice() : "The computer") + " asks before it saves anything. Keep this page open.");
    if (left <= 0) return showEnded();
    // A key that is not the device's says so now, before anything is chosen.
    const transport = KivoGuest.transport;
    if (transport && typeof transport.checkKey === "function") {
      const verdict = await transport.checkKey({ base: page.base, key: page.key, chunkLog2: page.chunkLog2 });
      if (verdict === "wrong") return showEnded("incomplete");
    }
    renderChoose();
    show("choose");
    tick();
    page.timer = setInterval(tick, 1000);
  }

  // ---- the window timer ----

  function tick() {
    if (windowOpen()) {
      text("window-note", "You can add files for " + formatClock((page.windowEnd - Date.now()) / 1000) + ".");
      text("done-note", "You can add more files for " + formatClock((page.windowEnd - Date.now()) / 1000) + ".");
    } else {
      clearInterval(page.timer);
      page.timer = 0;
      text("window-note", "This link no longer accepts new files.");
      text("done-note", "This link no longer accepts new files.");
      $("more-button").hidden = true;
      renderChoose();
      if (page.screen === "choose" && !page.send) showEnded();
    }
    if (page.send && page.screen === "sending") renderSending();
  }

  // ---- choosing files ----

  function totalOf(list) {
    return list.reduce((n, f) => n + f.size, 0);
  }

  function pick(chosen) {
    let refusal = "";
    for (const file of chosen) {
      const same = page.files.some((f) => f.name === file.name && f.size === file.size && f.file.lastModified === file.lastModified);
      if (same) continue;
      if (file.size > page.limits.max_file_bytes) {
        refusal = shownName(file.name) + " is larger than " + formatBytes(page.limits.max_file_bytes) + ".";
        continue;
      }
      if (page.files.length >= page.limits.max_files) {
        refusal = "You can send up to " + page.limits.max_files + " files at once.";
        break;
      }
      if (totalOf(page.files) + file.size > page.limits.max_link_bytes) {
        refusal = "That is more than " + formatBytes(page.limits.max_link_bytes) + " for one link.";
        continue;
      }
      page.files.push({ file, name: file.name, size: file.size });
    }
    text("refusal", refusal);
    $("refusal").hidden = !refusal;
    renderChoose();
  }

  function plural(n) {
    return n + (n === 1 ? " file" : " files");
  }

  function renderChoose() {
    const list = $("file-list");
    list.replaceChildren();
    page.files.forEach((f, i) => {
      const row = doc.createElement("li");
      const name = doc.createElement("span");
      name.className = "name";
      name.textContent = shownName(f.name);
      const size = doc.createElement("span");
      size.className = "size";
      size.textContent = formatBytes(f.size);
      const remove = doc.createElement("button");
      remove.type = "button";
      remove.className = "remove";
      remove.textContent = "×";
      remove.setAttribute("aria-label", "Remove " + shownName(f.name));
      remove.onclick = () => {
        page.files.splice(i, 1);
        renderChoose();
      };
      row.append(name, size, remove);
      list.append(row);
    });
    const n = page.files.length;
    text("file-summary", n ? plural(n) + " · " + formatBytes(totalOf(page.files)) : "");
    const open = windowOpen();
    const send = $("send-button");
    send.textContent = n ? "Send " + plural(n) : "Send";
    send.disabled = !(n && open);
    const choose = $("choose-button");
    choose.textContent = n ? "Add more files" : "Choose files";
    choose.disabled = !open;
  }

  // ---- sending ----

  function startSend() {
    if (!page.files.length || !windowOpen() || page.send) return;
    const transport = KivoGuest.transport;
    if (!transport || typeof transport.sendBatch !== "function") {
      return showProblem("Sending is not available", "This version of the page cannot send yet.", "Back", backToChoosing);
    }
    const items = page.files.map((f) => ({ name: f.name, size: f.size, done: 0, state: "Waiting" }));
    const send = { items, total: totalOf(page.files), handle: null, paused: false, netPaused: false, samples: [] };
    page.send = send;
    text("waiting-title", "Waiting for " + ownerName());
    show("waiting");
    KivoGuest.ui = callbacks(send);
    try {
      send.handle = transport.sendBatch(
        { base: page.base, key: page.key, chunkLog2: page.chunkLog2, files: page.files.map((f) => f.file) },
        KivoGuest.ui
      );
    } catch (e) {
      callbacks(send).failed("Sending could not start.");
    }
  }

  function callbacks(send) {
    const current = () => page.send === send;
    const finish = () => {
      if (current()) page.send = null;
    };
    return {
      waiting() {
        if (current()) show("waiting");
      },
      allowed() {
        if (!current()) return;
        text("sending-title", "Sending to " + ownerName());
        show("sending");
        renderSending();
      },
      progress(i, bytes) {
        const item = current() && send.items[i];
        if (!item) return;
        if (item.state !== "Delivered" && item.state !== "Failed") item.state = "Sending";
        item.done = Math.min(item.size, bytes);
        sample(send);
        renderSending();
      },
      fileState(i, state) {
        const item = current() && send.items[i];
        if (!item) return;
        item.state = state;
        if (state === "Delivered") item.done = item.size;
        renderSending();
      },
      paused(on) {
        if (!current()) return;
        send.netPaused = !!on;
        renderSending();
      },
      done() {
        if (!current()) return;
        finish();
        text("done-title", "Delivered to " + ownerName());
        text("done-summary", plural(send.items.length) + " · " + formatBytes(send.total));
        page.files = [];
        $("more-button").hidden = !windowOpen();
        tick();
        show("done");
      },
      failed(message) {
        if (!current()) return;
        finish();
        showProblem("Sending stopped", message || "Something went wrong. Pick the files again to try again.", "Try again", backToChoosing);
      },
      declined() {
        if (!current()) return;
        finish();
        showProblem("Not accepted", ownerName() + " did not accept these files. Nothing was sent.", "Back", backToChoosing);
      },
      expired() {
        if (!current()) return;
        finish();
        showEnded();
      },
      ended() {
        if (!current()) return;
        finish();
        showLinkEnded();
      },
      incomplete() {
        if (!current()) return;
        finish();
        showEnded("incomplete");
      },
    };
  }

  function bytesDone(send) {
    return send.items.reduce((n, it) => n + (it.state === "Delivered" ? it.size : it.done), 0);
  }

  function sample(send) {
    const now = Date.now();
    const bytes = bytesDone(send);
    const s = send.samples;
    if (!s.length || s[s.length - 1].bytes !== bytes) s.push({ time: now, bytes });
    while (s.length > 1 && now - s[0].time > 10000) s.shift();
  }

  function speedOf(send) {
    const s = send.samples;
    if (s.length < 2) return 0;
    const span = (s[s.length - 1].time - s[0].time) / 1000;
    const growth = s[s.length - 1].bytes - s[0].bytes;
    return span >= 1.5 && growth > 0 ? growth / span : 0;
  }

  function renderSending() {
    const send = page.send;
    if (!send) return;
    const paused = send.paused || send.netPaused;
    const list = $("progress-list");
    list.replaceChildren();
    for (const it of send.items) {
      const row = doc.createElement("li");
      const name = doc.createElement("span");
      name.className = "name";
      name.textContent = shownName(it.name);
      const state = doc.createElement("span");
      let label = it.state;
      if (it.state === "Sending") label = paused ? "Paused" : (it.size ? Math.floor((it.done * 100) / it.size) : 100) + "%";
      state.className = "state " + (it.state === "Sending" && paused ? "paused" : it.state.toLowerCase());
      state.textContent = label;
      row.append(name, state);
      list.append(row);
    }
    const done = bytesDone(send);
    const all = send.items.every((it) => it.state === "Delivered");
    const pct = send.total ? Math.floor((done * 100) / send.total) : all ? 100 : 0;
    $("bar-fill").style.width = pct + "%";
    $("bar").setAttribute("aria-valuenow", String(pct));
    const parts = [formatBytes(done) + " of " + formatBytes(send.total)];
    const speed = speedOf(send);
    if (paused) parts.push("Paused");
    else if (speed > 0) parts.push(formatBytes(speed) + "/s", timeLeft(send.total - done, speed));
    else if (done < send.total) parts.push("measuring speed");
    $("detail").replaceChildren(parts.join(" · "), doc.createElement("br"), "Direct · same network");
    $("pause-button").textContent = send.paused ? "Resume" : "Pause";
  }

  // ---- wiring ----

  $("choose-button").onclick = () => $("file-input").click();
  $("file-input").onchange = (event) => {
    pick(Array.from(event.target.files || []));
    event.target.value = "";
  };
  $("send-button").onclick = startSend;
  $("cancel-button").onclick = () => {
    const send = page.send;
    if (!send) return;
    page.send = null;
    if (send.handle) send.handle.cancel();
    backToChoosing();
  };
  $("pause-button").onclick = () => {
    const send = page.send;
    if (!send || !send.handle) return;
    send.paused = !send.paused;
    if (send.paused) send.handle.pause();
    else send.handle.resume();
    renderSending();
  };
  $("more-button").onclick = backToChoosing;

  page.key = takeKey();
  let base = global.location.pathname;
  if (!base.endsWith("/")) base += "/";
  page.base = base;
  if (!/^\/g\/[A-Za-z0-9_-]+\/$/.test(base)) {
    showEnded("mistyped");
  } else if (!page.key) {
    showEnded("incomplete");
  } else {
    loadInfo();
  }
})(typeof window !== "undefined" ? window : globalThis);
