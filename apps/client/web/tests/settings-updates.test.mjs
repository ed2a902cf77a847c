// The settings view's updates section: the automatic update switch and the manual update check.
import assert from "node:assert/strict";

import { clientConfig, updateState } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const readCheckButton = (page) =>
  page.evaluate(() => {
    const button = document.querySelector("#update-check");
    return {
      label: button.textContent,
      disabled: button.disabled,
      busy: button.querySelector(".spin") !== null,
      done: button.querySelector(".text-success") !== null,
    };
  });

async function openSettings(page, expectText) {
  await page.click("#nav-settings");
  await expectText("#header-title", "Einstellungen");
}

const BUTTON_STATES = [
  { update: { phase: "idle" }, button: { label: "Prüfen", disabled: false, busy: false, done: false } },
  // A check of the background task shows as busy but does not lock the button.
  { update: { phase: "checking" }, button: { label: "Prüfe…", disabled: false, busy: true, done: false } },
  { update: { phase: "up_to_date" }, button: { label: "Aktuell", disabled: false, busy: false, done: true } },
  { update: { phase: "available", latest_version: "0.6.0" }, button: { label: "Prüfen", disabled: false, busy: false, done: false } },
  { update: { phase: "downloading", latest_version: "0.6.0", progress_percent: 40 }, button: { label: "Prüfen", disabled: true, busy: false, done: false } },
  { update: { phase: "installing", latest_version: "0.6.0", progress_percent: 100 }, button: { label: "Prüfen", disabled: true, busy: false, done: false } },
  { update: { phase: "error", error: "Signatur ungültig" }, button: { label: "Prüfen", disabled: false, busy: false, done: false } },
  { update: { phase: "updated", current_version: "0.6.0" }, button: { label: "Prüfen", disabled: false, busy: false, done: false } },
];

pageTest(
  "the check button and the version follow the update state; no check while an update is loaded or installed",
  {},
  async ({ page, fake, expectText, text, screenshot }) => {
    await openSettings(page, expectText);
    assert.equal(await text("#client-version .row-title"), "Client-Version");
    assert.equal(await text("#client-version .row-hint"), "Installiert: v0.5.2");
    assert.equal(await text("#settings-updates .label-caps"), "Updates");
    await screenshot("settings-updates");

    for (const row of BUTTON_STATES) {
      await fake.emit("update-state", updateState(row.update));
      await expectText("#update-check", row.button.label);
      assert.deepEqual(await readCheckButton(page), row.button, row.update.phase);
      if (row.button.disabled) {
        await page.click("#update-check", { force: true });
        await page.evaluate(() => document.querySelector("#update-check").click());
      }
    }
    assert.equal(await text("#client-version .row-hint"), "Installiert: v0.6.0");
    await fake.emit("update-state", updateState({ current_version: null }));
    await expectText("#client-version .row-hint", "");
    assert.deepEqual(await fake.callsOf("check_update_now"), []);
    assert.equal(await text("#header-title"), "Einstellungen");
  },
);

// The installed version is the one the native side reports; the page has none of its own, so a failed start-up
// query leaves the hint empty.
const VERSION_SOURCES = [
  { name: "answered", reply: { value: updateState({ current_version: "7.1.3" }) }, hint: "Installiert: v7.1.3" },
  { name: "query failed", reply: { error: "Update-Status nicht lesbar" }, hint: "" },
];

for (const source of VERSION_SOURCES) {
  pageTest(
    `the installed version comes from the native side's update state (${source.name})`,
    { replies: { get_update_state: source.reply }, waitForStart: false },
    async ({ page, fake, expectText }) => {
      await fake.waitForCall("get_service_status");
      await openSettings(page, expectText);
      await expectText("#client-version .row-hint", source.hint);
    },
  );
}

pageTest(
  "a check that finds an update is busy while it runs, takes one press, then the main view offers the update",
  { replies: { check_update_now: { hold: true } } },
  async ({ page, fake, expectText, screenshot }) => {
    await openSettings(page, expectText);
    await page.click("#update-check");
    assert.deepEqual(await fake.waitForCall("check_update_now"), {});
    await expectText("#update-check", "Prüfe…");
    assert.deepEqual(await readCheckButton(page), { label: "Prüfe…", disabled: true, busy: true, done: false });
    await screenshot("settings-update-checking");
    await page.click("#update-check", { force: true });
    await page.evaluate(() => document.querySelector("#update-check").click());
    assert.equal((await fake.callsOf("check_update_now")).length, 1);

    await fake.release("check_update_now", { value: updateState({ phase: "available", latest_version: "0.6.0" }) });
    await expectText("#header-title", "Quirn Support");
    await expectText("#banner .banner-text", "Update v0.6.0 verfügbar");
    assert.equal(await page.getAttribute("#banner", "data-mode"), "update_available");

    // The busy flag is gone: back on the settings the button can check again.
    await openSettings(page, expectText);
    assert.deepEqual(await readCheckButton(page), { label: "Prüfen", disabled: false, busy: false, done: false });
  },
);

