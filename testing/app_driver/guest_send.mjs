// A guest's browser for kivo_guest_app_session: Debian's chromium, headless, opens the
// guest link, sends the files given and waits until the device took them. Each screen it
// reaches is one JSON line on stdout ({"reached": "choose" | "waiting" | "sending" |
// "delivered"}) and a screenshot in the shots folder; a failure is {"failed": why} and
// exit 1. Playwright comes from testing/guest_browser's node_modules.
//
//   node guest_send.mjs LINK OWNER SHOTS FILE...   (env KIVO_CHROMIUM, KIVO_GUEST_BROWSER_DIR)
import { createRequire } from "node:module";
import path from "node:path";

const [link, owner, shots, ...files] = process.argv.slice(2);
const require = createRequire(path.join(process.env.KIVO_GUEST_BROWSER_DIR, "package.json"));
const pw = require("playwright-core");

const tell = (msg) => process.stdout.write(JSON.stringify(msg) + "\n");

const browser = await pw.chromium.launch({
  executablePath: process.env.KIVO_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run", "--disable-background-networking"],
});
let code = 0;
try {
  const page = await (await browser.newContext({ viewport: { width: 480, height: 900 } })).newPage();
  const reached = async (what) => {
    await page.screenshot({ path: path.join(shots, "browser-" + what + ".png"), fullPage: true });
    tell({ reached: what });
  };
  const sendLabel = files.length === 1 ? "Send 1 file" : `Send ${files.length} files`;

  await page.goto(link);
  await page.getByRole("heading", { name: "Send files to @" + owner }).waitFor({ timeout: 30000 });
  await page.setInputFiles("#file-input", files);
  await page.getByRole("button", { name: sendLabel }).waitFor();
  await reached("choose");
  await page.getByRole("button", { name: sendLabel }).click();
  await page.getByRole("heading", { name: "Waiting for @" + owner }).waitFor({ timeout: 30000 });
  await reached("waiting");
  // The owner's answer can take as long as the session lets it.
  await page.getByRole("heading", { name: "Sending to @" + owner }).or(
    page.getByRole("heading", { name: "Delivered to @" + owner })).first().waitFor({ timeout: 300000 });
  await reached("sending");
  await page.getByRole("heading", { name: "Delivered to @" + owner }).waitFor({ timeout: 300000 });
  await reached("delivered");
} catch (e) {
  tell({ failed: String(e && e.message ? e.message : e) });
  code = 1;
} finally {
  await browser.close();
}
process.exit(code);
