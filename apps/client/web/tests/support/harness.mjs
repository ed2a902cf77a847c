// Shared set-up of the page tests: one Chromium and one static server per test file, a fresh
// browser context per test with the fake native side, and helpers to drive and read the page.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

import { installFakeBridge } from "./fake-bridge.js";
import { defaultReplies } from "./fixtures.mjs";
import { startServer } from "./server.mjs";

const REPO_ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..", "..");
export const ARTIFACTS = process.env.PAGE_ARTIFACTS_DIR || join(REPO_ROOT, "build", "page-artifacts");

const CHROMIUM = process.env.PAGE_TEST_CHROMIUM || "/usr/bin/chromium";
const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// The fake clock starts here and stands still until a test moves it.
export const CLOCK_START = Date.parse("2025-03-14T12:00:00Z");

let browser;
let server;
let scratch;
let sharedContext;

const CONTEXT_OPTIONS = {
  viewport: { width: 420, height: 640 },
  locale: "de-DE",
  timezoneId: "Europe/Berlin",
  serviceWorkers: "block",
};

export function useBrowser() {
  before(async () => {
    server = await startServer();
    scratch = await mkdtemp(join(tmpdir(), "quirn-page-"));
    browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: CHROMIUM_ARGS,
      downloadsPath: scratch,
      tracesDir: scratch,
    });
  });
  after(async () => {
    await sharedContext?.close();
    await browser?.close();
    await server?.close();
    if (scratch) await rm(scratch, { recursive: true, force: true });
  });
}

export const serverInfo = () => server;

async function pollUntil(check, describe, timeout = 5000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last.ok) return last.value;
    if (Date.now() > deadline) assert.fail(`${describe()}: ${last.detail ?? ""}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function fakeHandle(page) {
  return {
    reply: (command, plan) => page.evaluate(([c, s]) => window.__fake.setReply(c, s), [command, plan]),
    replies: (table) =>
      page.evaluate((t) => {
        for (const [c, s] of Object.entries(t)) window.__fake.setReply(c, s);
      }, table),
    calls: () => page.evaluate(() => window.__fake.calls),
    commands: async () => (await page.evaluate(() => window.__fake.calls)).map((call) => call.command),
    callsOf: async (command) =>
      (await page.evaluate(() => window.__fake.calls)).filter((call) => call.command === command).map((call) => call.args),
    release: async (command, plan) => {
      const done = await page.evaluate(([c, s]) => window.__fake.release(c, s), [command, plan]);
      assert.ok(done, `no open call of ${command} to release`);
    },
    // Waits until `command` has been called `count` times in all.
    waitForCall: (command, count = 1) =>
      pollUntil(
        async () => {
          const calls = await page.evaluate(() => window.__fake.calls);
          const seen = calls.filter((call) => call.command === command);
          return { ok: seen.length >= count, value: seen[count - 1]?.args, detail: calls.map((c) => c.command).join(", ") };
        },
        () => `expected call ${count} of ${command}`,
      ),
    // Delivers an event the way the native side does: one call whose arguments are JSON texts.
    emit: (event, payload) => page.evaluate(`window.__quirnEvent(${JSON.stringify(event)},${JSON.stringify(payload)})`),
    violations: () => page.evaluate(() => window.__fake.violations),
    diagnostics: () => page.evaluate(() => window.__fake.diagnostics),
  };
}

async function textOf(page, selector) {
  return page.evaluate((s) => {
    const el = document.querySelector(s);
    return el ? el.textContent : null;
  }, selector);
}

function pageHelpers(page) {
  return {
    text: (selector) => textOf(page, selector),
    // Waits until the element's text equals `expected` (a string) or matches it (a RegExp).
    expectText: (selector, expected, timeout) =>
      pollUntil(
        async () => {
          const actual = await textOf(page, selector);
          const ok = expected instanceof RegExp ? actual !== null && expected.test(actual) : actual === expected;
          return { ok, value: actual, detail: JSON.stringify(actual) };
        },
        () => `text of ${selector} should be ${JSON.stringify(String(expected))}`,
        timeout,
      ),
    expect: (check, describe, timeout) =>
      pollUntil(
        async () => {
          const value = await check();
          return { ok: Boolean(value), value, detail: JSON.stringify(value) };
        },
        () => describe,
        timeout,
      ),
    isDisabled: (selector) => page.evaluate((s) => document.querySelector(s)?.disabled ?? null, selector),
    exists: (selector) => page.evaluate((s) => document.querySelector(s) !== null, selector),
    screenshot: async (name) => {
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
    },
  };
}

const slug = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, "-").replace(/^-|-$/g, "");

// One test on a freshly loaded page. Options: `replies` (merged over the defaults), `clock`
// (a paused fake clock), `colorScheme`, `clipboard` (false: copying fails), `waitForStart`
// (false: do not wait for the start-up queries), `expectProblems` (a RegExp: such problems are
// expected, and at least one must occur). The test fails on any console error, uncaught exception
// or violation of the security policy. Tests that change the clock, the clipboard or the colour
// scheme get a browser context of their own; the others share one per file, each with its own page.
export function pageTest(name, options, body) {
  test(name, async () => {
    const ownContext = Boolean(options.clock || options.clipboard === false || options.colorScheme);
    let context;
    if (ownContext) {
      context = await browser.newContext({ ...CONTEXT_OPTIONS, colorScheme: options.colorScheme ?? "light" });
    } else {
      sharedContext ??= await browser.newContext({ ...CONTEXT_OPTIONS, colorScheme: "light" });
      context = sharedContext;
    }
    const problems = [];
    const consoleMessages = [];
    let page;
    let helpers;
    try {
      if (options.clipboard === false) {
        await context.addInitScript(() => {
          Object.defineProperty(navigator, "clipboard", {
            value: { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
          });
        });
      } else {
        await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
      }
      if (options.clock) {
        await context.clock.install({ time: CLOCK_START });
        await context.clock.pauseAt(CLOCK_START + 1000);
      }
      page = await context.newPage();
      await page.addInitScript(installFakeBridge, { ...defaultReplies(), ...(options.replies ?? {}) });
      page.on("console", (message) => {
        consoleMessages.push({ type: message.type(), text: message.text() });
        if (message.type() === "error") problems.push(`console error: ${message.text()}`);
      });
      page.on("pageerror", (error) => problems.push(`page error: ${error.message}`));
      await page.goto(`${server.origin}/`);
      const fake = fakeHandle(page);
      helpers = pageHelpers(page);
      if (options.waitForStart !== false) await fake.waitForCall("get_permissions");
      const consoleHas = (pattern) =>
        helpers.expect(() => consoleMessages.some((m) => pattern.test(m.text)), `console message ${pattern}`);
      await body({ page, fake, clock: context.clock, consoleHas, ...helpers });
      const violations = await fake.violations();
      problems.push(...violations.map((v) => `policy violation: ${v}`));
      let reported = problems;
      if (options.expectProblems) {
        reported = problems.filter((p) => !options.expectProblems.test(p));
        assert.ok(reported.length < problems.length, `expected a problem matching ${options.expectProblems}`);
      }
      assert.deepEqual(reported, [], "the page reported problems");
    } catch (error) {
      if (helpers) await helpers.screenshot(`failed-${slug(name)}`).catch(() => {});
      throw error;
    } finally {
      await page?.close();
      if (ownContext) await context.close();
    }
  });
}
