// The window coordinates that the session smoke test (scripts/app-session.sh) clicks: each must land on
// its control in the 420x640 layout, in the state the smoke test clicks it in.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { permissions, snapshot } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const SCRIPT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..", "..", "scripts", "app-session.sh");

function coordinates() {
  const found = {};
  for (const match of readFileSync(SCRIPT, "utf8").matchAll(/^xy_(\w+)="(\d+) (\d+)"$/gm)) {
    found[match[1]] = [Number(match[2]), Number(match[3])];
  }
  return found;
}

// The control at the point, or the control that contains what is there.
const hit = (page, [x, y], selector) =>
  page.evaluate(
    ([px, py, s]) => {
      const target = document.querySelector(s);
      const at = document.elementFromPoint(px, py);
      return target !== null && at !== null && (at === target || target.contains(at));
    },
    [x, y, selector],
  );

pageTest(
  "every point the session smoke test clicks lands on its control",
  {
    replies: {
      get_permissions: { value: permissions({ accessibility: false }) },
      get_state: { value: snapshot({ phase: "connected", session_code: "482 913 507" }) },
      cmd_request_accessibility: { value: false },
      cmd_open_privacy_settings: { value: null },
    },
  },
  async ({ page, fake, expectText }) => {
    const xy = coordinates();
    assert.deepEqual(Object.keys(xy).sort(), [
      "autostart_switch",
      "grant_accessibility",
      "nav_settings",
      "permissions_banner",
      "request_accept",
      "session_button",
      "update_check",
    ]);

    // --settings: the main view's permission notice, the permissions view's second row, then the settings view.
    await expectText("#banner .banner-text", "macOS-Berechtigungen erforderlich");
    assert.ok(await hit(page, xy.permissions_banner, "#banner"), "permissions_banner");
    await page.click("#banner");
    await expectText("#header-title", "Berechtigungen");
    assert.ok(await hit(page, xy.grant_accessibility, "#perm-accessibility button"), "grant_accessibility");
    await fake.emit("permissions-changed", permissions());
    await expectText("#header-title", "Quirn Support");
    assert.ok(await hit(page, xy.nav_settings, "#nav-settings"), "nav_settings");
    await page.click("#nav-settings");
    await expectText("#header-title", "Einstellungen");
    assert.ok(await hit(page, xy.autostart_switch, "#autostart-switch"), "autostart_switch");
    assert.ok(await hit(page, xy.update_check, "#update-check"), "update_check");

    // --accept: the request dialog, then the footer button while the supporter is connected.
    await page.click("#back-button");
    const request = { request_id: "demo-1", supporter_name: "Erika Muster", supporter_email: "erika@example.org" };
    await fake.emit("session-state", snapshot({ phase: "connected", session_code: "482 913 507", pending_request: request }));
    await page.waitForSelector("#request-dialog");
    assert.ok(await hit(page, xy.request_accept, "#request-accept"), "request_accept");
    await fake.emit("session-state", snapshot({ phase: "connected", session_code: "482 913 507", active_viewers: 1 }));
    await page.waitForSelector("#request-dialog", { state: "detached" });
    assert.ok(await hit(page, xy.session_button, "#session-button"), "session_button");
  },
);
