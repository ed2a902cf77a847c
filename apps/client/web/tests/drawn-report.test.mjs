// The drawn report: once a render is on the screen, the page tells the shell's diagnostics handler what the
// window shows (the shell logs it; the session smoke test waits for it before each picture).
import assert from "node:assert/strict";

import { permissions, snapshot, updateState } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const CONNECTED = snapshot({ phase: "connected", session_code: "482 913 507" });
const REQUEST = { request_id: "demo-1", supporter_name: "Erika Muster", supporter_email: "erika@example.org" };

// The texts of the drawn reports so far; every message to the diagnostics handler must be one.
async function reports(fake) {
  const messages = await fake.diagnostics();
  for (const message of messages) assert.equal(message.level, "drawn", JSON.stringify(message));
  return messages.map((message) => message.text);
}

// Delivers an event in the page and counts the reports at the two animation frames after its render: the page's
// frame callbacks were asked for first, so they run before the test's in each frame.
function emitAndCountFrames(page, event, payload) {
  return page.evaluate(
    async ([name, value]) => {
      const count = () => window.__fake.diagnostics.length;
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const before = count();
      window.__quirnEvent(name, value);
      await Promise.resolve(); // the render runs as a microtask
      const rendered = count();
      await frame();
      const firstFrame = count();
      await frame();
      return { before, rendered, firstFrame, secondFrame: count() };
    },
    [event, payload],
  );
}

pageTest(
  "the page reports what it drew once the frame that shows it has been painted",
  { replies: { get_state: { value: CONNECTED } } },
  async ({ page, fake, expect }) => {
    await expect(
      async () => (await reports(fake)).at(-1) === "main phase=connected viewers=0 banner=normal dialog=none",
      "start-up report",
    );

    // Not with the render, not at the next frame (which paints it), but at the one after.
    const counts = await emitAndCountFrames(page, "update-state", updateState({ phase: "available", latest_version: "0.6.0" }));
    assert.deepEqual(counts, { before: counts.before, rendered: counts.before, firstFrame: counts.before, secondFrame: counts.before + 1 });
    assert.equal((await reports(fake)).at(-1), "main phase=connected viewers=0 banner=update_available dialog=none");

    // Views, the request dialog over them, and the number of supporters watching.
    const steps = [
      [() => page.click("#nav-settings"), "settings phase=connected viewers=0 banner=none dialog=none"],
      [() => page.click("#back-button"), "main phase=connected viewers=0 banner=update_available dialog=none"],
      [() => fake.emit("session-state", { ...CONNECTED, pending_request: REQUEST }), "main phase=connected viewers=0 banner=update_available dialog=request"],
      [() => fake.emit("session-state", { ...CONNECTED, active_viewers: 1 }), "main phase=connected viewers=1 banner=update_available dialog=none"],
      [() => fake.emit("update-state", updateState()), "main phase=connected viewers=1 banner=active_supporter dialog=none"],
      [() => fake.emit("permissions-changed", permissions({ accessibility: false })), "main phase=connected viewers=1 banner=permissions dialog=none"],
      [() => page.click("#banner"), "permissions phase=connected viewers=1 banner=none dialog=none"],
      [() => fake.emit("session-state", snapshot({ phase: "stopped" })), "permissions phase=stopped viewers=0 banner=none dialog=none"],
      [() => page.click("#back-button"), "main phase=stopped viewers=0 banner=permissions dialog=none"],
    ];
    for (const [step, want] of steps) {
      await step();
      await expect(async () => (await reports(fake)).at(-1) === want, `report ${want}`);
    }
  },
);

pageTest(
  "a render before the frame reports only the later one, and a picture reported already is not reported again",
  { replies: { get_state: { value: CONNECTED } } },
  async ({ page, fake, expect }) => {
    const start = "main phase=connected viewers=0 banner=normal dialog=none";
    await expect(async () => (await reports(fake)).at(-1) === start, "start-up report");
    const before = (await reports(fake)).length;

    // The dialog opens and, one frame later and before its report, closes again: only the closed state counts,
    // and that is the state reported already.
    const counts = await page.evaluate(async ([opened, closed]) => {
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      window.__quirnEvent("session-state", opened);
      await Promise.resolve();
      await frame();
      window.__quirnEvent("session-state", closed);
      for (let i = 0; i < 4; i++) await frame();
      return window.__fake.diagnostics.length;
    }, [{ ...CONNECTED, pending_request: REQUEST }, CONNECTED]);
    assert.equal(counts, before);

    // Changes that leave the summary as it is (the support code, the switch) report nothing.
    await fake.emit("session-state", { ...CONNECTED, session_code: "111 222 333", read_only: false });
    await expect(async () => (await page.textContent("#support-code")) === "111 222 333", "new code shown");
    await page.evaluate(async () => {
      for (let i = 0; i < 4; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    });
    assert.equal((await reports(fake)).length, before);

    // A report that cannot be sent changes nothing on the page.
    await page.evaluate(() => {
      window.webkit.messageHandlers.quirnDiagnostics.postMessage = () => {
        throw new Error("handler gone");
      };
    });
    await fake.emit("session-state", { ...CONNECTED, pending_request: REQUEST });
    await page.waitForSelector("#request-dialog");
    await page.evaluate(async () => {
      for (let i = 0; i < 4; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    });
  },
);
