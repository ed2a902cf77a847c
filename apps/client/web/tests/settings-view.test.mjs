// The settings view around its updates section: the switches of access and behaviour, the Windows
// service section, the relay form and the log row.
import assert from "node:assert/strict";

import { clientConfig, RELAY, snapshot } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const WINDOWS = { platform: "windows", screen_recording: true, accessibility: true, needs_setup: false };

async function openSettings(page, expectText) {
  await page.click("#nav-settings");
  await expectText("#header-title", "Einstellungen");
}

const readSections = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#view-settings > .settings-section")].map((section) => ({
      label: section.querySelector(".label-caps").textContent,
      rows: [...section.querySelectorAll(".settings-row .row-title")].map((title) => title.textContent),
    })),
  );

const readSwitch = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    const row = el.closest(".settings-row");
    return {
      on: el.getAttribute("aria-checked") === "true",
      disabled: el.disabled,
      label: el.getAttribute("aria-label"),
      hint: row.querySelector(".row-hint").textContent,
    };
  }, id);

// Each switch of the view, with its key of the configuration.
const SWITCHES = [
  { id: "auto-accept-switch", key: "auto_accept", label: "Verbindungen automatisch annehmen", hint: "Ohne Rückfrage verbinden (z. B. unbeaufsichtigter PC)." },
  { id: "allow-control-switch", key: "default_allow_control", label: "Steuerung beim Start erlauben", hint: "Maus & Tastatur direkt beim Öffnen freigeben." },
  { id: "audio-switch", key: "audio_enabled", label: "Systemton übertragen", hint: "Audio bei Bedarf an den Supporter streamen." },
  { id: "autostart-switch", key: "autostart", label: "Mit System starten", hint: "Automatisch bei der Anmeldung im Hintergrund öffnen." },
  { id: "auto-update-switch", key: "auto_update", label: "Automatisch aktualisieren", hint: "Beim Start selbstständig updaten (aus = nur Hinweis)." },
];

pageTest(
  "the sections in their order; each switch sends the whole configuration with its key changed and shows the stored value",
  { replies: { get_config: { value: clientConfig({ relay_url: "https://eigen.test" }) }, save_config: { hold: true } } },
  async ({ page, fake, expectText, screenshot }) => {
    await openSettings(page, expectText);
    assert.deepEqual(await readSections(page), [
      {
        label: "Zugriff & Verhalten",
        rows: ["Verbindungen automatisch annehmen", "Steuerung beim Start erlauben", "Systemton übertragen", "Mit System starten"],
      },
      { label: "Updates", rows: ["Automatisch aktualisieren", "Client-Version"] },
      { label: "Server & Diagnose", rows: [] },
    ]);
    await screenshot("settings-view");

    let config = clientConfig({ relay_url: "https://eigen.test" });
    for (const [index, s] of SWITCHES.entries()) {
      const before = await readSwitch(page, s.id);
      assert.deepEqual(before, { on: config[s.key], disabled: false, label: s.label, hint: s.hint }, s.id);
      await page.click(`#${s.id}`);
      const next = { ...config, [s.key]: !config[s.key] };
      assert.deepEqual(await fake.waitForCall("save_config", index + 1), { next }, s.id);
      // The switch moves at once; while the save runs every switch is locked.
      assert.equal((await readSwitch(page, s.id)).on, next[s.key]);
      for (const other of SWITCHES) assert.equal((await readSwitch(page, other.id)).disabled, true, other.id);
      // The stored configuration is what the switches show afterwards.
      config = { ...next, relay_url: `https://gespeichert-${index}.test` };
      await fake.release("save_config", { value: config });
      await page.waitForSelector(`#${s.id}:not([disabled])`);
      assert.equal((await readSwitch(page, s.id)).on, config[s.key]);
    }
    assert.equal((await fake.callsOf("save_config")).length, SWITCHES.length);
  },
);

pageTest(
  "a failed autostart save moves the switch back and the main view reads the fixed message",
  { replies: { save_config: { error: "HOME-Verzeichnis nicht gefunden" } } },
  async ({ page, fake, expectText }) => {
    await openSettings(page, expectText);
    await page.click("#autostart-switch");
    assert.deepEqual(await fake.waitForCall("save_config"), { next: clientConfig({ autostart: true }) });
    await page.waitForSelector('#autostart-switch[aria-checked="false"]:not([disabled])');
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Einstellung konnte nicht gespeichert werden.");
  },
);

