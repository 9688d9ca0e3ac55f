// The display rules of guest.js (KivoGuest.util), loaded without a document.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";

const source = readFileSync(path.join(process.env.KIVO_GUEST_PAGE, "guest.js"), "utf8");
const scope = { atob };
new Function("window", source)(scope);
const { formatBytes, formatClock, decodeKey, timeLeft, shownName } = scope.KivoGuest.util;

test("sizes step by 1000 with one decimal below 100", () => {
  const cases = [[0, "0 B"], [999, "999 B"], [1000, "1.0 KB"], [1500, "1.5 KB"], [99940, "99.9 KB"], [100000, "100 KB"],
    [315 * 1024 * 1024, "330 MB"], [2147483648, "2.1 GB"], [5368709120, "5.4 GB"], [3e15, "3000 TB"]];
  for (const [n, want] of cases) assert.equal(formatBytes(n), want, String(n));
});

test("the clock is minutes and two-digit seconds, never negative", () => {
  for (const [s, want] of [[900, "15:00"], [899.6, "14:59"], [61, "1:01"], [9, "0:09"], [0, "0:00"], [-5, "0:00"]]) {
    assert.equal(formatClock(s), want, String(s));
  }
});

test("the link key is exactly 32 bytes of unpadded base64url", () => {
  const key = Buffer.alloc(32, 7).toString("base64url");
  assert.deepEqual(Array.from(decodeKey(key)), Array(32).fill(7));
  for (const bad of [Buffer.alloc(31, 7).toString("base64url"), Buffer.alloc(33).toString("base64url"), key.slice(0, 42) + "+",
    key.slice(0, 42) + "/", key + "=", "", key.slice(0, 40) + " " + key.slice(41)]) {
    assert.equal(decodeKey(bad), null, bad);
  }
});

test("time left is rounded to seconds, then minutes, then hours and minutes", () => {
  for (const [remaining, speed, want] of [[10, 100, "about 1 s left"], [5900, 100, "about 59 s left"], [6000, 100, "about 1 min left"],
    [359900, 100, "about 60 min left"], [400000, 100, "about 1 h 7 min left"]]) {
    assert.equal(timeLeft(remaining, speed), want);
  }
});

test("names show their bidirectional controls as code points, other text as it is", () => {
  const cases = [["\u202Etxt.exe", "[U+202E]txt.exe"], ["a\u2066b\u2069\u200F.pdf", "a[U+2066]b[U+2069][U+200F].pdf"],
    ["\u061Cx", "[U+061C]x"], ["שלום.txt", "שלום.txt"], ["<b>x</b>", "<b>x</b>"]];
  for (const [name, want] of cases) assert.equal(shownName(name), want, JSON.stringify(name));
});
