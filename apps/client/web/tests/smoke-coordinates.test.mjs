// The window coordinates that the session smoke test (scripts/app-session.sh) clicks: each must land on
// its control in the 420x640 layout, in the state the smoke test clicks it in.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { permissions, snapshot, updateState } from "./support/fixtures.mjs";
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

// The points whose colours the session smoke test checks in each picture, and the page's colours it knows: each
// point must lie on the element that only that picture's view has, and show the colour the script expects there,
// in both appearances.
const LIB = join(dirname(SCRIPT), "session-lib.sh");

function checks() {
  const found = {};
  for (const text of [readFileSync(SCRIPT, "utf8"), readFileSync(LIB, "utf8")]) {
    for (const match of text.matchAll(/^see_(\w+)="(\d+) (\d+)(?: (\w+))?"/gm)) {
      found[match[1]] = { x: Number(match[2]), y: Number(match[3]), colour: match[4] };
    }
  }
  return found;
}

function palette(scheme) {
  const found = {};
  for (const match of readFileSync(LIB, "utf8").matchAll(new RegExp(`^${scheme}_(\\w+)="(#[0-9a-f]{6})"$`, "gm"))) {
    found[match[1]] = match[2];
  }
  return found;
}

// The colour at the point: the background of the element there or of the nearest ancestor that has one (rgb only,
// as a veil over the page's background leaves it unchanged), and whether that element is or lies in `selector`.
const colourAt = (page, { x, y }, selector) =>
  page.evaluate(
    ([px, py, s]) => {
      const at = document.elementFromPoint(px, py);
      const target = s === null ? null : document.querySelector(s);
      let element = at;
      let colour = null;
      while (element !== null && colour === null) {
        const value = getComputedStyle(element).backgroundColor;
        const parts = value.match(/[\d.]+/g).map(Number);
        if (parts.length === 3 || parts[3] > 0) {
          colour = "#" + parts.slice(0, 3).map((n) => n.toString(16).padStart(2, "0")).join("");
        }
        element = element.parentElement;
      }
      return { colour, onTarget: target !== null && at !== null && (at === target || target.contains(at)) };
    },
    [x, y, selector],
  );

for (const scheme of ["light", "dark"]) {
  pageTest(
    `every point the session smoke test checks shows its view's colour (${scheme})`,
    {
      colorScheme: scheme,
      replies: {
        get_state: { value: snapshot({ phase: "connected", session_code: "482 913 507" }) },
        save_config: { value: { relay_url: null, auto_accept: false, default_allow_control: false, audio_enabled: true, auto_update: true, autostart: true } },
      },
    },
    async ({ page, fake, expect }) => {
      const see = checks();
      const colours = palette(scheme);
      assert.deepEqual(Object.keys(see).sort(), [
        "autostart",
        "background",
        "banner_normal",
        "main",
        "permissions",
        "request",
        "session_active",
        "session_idle",
        "settings",
        "update",
      ]);
      assert.deepEqual(Object.keys(colours).sort(), ["accent", "background", "card", "destructive", "primary"]);

      // In the picture's state: the point lies on its element, which shows the colour named for it.
      const shows = async (name, selector) => {
        const point = see[name];
        const want = colours[point.colour ?? "background"];
        await expect(async () => {
          const at = await colourAt(page, point, selector);
          return (selector === null || at.onTarget) && at.colour === want;
        }, `${name}: ${selector} in ${want} at ${point.x},${point.y} (${JSON.stringify(await colourAt(page, point, selector))})`);
      };
      // As the smoke test does after each click: the pointer leaves the window's controls.
      const click = async (selector) => {
        await page.click(selector);
        await page.mouse.move(0, 0);
      };

      await shows("background", null);
      await shows("main", ".brand-tile");
      await shows("session_active", "#session-button");
      await shows("banner_normal", '#banner[data-mode="normal"]');

      await click("#nav-settings");
      await shows("settings", "#nav-settings");
      await shows("background", null);
      await click("#autostart-switch");
      await shows("autostart", '#autostart-switch[aria-checked="true"]');

      await fake.emit("update-state", updateState({ phase: "available", latest_version: "0.6.0" }));
      await click("#back-button");
      await shows("update", '#banner[data-mode="update_available"] button');

      const request = { request_id: "demo-1", supporter_name: "Erika Muster", supporter_email: "erika@example.org" };
      await fake.emit("session-state", snapshot({ phase: "connected", session_code: "482 913 507", pending_request: request }));
      await shows("request", "#request-accept");
      await shows("background", null);

      await fake.emit("session-state", snapshot({ phase: "stopped" }));
      await shows("session_idle", "#session-button");
      await shows("main", ".brand-tile");

      await fake.emit("permissions-changed", permissions({ accessibility: false }));
      await click("#banner");
      await shows("permissions", "#permissions-done");
      await shows("background", null);
    },
  );
}