pageTest(
  "a check that finds nothing shows Aktuell; the notice is dismissed 2.8 s later unless the phase moved on",
  {
    clock: true,
    replies: {
      check_update_now: { value: updateState({ phase: "up_to_date" }) },
      dismiss_update_notice: { value: updateState({ phase: "idle" }) },
    },
  },
  async ({ page, fake, clock, expectText }) => {
    await openSettings(page, expectText);
    await page.click("#update-check");
    await expectText("#update-check", "Aktuell");
    assert.deepEqual(await readCheckButton(page), { label: "Aktuell", disabled: false, busy: false, done: true });
    assert.equal(await page.textContent("#header-title"), "Einstellungen");

    await clock.runFor(2799);
    assert.deepEqual(await fake.callsOf("dismiss_update_notice"), []);
    await clock.runFor(1);
    await fake.waitForCall("dismiss_update_notice");
    await expectText("#update-check", "Prüfen");

    // The background task finds an update before the time is up: the notice stays, the view too.
    await page.click("#update-check");
    await fake.waitForCall("check_update_now", 2);
    await expectText("#update-check", "Aktuell");
    await clock.runFor(1000);
    await fake.emit("update-state", updateState({ phase: "available", latest_version: "0.6.0" }));
    await expectText("#update-check", "Prüfen");
    await clock.runFor(2000);
    assert.equal((await fake.callsOf("dismiss_update_notice")).length, 1);
    assert.equal(await page.textContent("#header-title"), "Einstellungen");
  },
);

pageTest(
  "a failed check stays on the settings and shows nothing",
  { replies: { check_update_now: { error: "Update-Server nicht erreichbar" } } },
  async ({ page, fake, expectText, text }) => {
    await openSettings(page, expectText);
    await page.click("#update-check");
    await fake.waitForCall("check_update_now");
    await expectText("#update-check", "Prüfen");
    assert.equal(await page.isDisabled("#update-check"), false);
    assert.equal(await text("#header-title"), "Einstellungen");

    await page.click("#back-button");
    await expectText("#banner .banner-text", "Dienst getrennt – kein Zugriff möglich.");
    assert.equal(await page.getAttribute("#banner", "data-mode"), "normal");
    assert.deepEqual(await fake.callsOf("dismiss_update_notice"), []);
  },
);

pageTest(
  "the automatic update switch sends the whole configuration, moves at once and moves back when saving fails",
  {
    replies: {
      get_config: { value: clientConfig({ relay_url: "https://eigenes-relay.test", auto_accept: true, auto_update: true }) },
      save_config: { hold: true },
    },
  },
  async ({ page, fake, expectText, isDisabled }) => {
    const checked = () => page.getAttribute("#auto-update-switch", "aria-checked");
    await openSettings(page, expectText);
    assert.equal(await page.getAttribute("#auto-update-switch", "aria-label"), "Automatisch aktualisieren");
    assert.equal(await page.textContent("#settings-updates .settings-row-switch .row-hint"), "Beim Start selbstständig updaten (aus = nur Hinweis).");
    assert.equal(await checked(), "true");

    await page.click("#auto-update-switch");
    assert.deepEqual(await fake.waitForCall("save_config"), {
      next: clientConfig({ relay_url: "https://eigenes-relay.test", auto_accept: true, auto_update: false }),
    });
    assert.equal(await checked(), "false");
    assert.equal(await isDisabled("#auto-update-switch"), true);
    await page.click("#auto-update-switch", { force: true });
    await page.evaluate(() => document.querySelector("#auto-update-switch").click());
    assert.equal((await fake.callsOf("save_config")).length, 1);

    await fake.release("save_config", { error: "Diese Funktion ist in dieser Version nicht verfügbar." });
    await page.waitForSelector('#auto-update-switch[aria-checked="true"]:not([disabled])');
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Einstellung konnte nicht gespeichert werden.");
    assert.equal(await page.getAttribute("#banner", "data-mode"), "error");

    // A save that succeeds keeps the new position and clears the old message when it starts.
    await openSettings(page, expectText);
    await fake.waitForCall("get_config", 3);
    await page.waitForSelector('#auto-update-switch[aria-checked="true"]');
    await page.click("#auto-update-switch");
    await fake.waitForCall("save_config", 2);
    await fake.release("save_config", { value: clientConfig({ relay_url: "https://eigenes-relay.test", auto_accept: true, auto_update: false }) });
    await page.waitForSelector('#auto-update-switch[aria-checked="false"]:not([disabled])');
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Dienst getrennt – kein Zugriff möglich.");
  },
);
