// Start-up, events, permission handling, view switching and the header.
import assert from "node:assert/strict";

import { clientConfig, permissions, RELAY, snapshot, updateState } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const START_QUERIES = ["get_state", "get_config", "get_update_state", "get_service_status"];

pageTest(
  "start-up queries the four values together, then the permissions",
  { replies: { get_state: { hold: true } }, waitForStart: false },
  async ({ fake, expectText, text }) => {
    await fake.waitForCall("get_service_status");
    assert.deepEqual(await fake.commands(), START_QUERIES);

    // The listeners are registered before the queries: an event already counts, and the answer to a query sent
    // before it is not applied over it (the answer may have been read before the change the event reports).
    await fake.emit("session-state", snapshot({ phase: "connecting" }));
    await expectText("#phase-badge", "Verbinde");

    await fake.release("get_state", { value: snapshot({ phase: "idle", session_code: "111 111 111" }) });
    await fake.waitForCall("get_permissions");
    assert.deepEqual(await fake.commands(), [...START_QUERIES, "get_permissions"]);
    assert.equal(await text("#phase-badge"), "Verbinde");
    assert.equal(await text("#support-code"), "---- ----");

    await fake.emit("session-state", snapshot({ phase: "connected", session_code: "482 913 507" }));
    await expectText("#support-code", "482 913 507");
    await expectText("#phase-badge", "Bereit");
    assert.equal(await text("#header-title"), "Quirn Support");
    assert.equal(await text("#header-subtitle"), "Online – wartet auf Verbindung");
  },
);

pageTest(
  "an event that comes after a start-up answer is not overwritten by that older answer",
  {
    replies: {
      get_state: { hold: true },
      get_update_state: { hold: true },
      get_config: { hold: true },
    },
    waitForStart: false,
  },
  async ({ fake, expectText }) => {
    await fake.waitForCall("get_service_status");
    // The answers leave before the session registers and before the update check ends...
    await fake.release("get_state", { value: snapshot({ phase: "connecting" }) });
    await fake.release("get_update_state", { value: updateState({ phase: "checking" }) });
    // ...and their events come while the start-up still waits for the configuration.
    await fake.emit("session-state", snapshot({ phase: "connected", session_code: "482 913 507" }));
    await fake.emit("update-state", updateState({ phase: "up_to_date" }));
    await fake.release("get_config", { value: clientConfig() });
    await fake.waitForCall("get_permissions");
    await expectText("#support-code", "482 913 507");
    await expectText("#phase-badge", "Bereit");
    await fake.emit("session-state", snapshot({ phase: "connecting" }));
    await expectText("#phase-badge", "Verbinde");
  },
);

pageTest(
  "a failed start-up query stops the start-up and keeps the initial values",
  {
    replies: {
      get_state: { value: snapshot({ phase: "connected", session_code: "111 222 333" }) },
      get_config: { error: "Konfiguration nicht lesbar" },
    },
    waitForStart: false,
  },
  async ({ fake, expectText, consoleHas, text }) => {
    await consoleHas(/^start-up stopped:/);
    assert.deepEqual(await fake.commands(), START_QUERIES);
    assert.equal(await text("#support-code"), "---- ----");
    assert.equal(await text("#phase-badge"), "Getrennt");
    assert.equal(await text("#banner .banner-text"), "Dienst getrennt – kein Zugriff möglich.");

    // Registrations made before the failure keep working.
    await fake.emit("session-state", snapshot({ phase: "connected", session_code: "111 222 333" }));
    await expectText("#support-code", "111 222 333");
    assert.ok(!(await fake.commands()).includes("get_permissions"));
  },
);

pageTest(
  "the configured relay address is the first choice at start",
  {
    replies: {
      get_config: { value: clientConfig({ relay_url: "https://eigenes-relay.test" }) },
      start_session: { value: snapshot({ phase: "starting_telk" }) },
    },
  },
  async ({ page, fake }) => {
    await page.click("#session-button");
    assert.deepEqual(await fake.waitForCall("start_session"), { relayUrl: "https://eigenes-relay.test", readOnly: true });
  },
);

