// The permissions view: its two rows, the request chains, the re-check with its hint, the restart
// button and leaving the view once the permissions are granted.
import assert from "node:assert/strict";

import { permissions } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const NOTHING = permissions({ screen_recording: false, accessibility: false });

const readRows = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".permission-row")].map((row) => {
      const right = row.lastElementChild;
      return {
        title: row.querySelector(".permission-title").textContent,
        hint: row.querySelector(".permission-hint").textContent,
        right: right.textContent,
        kind: right.tagName === "BUTTON" ? [...right.classList].find((c) => c.startsWith("btn-") && c !== "btn-sm") : "badge-success",
      };
    }),
  );

// The commands after the start-up's own.
const laterCommands = async (fake) => (await fake.commands()).slice(5);

pageTest(
  "without screen recording: both rows offer Freigeben; the first runs its chain and then offers the restart",
  {
    replies: {
      get_permissions: { value: NOTHING },
      cmd_request_screen_recording: { value: false },
      cmd_request_accessibility: { value: false },
      cmd_open_privacy_settings: { value: null },
    },
  },
  async ({ page, fake, expectText, exists, screenshot }) => {
    await expectText("#header-title", "Berechtigungen");
    assert.equal(await page.textContent("#header-subtitle"), "Systemeinstellungen → Datenschutz");
    assert.equal(await page.textContent("#view-permissions .label-caps"), "Einmalige macOS-Freigaben");
    assert.equal(await page.textContent("#permissions-recheck"), "Neu prüfen");
    assert.deepEqual(await readRows(page), [
      { title: "1. Bildschirmaufnahme · Erforderlich", hint: "Schalter für Quirn Support aktivieren & mit Touch ID / Passwort bestätigen.", right: "Freigeben", kind: "btn-primary" },
      { title: "2. Bedienungshilfen · Optional", hint: "Für Fernsteuerung (Maus & Tastatur). Gilt sofort ohne Neustart.", right: "Freigeben", kind: "btn-outline" },
    ]);
    assert.equal(await page.textContent("#permissions-note"), "Prüft automatisch – verbindet sofort, sobald die Freigabe aktiv ist.");
    assert.equal(await exists("#permissions-restart"), false);
    assert.equal(await exists("#permissions-done"), false);
    await screenshot("permissions-missing");

    await page.click("#perm-screen button");
    await fake.waitForCall("get_permissions", 2);
    assert.deepEqual(await laterCommands(fake), ["cmd_request_screen_recording", "cmd_open_privacy_settings", "get_permissions"]);
    assert.deepEqual(await fake.callsOf("cmd_open_privacy_settings"), [{ kind: "screen_recording" }]);
    await expectText("#permissions-restart", "Neu starten & verbinden");
    await screenshot("permissions-requested");

    await page.click("#perm-accessibility button");
    await fake.waitForCall("get_permissions", 3);
    assert.deepEqual((await laterCommands(fake)).slice(3), ["cmd_request_accessibility", "cmd_open_privacy_settings", "get_permissions"]);
    assert.deepEqual((await fake.callsOf("cmd_open_privacy_settings"))[1], { kind: "accessibility" });
    assert.equal(await page.textContent("#header-title"), "Berechtigungen");
  },
);

pageTest(
  "a failing step ends the request chain without a message",
  { replies: { get_permissions: { value: NOTHING }, cmd_request_screen_recording: { error: "nein" }, cmd_request_accessibility: { value: true }, cmd_open_privacy_settings: { error: "open fehlt" } } },
  async ({ page, fake, expectText }) => {
    await expectText("#header-title", "Berechtigungen");
    await page.click("#perm-screen button");
    await expectText("#permissions-restart", "Neu starten & verbinden");
    await page.click("#perm-accessibility button");
    await fake.waitForCall("cmd_open_privacy_settings");
    await page.click("#permissions-recheck");
    await fake.waitForCall("get_permissions", 2);
    assert.deepEqual(await laterCommands(fake), ["cmd_request_screen_recording", "cmd_request_accessibility", "cmd_open_privacy_settings", "get_permissions"]);
    await page.click("#back-button");
    await expectText("#banner .banner-text", "macOS-Berechtigungen erforderlich");
  },
);

pageTest(
  "Neu prüfen shows Noch fehlend for 1.8 s; a record without anything missing leaves the view",
  { clock: true, replies: { get_permissions: { value: NOTHING } } },
  async ({ page, fake, clock, expectText }) => {
    await expectText("#header-title", "Berechtigungen");
    await page.click("#permissions-recheck");
    await expectText("#permissions-recheck", "Noch fehlend");
    await clock.runFor(1799);
    assert.equal(await page.textContent("#permissions-recheck"), "Noch fehlend");
    await clock.runFor(1);
    await expectText("#permissions-recheck", "Neu prüfen");

    await fake.reply("get_permissions", { value: permissions() });
    await page.click("#permissions-recheck");
    await expectText("#header-title", "Quirn Support");
  },
);

pageTest(
  "once screen recording is granted the view offers the way to the overview; the grant event of both leaves it",
  { replies: { get_permissions: { value: NOTHING } } },
  async ({ page, fake, expectText, screenshot }) => {
    await expectText("#header-title", "Berechtigungen");
    await fake.emit("permissions-changed", permissions({ accessibility: false }));
    await expectText("#permissions-done", "Weiter zur Übersicht");
    assert.deepEqual((await readRows(page)).map((r) => [r.right, r.kind]), [["Aktiv", "badge-success"], ["Freigeben", "btn-outline"]]);
    await screenshot("permissions-recording-granted");
    await page.click("#permissions-done");
    await expectText("#header-title", "Quirn Support");

    await page.click("#banner");
    await expectText("#header-title", "Berechtigungen");
    await fake.emit("permissions-changed", permissions());
    await expectText("#header-title", "Quirn Support");
  },
);

// How a failed restart shows: the native side's text, or the fixed message for an answer without one.
const RESTART_FAILURES = [
  { name: "a native text", reply: { error: "Neustart fehlgeschlagen: Resource temporarily unavailable" }, shown: "Neustart fehlgeschlagen: Resource temporarily unavailable" },
  { name: "no text", reply: { raw: { ok: false } }, shown: "App konnte nicht neu gestartet werden." },
];

for (const failure of RESTART_FAILURES) {
  pageTest(
    `the restart is busy until the application ends; a failure with ${failure.name} shows in the main view`,
    { replies: { get_permissions: { value: NOTHING }, cmd_request_screen_recording: { value: false }, cmd_open_privacy_settings: { value: null }, relaunch_app: { hold: true } } },
    async ({ page, fake, expectText, isDisabled }) => {
      await expectText("#header-title", "Berechtigungen");
      await page.click("#perm-screen button");
      await page.click("#permissions-restart");
      await fake.waitForCall("relaunch_app");
      await expectText("#permissions-restart", "Startet neu…");
      assert.equal(await isDisabled("#permissions-restart"), true);
      await page.evaluate(() => document.querySelector("#permissions-restart").click());
      assert.equal((await fake.callsOf("relaunch_app")).length, 1);

      await fake.release("relaunch_app", failure.reply);
      await expectText("#permissions-restart", "Neu starten & verbinden");
      assert.equal(await isDisabled("#permissions-restart"), false);
      await page.click("#back-button");
      await expectText("#banner .banner-text", failure.shown);
    },
  );
}
