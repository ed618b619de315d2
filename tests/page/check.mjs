// The service's page as a person uses it, in Debian's Chromium: a photo chosen through the file
// input, options set, the cut-out downloaded, and its bytes compared with what the command line
// writes for the same photo and options; the service's error line shown; a token asked for,
// typed, and kept for the tab.
// Arguments: the built program, the photo, the open service's URL, the URL of one that wants a
// token, that token, a folder to work in. QUELM_PAGE_SHOT=FILE also screenshots the first result.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { basename, join, resolve } from "node:path";
import puppeteer from "puppeteer-core";

const [tool, given, openUrl, tokenUrl, token, work] = process.argv.slice(2);
// Chromium cannot read a chosen file through a path with ".." in it: the upload fails unread.
const photo = resolve(given);

// fields: the page's option fields by id; colour: a background colour; cli: the command line's
// options for the same cut-out, or error: the page must show the service's line instead.
const cases = [
  { name: "a WebP at a size, feathered", url: openUrl, fields: { size: "480x360", feather: "3", format: "webp" },
    cli: ["--size", "480x360", "--feather", "3"], extension: "webp" },
  { name: "a JPEG without a background", url: openUrl, fields: { format: "jpg" }, error: true },
  { name: "persons over a colour, behind a token", url: tokenUrl, fields: { mode: "person", format: "jpg" },
    colour: "#336699", cli: ["--mode", "person", "--background", "#336699"], extension: "jpg", token },
];

const browser = await puppeteer.launch({
  executablePath: process.env.QUELM_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // As root Chromium cannot start its sandbox; the only page it opens is ours.
  args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
});
const downloads = await browser.target().createCDPSession();
await downloads.send("Browser.setDownloadBehavior", { behavior: "allowAndName", downloadPath: work, eventsEnabled: true });

let failed = false;
try {
  for (const c of cases) {
    try {
      await check(c);
      console.log(`ok: ${c.name}`);
    } catch (e) {
      failed = true;
      console.log(`FAILED: ${c.name}: ${e.message}`);
    }
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);

async function check(c) {
  const page = await browser.newPage();
  await page.setViewport({ width: 1200, height: 820 });
  page.setDefaultTimeout(60000);  // a cut-out under the sanitizers, beside other tests, is slow
  // A refused request is logged by the browser as an error; anything else (a script's
  // exception, something the page's policy blocked) is the page's fault.
  const complaints = [];
  page.on("pageerror", (e) => complaints.push(e.message));
  page.on("console", (m) => {
    if (m.type() === "error" && !m.text().startsWith("Failed to load resource")) complaints.push(m.text());
  });
  await page.goto(c.url + "/");
  await setFields(page, c);
  await pickPhoto(page);
  if (c.token) await giveToken(page, c.token);
  await finished(page);

  if (c.error) {
    const shown = await page.$eval("#error", (e) => e.textContent);
    const expected = await serviceLine(c);
    if (shown !== expected) throw new Error(`the page shows "${shown}", the service said "${expected}"`);
  } else {
    await sameAsCommandLine(page, c);
    if (process.env.QUELM_PAGE_SHOT && c === cases[0]) await page.screenshot({ path: process.env.QUELM_PAGE_SHOT });
  }
  if (c.token) {
    // The token is kept for the tab: reloaded, the page cuts out without asking again.
    await page.reload();
    await setFields(page, c);
    await pickPhoto(page);
    await finished(page);
    if (await visible(page, "#token-form")) throw new Error("the token was asked for again after a reload");
    await sameAsCommandLine(page, c);
  }
  if (complaints.length) throw new Error("the page complained: " + complaints.join("; "));
  await page.close();
}

async function setFields(page, c) {
  for (const [id, value] of Object.entries(c.fields)) {
    const tag = await page.$eval("#" + id, (e) => e.tagName);
    if (tag === "SELECT") await page.select("#" + id, value);
    else await page.type("#" + id, value);
  }
  if (c.colour) {
    await page.click("#fill");
    // A colour picker is a native dialog: the value is set as the picker would set it.
    await page.$eval("#colour", (e, v) => {
      e.value = v;
      e.dispatchEvent(new Event("input", { bubbles: true }));
      e.dispatchEvent(new Event("change", { bubbles: true }));
    }, c.colour);
  }
}

async function pickPhoto(page) {
  const input = await page.$("#picture");
  await input.uploadFile(photo);
}

// The prompt takes the focus, so the token is typed and sent from the keyboard alone.
async function giveToken(page, value) {
  await page.waitForSelector("#token-form:not([hidden])");
  const focused = await page.evaluate(() => document.activeElement.id);
  if (focused !== "token") throw new Error(`the token prompt does not have the focus (${focused} has)`);
  await page.keyboard.type(value);
  await page.keyboard.press("Enter");
}

async function finished(page) {
  await page.waitForFunction(() => ["#download", "#error"].some((s) => !document.querySelector(s).hidden));
}

async function visible(page, selector) {
  return page.$eval(selector, (e) => !e.hidden);
}

async function sameAsCommandLine(page, c) {
  if (await visible(page, "#error")) throw new Error("the page shows an error: " + (await page.$eval("#error", (e) => e.textContent)));
  const { name, bytes } = await download(page);
  const expectedName = `${basename(photo).replace(/\.[^.]*$/, "")}-cutout.${c.extension}`;
  if (name !== expectedName) throw new Error(`the download is named ${name}, not ${expectedName}`);
  const out = join(work, `cli-${cases.indexOf(c)}.${c.extension}`);
  execFileSync(tool, ["--image", photo, "--out", out, ...c.cli], { stdio: ["ignore", "ignore", "pipe"] });
  if (!bytes.equals(readFileSync(out))) throw new Error("the download is not the command line's picture");
}

// Pressing the link downloads through the browser's own path, into the work folder under the
// download's id.
function download(page) {
  return new Promise((resolve, reject) => {
    let guid, name;
    const begun = (e) => ({ guid, suggestedFilename: name } = e);
    const progressed = (e) => {
      if (e.guid !== guid || e.state === "inProgress") return;
      downloads.off("Browser.downloadWillBegin", begun);
      downloads.off("Browser.downloadProgress", progressed);
      if (e.state !== "completed") return reject(new Error("the download was " + e.state));
      resolve({ name, bytes: readFileSync(join(work, guid)) });
    };
    downloads.on("Browser.downloadWillBegin", begun);
    downloads.on("Browser.downloadProgress", progressed);
    page.click("#download").catch(reject);
  });
}

// What the service answers to the page's request, asked directly.
async function serviceLine(c) {
  const query = new URLSearchParams(c.fields);
  const res = await fetch(`${c.url}/v1/cutout?${query}`, { method: "POST", body: readFileSync(photo) });
  return (await res.json()).error;
}