// The Windows service section, by the service status.
const SERVICE_STATES = [
  { status: "not_installed", hint: "Für UAC-Dialoge, Sperrbildschirm & Boot-Start.", badge: "Inaktiv", style: "badge-outline", buttons: ["Als Windows-Dienst installieren"], autostartLocked: false },
  { status: "running", hint: "UAC-Dialoge & Anmeldebildschirm bedienbar.", badge: "Aktiv", style: "badge-success", buttons: ["Stoppen", "Deinstallieren"], autostartLocked: true },
  { status: "starting", hint: "Dienst wird gestartet…", badge: "Startet", style: "badge-outline", buttons: ["Stoppen", "Deinstallieren"], autostartLocked: true },
  { status: "stopping", hint: "Dienst wird gestoppt…", badge: "Stoppt", style: "badge-outline", buttons: ["Starten", "Deinstallieren"], autostartLocked: true },
  { status: "stopped", hint: "Installiert, aber aktuell gestoppt.", badge: "Gestoppt", style: "badge-warning", buttons: ["Starten", "Deinstallieren"], autostartLocked: true },
];

const readService = (page) =>
  page.evaluate(() => {
    const row = document.querySelector("#service-row");
    const badge = row.querySelector(".badge");
    return {
      title: row.querySelector(".row-title").textContent,
      hint: row.querySelector(".row-hint").textContent,
      badge: badge.textContent,
      style: [...badge.classList].find((c) => c.startsWith("badge-") && c !== "badge"),
      buttons: [...document.querySelectorAll("#service-button-row button")].map((b) => b.textContent),
    };
  });

pageTest(
  "on Windows the service section follows the service status, and an installed service locks the autostart switch on",
  { replies: { get_permissions: { value: WINDOWS }, get_service_status: { value: "not_supported" } } },
  async ({ page, fake, expectText, screenshot }) => {
    await openSettings(page, expectText);
    assert.deepEqual((await readSections(page)).map((s) => s.label), ["Zugriff & Verhalten", "Windows-Dienst (SYSTEM)", "Updates", "Server & Diagnose"]);
    // "not_supported" counts as not installed, like any status the table does not name.
    assert.equal((await readService(page)).badge, "Inaktiv");
    for (const row of SERVICE_STATES) {
      await fake.emit("service-status", row.status);
      await expectText("#service-row .badge", row.badge);
      assert.deepEqual(await readService(page), { title: "Unbeaufsichtigter Systemdienst", hint: row.hint, badge: row.badge, style: row.style, buttons: row.buttons }, row.status);
      const autostart = await readSwitch(page, "autostart-switch");
      if (row.autostartLocked) {
        assert.deepEqual(autostart, { on: true, disabled: true, label: "Mit System starten", hint: "Wird automatisch vom Windows-Dienst gestartet." });
      } else {
        assert.equal(autostart.on, false);
        assert.equal(autostart.disabled, false);
      }
      if (row.status === "running") await screenshot("settings-windows-service");
    }
    assert.deepEqual(await fake.callsOf("service_action"), []);
  },
);

pageTest(
  "a service action is busy while it runs, then reloads state and settings; failures show the native text or the fixed one",
  {
    replies: {
      get_permissions: { value: WINDOWS },
      get_service_status: { value: "not_installed" },
      service_action: { hold: true },
    },
  },
  async ({ page, fake, expectText, isDisabled }) => {
    await openSettings(page, expectText);
    await page.click("#service-install");
    assert.deepEqual(await fake.waitForCall("service_action"), { action: "install" });
    await expectText("#service-install", "Installiere Dienst…");
    assert.equal(await isDisabled("#service-install"), true);
    await page.evaluate(() => document.querySelector("#service-install").click());
    assert.equal((await fake.callsOf("service_action")).length, 1);

    const before = (await fake.commands()).length;
    await fake.replies({ get_config: { value: clientConfig({ auto_accept: true }) }, get_state: { value: snapshot({ phase: "stopped" }) } });
    await fake.release("service_action", { value: "running" });
    await expectText("#service-button-row", "StoppenDeinstallieren");
    const after = (await fake.commands()).slice(before);
    assert.deepEqual([...after].sort(), ["get_config", "get_state"]);
    await page.waitForSelector('#auto-accept-switch[aria-checked="true"]');

    await page.click("#service-stop");
    await fake.waitForCall("service_action", 2);
    await expectText("#service-stop", "Stoppen");
    assert.equal(await page.evaluate(() => document.querySelector("#service-stop .spin") !== null), true);
    await fake.release("service_action", { error: "Windows-Dienst wird nur unter Windows unterstützt." });
    await page.waitForSelector("#service-stop:not([disabled])");
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Windows-Dienst wird nur unter Windows unterstützt.");

    // Opening the settings asks for the status again.
    await fake.reply("get_service_status", { value: "running" });
    await openSettings(page, expectText);
    await page.click("#service-uninstall");
    assert.deepEqual(await fake.waitForCall("service_action", 3), { action: "uninstall" });
    await fake.release("service_action", { raw: { ok: "vielleicht" } });
    await page.waitForSelector("#service-uninstall:not([disabled])");
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Windows-Dienst konnte nicht umgestellt werden.");
  },
);