pageTest(
  "session states take over the relay address except on the settings view or when empty",
  { replies: { start_session: { value: snapshot({ phase: "starting_telk" }) } } },
  async ({ page, fake, expectText }) => {
    await page.click("#nav-settings");
    await fake.waitForCall("get_service_status", 2);
    await fake.emit("session-state", snapshot({ relay_url: "https://waehrend-einstellungen.test" }));
    await page.click("#back-button");
    await fake.emit("session-state", snapshot({ relay_url: "" }));
    await expectText("#header-title", "Quirn Support");
    await page.click("#session-button");
    assert.deepEqual(await fake.waitForCall("start_session"), { relayUrl: RELAY, readOnly: true });

    await fake.emit("session-state", snapshot({ relay_url: "https://neues-relay.test", read_only: false }));
    await expectText("#session-button", "Dienst starten");
    await page.click("#session-button");
    assert.deepEqual(await fake.waitForCall("start_session", 2), { relayUrl: "https://neues-relay.test", readOnly: false });
  },
);

pageTest(
  "an update finished before the start is dismissed after 7 s",
  {
    clock: true,
    replies: {
      get_update_state: { value: updateState({ phase: "updated", latest_version: null }) },
      dismiss_update_notice: { value: updateState({ phase: "idle" }) },
    },
  },
  async ({ fake, clock, expectText }) => {
    await expectText("#banner .banner-text", "Aktualisiert auf v0.5.2");
    await clock.runFor(6999);
    assert.deepEqual(await fake.callsOf("dismiss_update_notice"), []);
    await clock.runFor(1);
    await fake.waitForCall("dismiss_update_notice");
    await expectText("#banner .banner-text", "Dienst getrennt – kein Zugriff möglich.");
  },
);

pageTest(
  "the 7 s dismissal is skipped when the update phase changed meanwhile",
  {
    clock: true,
    replies: { get_update_state: { value: updateState({ phase: "updated", latest_version: "0.6.0" }) } },
  },
  async ({ fake, clock, expectText }) => {
    await expectText("#banner .banner-text", "Aktualisiert auf v0.6.0");
    await fake.emit("update-state", updateState({ phase: "available", latest_version: "0.6.1" }));
    await expectText("#banner .banner-text", "Update v0.6.1 verfügbar");
    await clock.runFor(8000);
    assert.deepEqual(await fake.callsOf("dismiss_update_notice"), []);
  },
);

pageTest(
  "the first record without screen recording opens the permissions view once, over any view",
  { replies: { get_permissions: { hold: true } }, waitForStart: false },
  async ({ page, fake, expectText }) => {
    await fake.waitForCall("get_permissions");
    await page.click("#nav-chat");
    await expectText("#header-title", "Support-Chat");

    await fake.emit("permissions-changed", permissions({ screen_recording: false }));
    await expectText("#header-title", "Berechtigungen");
    assert.equal(await page.getAttribute("#view-permissions", "id"), "view-permissions");
    await expectText("#header-subtitle", "Systemeinstellungen → Datenschutz");

    // Granted while the view is open: back to the main view.
    await fake.release("get_permissions", { value: permissions() });
    await expectText("#header-title", "Quirn Support");

    // Never again by itself, and a complete record does not leave another view.
    await fake.emit("permissions-changed", permissions({ screen_recording: false }));
    await page.click("#nav-logs");
    await fake.emit("permissions-changed", permissions({ screen_recording: false }));
    await fake.emit("permissions-changed", permissions());
    await expectText("#header-title", "Protokoll");
  },
);

