// What keeps the page safe: outside text never becomes markup, the page's sources use nothing
// that the security policy forbids, and the bridge adapter keeps to its contract.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { chatMessage, logEntry, snapshot, updateState } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";
import { SCRIPT_PATH, STYLE_PATH, WEB_ROOT } from "./support/server.mjs";

useBrowser();

const read = (path) => readFileSync(join(WEB_ROOT, path), "utf8");

test("the page's files use no markup insertion, no eval and nothing inline", () => {
  const files = { "index.html": read("index.html"), [SCRIPT_PATH]: read(SCRIPT_PATH.slice(1)), [STYLE_PATH]: read(STYLE_PATH.slice(1)) };
  const forbidden = ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function", "DOMParser", "createContextualFragment", "srcdoc"];
  for (const [name, source] of Object.entries(files)) {
    for (const word of forbidden) assert.ok(!source.includes(word), `${name} uses ${word}`);
  }
  const script = files[SCRIPT_PATH];
  assert.ok(!/setTimeout\(\s*["'`]/.test(script) && !/setInterval\(/.test(script), "timers take functions only, and there are no interval timers");
  assert.ok(!/\bimport\s*\(|^\s*import\s/m.test(script), "the script loads nothing else");
  assert.ok(!/fetch\(|XMLHttpRequest|WebSocket|localStorage|sessionStorage|indexedDB/.test(script), "the page opens no connections and stores nothing");

  const html = files["index.html"];
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /type="module"/);
  assert.match(scripts[0][1], new RegExp(`src="${SCRIPT_PATH}"`));
  assert.equal(scripts[0][2].trim(), "");
  assert.equal([...html.matchAll(/<link\b[^>]*rel="stylesheet"[^>]*>/g)].length, 1);
  assert.match(html, new RegExp(`href="${STYLE_PATH}"`));
  assert.ok(!/\son[a-z]+\s*=/i.test(html), "no event attributes");
  assert.ok(!/\sstyle\s*=/i.test(html) && !/<style/i.test(html), "no inline styles");
  assert.match(html, /<html lang="de">/);
  assert.match(html, /<title>Quirn Remote Support<\/title>/);
  assert.match(html, /<div id="app"><\/div>/);

  assert.ok(!/url\(|@import|@font-face/.test(files[STYLE_PATH]), "the style sheet loads nothing");
});

const MARKUP = '<img src="x" onerror="window.__hit=1"><b>fett</b><script>window.__hit=2</script>&amp;';

pageTest(
  "markup in every outside text is shown as text",
  {
    replies: {
      get_state: {
        value: snapshot({
          phase: "connected",
          session_code: MARKUP,
          last_error: `Fehler ${MARKUP}`,
          pending_request: { request_id: MARKUP, supporter_name: `Jana ${MARKUP}`, supporter_email: MARKUP },
        }),
      },
      respond_session_request: { value: snapshot({ phase: "connected", session_code: MARKUP, active_viewers: 1 }) },
      get_chat: { value: [chatMessage(MARKUP, { sender_name: `Sender ${MARKUP}`, text: `Text ${MARKUP}` })] },
      mark_chat_read: { value: snapshot({ phase: "connected", session_code: MARKUP, active_viewers: 1 }) },
      get_logs: { value: [logEntry(MARKUP, { level: MARKUP, summary: `Summary ${MARKUP}`, detail: `Detail ${MARKUP}` })] },
      send_chat: { error: `Native ${MARKUP}` },
    },
  },
  async ({ page, fake, expectText, text, screenshot }) => {
    const injected = () =>
      page.evaluate(() => ({
        elements: document.querySelectorAll("#app img, #app b, #app script").length,
        hit: window.__hit ?? null,
      }));

    await expectText("#request-supporter", `Jana ${MARKUP}`);
    assert.equal(await text("#support-code"), MARKUP);
    assert.equal(await text("#banner .banner-text"), `Fehler ${MARKUP}`);
    await screenshot("markup-as-text-main");
    assert.deepEqual(await injected(), { elements: 0, hit: null });

    await page.click("#request-accept");
    assert.deepEqual(await fake.waitForCall("respond_session_request"), { requestId: MARKUP, accepted: true });

    await page.click("#nav-chat");
    await expectText(".bubble-text", `Text ${MARKUP}`);
    assert.equal(await text(".bubble-sender"), `Sender ${MARKUP}`);
    await page.fill("#chat-input", MARKUP);
    await page.click("#chat-send");
    await fake.waitForCall("send_chat");
    assert.equal(await page.inputValue("#chat-input"), MARKUP);
    assert.deepEqual(await injected(), { elements: 0, hit: null });

    await page.click("#nav-logs");
    await expectText(".log-summary", `Summary ${MARKUP}`);
    assert.equal(await text(".log-detail"), `Detail ${MARKUP}`);
    assert.equal(await text(".level-badge"), "Info");
    await screenshot("markup-as-text-logs");

    await page.click("#back-button");
    await expectText("#banner .banner-text", `Native ${MARKUP}`);
    assert.deepEqual(await injected(), { elements: 0, hit: null });
  },
);

pageTest(
  "an update version with markup is shown as text",
  { replies: { get_update_state: { value: updateState({ phase: "available", latest_version: MARKUP }) } } },
  async ({ page, expectText }) => {
    await expectText("#banner .banner-text", `Update v${MARKUP} verfügbar`);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#app img, #app b").length), 0);
  },
);

pageTest(
  "an inline script is refused and reported, so the policy check is live",
  { expectProblems: /inline|script-src/ },
  async ({ page, fake, expect }) => {
    await page.evaluate(() => {
      const script = document.createElement("script");
      script.textContent = "window.__inline = true";
      document.body.appendChild(script);
    });
    await expect(async () => (await fake.violations()).length > 0, "a recorded violation");
    assert.equal(await page.evaluate(() => window.__inline ?? null), null);
  },
);

pageTest(
  "the bridge: envelopes as objects or JSON text, native rejections as text, malformed replies as fixed text",
  {
    replies: {
      get_state: { asJsonText: true, value: snapshot({ phase: "connected", session_code: "123 456 789", read_only: true }) },
      mark_chat_read: { value: snapshot({ phase: "connected" }) },
      send_chat: { rejectNative: "argument text missing" },
      set_read_only: { raw: "kein JSON" },
    },
  },
  async ({ page, fake, expectText }) => {
    await expectText("#support-code", "123 456 789");
    const first = (await fake.calls())[0];
    assert.deepEqual(first, { command: "get_state", args: {} });

    await page.click("#nav-chat");
    await page.fill("#chat-input", "Hallo");
    await page.click("#chat-send");
    await fake.waitForCall("send_chat");
    await page.click("#back-button");
    await expectText("#banner .banner-text", "argument text missing");

    await page.click("#control-switch");
    await fake.waitForCall("set_read_only");
    await expectText("#banner .banner-text", "Steuerungsmodus konnte nicht umgestellt werden.");
  },
);

pageTest(
  "after the page is left it no longer listens",
  {},
  async ({ page, fake, expectText }) => {
    await fake.emit("session-state", snapshot({ phase: "connecting" }));
    await expectText("#phase-badge", "Verbinde");
    const delivered = await page.evaluate(() => {
      window.dispatchEvent(new PageTransitionEvent("pagehide", { persisted: false }));
      return window.__quirnEvent("session-state", { phase: "connected" });
    });
    assert.equal(delivered, undefined);
    await page.waitForTimeout(100);
    assert.equal(await page.textContent("#phase-badge"), "Verbinde");
  },
);