const typeRelay = async (page, text) => {
  await page.fill("#relay-url", text);
  await page.click("#relay-save");
};

pageTest(
  "the relay form: the web view refuses what is no absolute address; a valid one is saved, then a session starts on it",
  {
    replies: {
      get_config: { value: clientConfig({ auto_accept: true }) },
      get_state: { value: snapshot({ read_only: false }) },
      save_config: { value: clientConfig({ auto_accept: true, relay_url: "https://neu.relay.test" }) },
      start_session: { hold: true },
    },
  },
  async ({ page, fake, expectText, isDisabled, screenshot }) => {
    await openSettings(page, expectText);
    assert.equal(await page.inputValue("#relay-url"), RELAY);
    assert.equal(await page.textContent("label[for=relay-url]"), "Support-Relay-Adresse");
    for (const bad of ["", "   ", "relay.quirn.test", "//relay.test/pfad"]) {
      await typeRelay(page, bad);
      assert.equal(await page.evaluate(() => document.querySelector("#relay-url").validity.valid), false, bad);
    }
    assert.deepEqual(await fake.callsOf("save_config"), []);

    await typeRelay(page, "  https://neu.relay.test  ");
    assert.deepEqual(await fake.waitForCall("save_config"), {
      next: clientConfig({ auto_accept: true, relay_url: "https://neu.relay.test" }),
    });
    assert.deepEqual(await fake.waitForCall("start_session"), { relayUrl: "https://neu.relay.test", readOnly: false });
    assert.equal(await isDisabled("#relay-save"), true);
    await screenshot("settings-relay-saving");
    await fake.release("start_session", { value: snapshot({ phase: "starting_telk", relay_url: "https://neu.relay.test" }) });
    await expectText("#header-title", "Quirn Support");
    await expectText("#phase-badge", "Startet");
  },
);

pageTest(
  "while the service runs, a saved relay only reloads the state; a failure stays on the settings with the fixed message",
  {
    replies: {
      get_service_status: { value: "running" },
      save_config: { value: clientConfig({ relay_url: "https://dienst.relay.test" }) },
    },
  },
  async ({ page, fake, expectText }) => {
    await openSettings(page, expectText);
    await typeRelay(page, "https://dienst.relay.test");
    await fake.waitForCall("save_config");
    await expectText("#header-title", "Quirn Support");
    assert.equal((await fake.callsOf("get_state")).length, 2);
    assert.deepEqual(await fake.callsOf("start_session"), []);

    await fake.reply("get_state", { error: "Service-IPC Timeout" });
    await openSettings(page, expectText);
    await typeRelay(page, "https://zweites.relay.test");
    await fake.waitForCall("save_config", 2);
    await fake.waitForCall("get_state", 3);
    await page.waitForSelector("#relay-save:not([disabled])");
    assert.equal(await page.textContent("#header-title"), "Einstellungen");
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Verbindung zum neuen Relay fehlgeschlagen.");
  },
);

pageTest(
  "the log row counts the errors of the session state and opens the log",
  { replies: { get_state: { value: snapshot({ error_count: 3 }) } } },
  async ({ page, fake, expectText }) => {
    await openSettings(page, expectText);
    assert.equal(await page.textContent("#open-log .log-row-text"), "Fehler- & Ereignisprotokoll");
    assert.equal(await page.textContent("#open-log .badge-destructive"), "3");
    await fake.emit("session-state", snapshot({ error_count: 0 }));
    await page.waitForSelector("#open-log .badge", { state: "detached" });
    await page.click("#open-log");
    await expectText("#header-title", "Protokoll");
    await fake.waitForCall("get_logs");
  },
);