pageTest(
  "leaving the permissions view by the back button keeps it closed",
  { replies: { get_permissions: { value: permissions({ screen_recording: false }) } } },
  async ({ page, fake, expectText }) => {
    await expectText("#header-title", "Berechtigungen");
    await page.click("#back-button");
    await expectText("#header-title", "Quirn Support");
    await expectText("#banner .banner-text", "macOS-Berechtigungen erforderlich");
    await fake.emit("permissions-changed", permissions({ screen_recording: false, accessibility: false }));
    await fake.emit("session-state", snapshot({ phase: "connecting" }));
    await expectText("#phase-badge", "Verbinde");
    assert.equal(await page.textContent("#header-title"), "Quirn Support");
  },
);

pageTest(
  "missing accessibility alone shows the banner notice, which opens the permissions view",
  { replies: { get_permissions: { value: permissions({ accessibility: false }) } } },
  async ({ page, expectText }) => {
    await expectText("#banner .banner-text", "macOS-Berechtigungen erforderlich");
    assert.equal(await page.textContent("#header-title"), "Quirn Support");
    await page.click("#banner");
    await expectText("#header-title", "Berechtigungen");
    await page.click("#back-button");
    await expectText("#header-title", "Quirn Support");
  },
);

pageTest(
  "the permissions view shows the main view until a record exists",
  { replies: { get_permissions: { error: "nicht verfügbar" } } },
  async ({ page, consoleHas, expectText }) => {
    await consoleHas(/^permission check failed:/);
    await page.evaluate(() => document.querySelector("#banner"));
    assert.equal(await page.textContent("#banner .banner-text"), "Dienst getrennt – kein Zugriff möglich.");
    await expectText("#header-title", "Quirn Support");
  },
);

pageTest("the header buttons toggle their views and show which one is open", {}, async ({ page, fake, expectText }) => {
  const pressed = () =>
    page.evaluate(() => ["#nav-chat", "#nav-logs", "#nav-settings"].map((s) => document.querySelector(s).getAttribute("aria-pressed")));
  assert.deepEqual(await pressed(), ["false", "false", "false"]);
  assert.equal(await page.getAttribute("#nav-logs", "title"), "Fehler- & Ereignisprotokoll");
  assert.equal(await page.getAttribute("#nav-logs", "aria-label"), "Fehlerprotokoll");

  await page.click("#nav-settings");
  await expectText("#header-title", "Einstellungen");
  await expectText("#header-subtitle", "Gerätekonfiguration & Updates");
  assert.deepEqual(await pressed(), ["false", "false", "true"]);
  await fake.waitForCall("get_config", 2);
  await fake.waitForCall("get_service_status", 2);
  assert.equal(await page.getAttribute("#back-button", "aria-label"), "Zurück zur Übersicht");
  assert.equal(await page.getAttribute("#back-button", "title"), "Zurück");

  await page.click("#nav-logs");
  await expectText("#header-title", "Protokoll");
  assert.deepEqual(await pressed(), ["false", "true", "false"]);
  await page.click("#nav-logs");
  await expectText("#header-title", "Quirn Support");

  await page.click("#nav-chat");
  await expectText("#header-title", "Support-Chat");
  assert.deepEqual(await pressed(), ["true", "false", "false"]);
  await page.click("#nav-chat");
  await expectText("#header-title", "Quirn Support");
  assert.deepEqual(await pressed(), ["false", "false", "false"]);
  assert.equal(await page.$("#back-button"), null);
});

pageTest(
  "update and service events replace their values at once",
  {},
  async ({ fake, expectText }) => {
    await fake.emit("update-state", updateState({ phase: "available", latest_version: "0.6.0" }));
    await expectText("#banner .banner-text", "Update v0.6.0 verfügbar");
    await fake.emit("service-status", "running");
    await expectText("#session-button", "Fenster schließen");
    await fake.emit("service-status", "stopped");
    await expectText("#session-button", "Dienst starten");
    // An event nobody listens to is dropped quietly.
    await fake.emit("unknown-event", { any: 1 });
  },
);
