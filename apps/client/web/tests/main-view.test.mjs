// The main view: phase badge, banner, support code, control switch, administrator card, the
// start/stop button and the supporter's request dialog.
import assert from "node:assert/strict";

import { clientConfig, permissions, RELAY, snapshot, updateState } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const readBadge = (page) =>
  page.evaluate(() => {
    const badge = document.querySelector("#phase-badge");
    return {
      label: badge.textContent,
      style: [...badge.classList].find((c) => c.startsWith("badge-")),
      busy: badge.querySelector(".spin") !== null,
      dot: badge.querySelector(".badge-dot") !== null,
    };
  });

const PHASES = [
  {
    state: { phase: "starting_telk" },
    badge: { label: "Startet", style: "badge-neutral", busy: true, dot: false },
    subtitle: "Bildschirmfreigabe wird vorbereitet…",
    banner: "Verbindung zum Support-Server wird aufgebaut…",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "connecting" },
    badge: { label: "Verbinde", style: "badge-neutral", busy: true, dot: false },
    subtitle: "Verbindung zum Support-Relay…",
    banner: "Verbindung zum Support-Server wird aufgebaut…",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "connected", active_viewers: 0, auto_accept: false },
    badge: { label: "Bereit", style: "badge-success", busy: false, dot: false },
    subtitle: "Online – wartet auf Verbindung",
    banner: "Bereit – warte auf Support-Anfrage.",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "connected", active_viewers: 0, auto_accept: true },
    badge: { label: "Bereit", style: "badge-success", busy: false, dot: false },
    subtitle: "Online – wartet auf Verbindung",
    banner: "Bereit – Auto-Annahme aktiv.",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "connected", active_viewers: 1 },
    badge: { label: "Aktiv", style: "badge-success", busy: false, dot: true },
    subtitle: "Supporter ist verbunden",
    banner: "Ein Supporter sieht Ihren Bildschirm.",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "connected", active_viewers: 3 },
    badge: { label: "Aktiv", style: "badge-success", busy: false, dot: true },
    subtitle: "3 Supporter verbunden",
    banner: "3 Supporter sind verbunden.",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "reconnecting", active_viewers: 2 },
    badge: { label: "Reconnect", style: "badge-warning", busy: true, dot: false },
    subtitle: "Verbindung wird wiederhergestellt…",
    banner: "Verbindung zum Support-Server wird aufgebaut…",
    footer: "Dienst beenden",
  },
  {
    state: { phase: "error", last_error: "Bildschirmfreigabe konnte nicht gestartet werden" },
    badge: { label: "Fehler", style: "badge-destructive", busy: false, dot: false },
    subtitle: "Siehe Fehlerprotokoll",
    banner: "Bildschirmfreigabe konnte nicht gestartet werden",
    footer: "Dienst starten",
  },
  {
    state: { phase: "stopped" },
    badge: { label: "Getrennt", style: "badge-outline", busy: false, dot: false },
    subtitle: "Keine aktive Support-Verbindung",
    banner: "Dienst getrennt – kein Zugriff möglich.",
    footer: "Dienst starten",
  },
  {
    state: { phase: "idle" },
    badge: { label: "Getrennt", style: "badge-outline", busy: false, dot: false },
    subtitle: "Keine aktive Support-Verbindung",
    banner: "Dienst getrennt – kein Zugriff möglich.",
    footer: "Dienst starten",
  },
];

pageTest("every phase sets badge, subtitle, banner and footer", {}, async ({ page, fake, expectText, text, screenshot }) => {
  for (const row of PHASES) {
    const name = JSON.stringify(row.state);
    await fake.emit("session-state", snapshot(row.state));
    await expectText("#header-subtitle", row.subtitle);
    assert.deepEqual(await readBadge(page), row.badge, name);
    assert.equal(await text("#banner .banner-text"), row.banner, name);
    assert.equal(await text("#session-button"), row.footer, name);
    if (row.state.active_viewers === 1) await screenshot("phase-connected-one-supporter");
  }
});

const BANNERS = [
  {
    name: "a download wins over a session error",
    session: { last_error: "Relay nicht erreichbar" },
    update: { phase: "downloading", latest_version: "0.6.0", progress_percent: 42 },
    mode: "update_busy",
    text: "Update v0.6.0 wird geladen…",
  },
  {
    name: "an install shows its own text",
    update: { phase: "installing", latest_version: "0.6.0", progress_percent: 100 },
    mode: "update_busy",
    text: "Update v0.6.0 wird installiert…",
  },
  {
    name: "a session error wins over a failed update",
    session: { last_error: "Relay nicht erreichbar" },
    update: { phase: "error", error: "Signatur ungültig" },
    mode: "error",
    text: "Relay nicht erreichbar",
  },
  {
    name: "a failed update without text is skipped",
    session: { phase: "connected" },
    update: { phase: "error", error: "" },
    mode: "normal",
    text: "Bereit – warte auf Support-Anfrage.",
  },
  {
    name: "a failed update with text",
    update: { phase: "error", error: "Signatur ungültig" },
    mode: "update_error",
    text: "Update fehlgeschlagen",
  },
  {
    name: "missing permissions win over an available update",
    permissions: { accessibility: false },
    update: { phase: "available", latest_version: "0.6.0" },
    mode: "permissions",
    text: "macOS-Berechtigungen erforderlich",
  },
  {
    name: "an available update",
    update: { phase: "available", latest_version: "0.6.0" },
    mode: "update_available",
    text: "Update v0.6.0 verfügbar",
  },
  {
    name: "an update done without a new version names the current one",
    update: { phase: "updated", latest_version: null, current_version: "0.5.2" },
    mode: "update_done",
    text: "Aktualisiert auf v0.5.2",
  },
  {
    name: "an update done wins over an active supporter",
    session: { phase: "connected", active_viewers: 1 },
    update: { phase: "updated", latest_version: "0.6.0" },
    mode: "update_done",
    text: "Aktualisiert auf v0.6.0",
  },
];

pageTest("the banner shows the most important notice first", {}, async ({ page, fake, expectText, text }) => {
  for (const row of BANNERS) {
    await fake.emit("permissions-changed", permissions(row.permissions ?? {}));
    await fake.emit("update-state", updateState(row.update ?? {}));
    await fake.emit("session-state", snapshot(row.session ?? {}));
    await expectText("#banner .banner-text", row.text);
    assert.equal(await page.getAttribute("#banner", "data-mode"), row.mode, row.name);
  }
  // The progress of the last download row shows as number and bar.
  await fake.emit("update-state", updateState({ phase: "downloading", latest_version: "0.6.0", progress_percent: 42 }));
  await expectText("#banner .banner-percent", "42 %");
  const width = await page.evaluate(() => document.querySelector(".banner-progress").style.width);
  assert.equal(width, "42%");
  assert.equal(await text("#banner .banner-text"), "Update v0.6.0 wird geladen…");
});

pageTest(
  "the banner's buttons: install, close notice, disconnect, open the log",
  {
    replies: {
      install_update_now: { value: null },
      dismiss_update_notice: { value: updateState({ phase: "idle" }) },
      disconnect_viewers: { value: snapshot({ phase: "connected", active_viewers: 0 }) },
    },
  },
  async ({ page, fake, expectText }) => {
    await fake.emit("update-state", updateState({ phase: "available", latest_version: "0.6.0" }));
    await page.getByRole("button", { name: "Aktualisieren" }).click();
    await fake.waitForCall("install_update_now");

    await fake.emit("update-state", updateState({ phase: "error", error: "Signatur ungültig" }));
    await expectText("#banner .banner-text", "Update fehlgeschlagen");
    await page.getByRole("button", { name: "Hinweis schließen" }).click();
    await fake.waitForCall("dismiss_update_notice");
    await expectText("#banner .banner-text", "Dienst getrennt – kein Zugriff möglich.");

    await fake.emit("session-state", snapshot({ phase: "connected", active_viewers: 1 }));
    await page.getByRole("button", { name: "Trennen" }).click();
    await fake.waitForCall("disconnect_viewers");
    await expectText("#banner .banner-text", "Bereit – warte auf Support-Anfrage.");

    await fake.emit("session-state", snapshot({ phase: "error", last_error: "Relay nicht erreichbar" }));
    await expectText("#banner .banner-text", "Relay nicht erreichbar");
    await page.click("#banner");
    await expectText("#header-title", "Protokoll");
    await fake.waitForCall("get_logs");
  },
);

pageTest("without a support code the placeholder shows and copying is off", {}, async ({ isDisabled, text }) => {
  assert.equal(await text("#support-code"), "---- ----");
  assert.equal(await isDisabled("#copy-code"), true);
  assert.equal(await text("#copy-code"), "Code kopieren");
});

pageTest(
  "the support code is shown and copied; the label returns after 1.8 s",
  { clock: true, replies: { get_state: { value: snapshot({ phase: "connected", session_code: "482 913 507" }) } } },
  async ({ page, clock, expectText, screenshot }) => {
    await expectText("#support-code", "482 913 507");
    await screenshot("main-view-with-code");
    await page.click("#copy-code");
    await expectText("#copy-code", "Kopiert");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "482 913 507");
    await clock.runFor(1799);
    assert.equal(await page.textContent("#copy-code"), "Kopiert");
    await clock.runFor(1);
    await expectText("#copy-code", "Code kopieren");
  },
);

pageTest(
  "a failed copy of the support code shows its message",
  { clipboard: false, replies: { get_state: { value: snapshot({ phase: "connected", session_code: "482 913 507" }) } } },
  async ({ page, expectText }) => {
    await expectText("#support-code", "482 913 507");
    await page.click("#copy-code");
    await expectText("#banner .banner-text", "Support-ID konnte nicht kopiert werden.");
    assert.equal(await page.textContent("#copy-code"), "Code kopieren");
  },
);

const REQUEST = { request_id: "req-7", supporter_name: "Jana Berger", supporter_email: "jana@example.test" };

for (const [label, accepted] of [
  ["Annehmen", true],
  ["Ablehnen", false],
]) {
  pageTest(
    `a supporter request is answered with ${label}; a second click is ignored`,
    {
      replies: {
        get_state: { value: snapshot({ phase: "connected", pending_request: REQUEST }) },
        respond_session_request: { hold: true },
      },
    },
    async ({ page, fake, expectText, isDisabled, exists, screenshot }) => {
      const dialog = page.getByRole("dialog", { name: "Eingehende Support-Anfrage" });
      await dialog.waitFor();
      assert.equal(await page.getAttribute("#request-dialog", "aria-modal"), "true");
      await expectText(".dialog-text", "Jana Berger möchte sich mit diesem Gerät verbinden.");
      assert.ok(!(await page.textContent("#request-dialog")).includes("jana@example.test"));
      assert.equal(await page.getAttribute(".page-content", "inert"), "");
      if (accepted) await screenshot("request-dialog");

      await dialog.getByRole("button", { name: label }).click();
      await fake.waitForCall("respond_session_request");
      assert.equal(await isDisabled("#request-accept"), true);
      assert.equal(await isDisabled("#request-decline"), true);
      await page.click("#request-accept", { force: true });
      await page.click("#request-decline", { force: true });
      await page.evaluate(() => document.querySelector("#request-accept").click());
      assert.deepEqual(await fake.callsOf("respond_session_request"), [{ requestId: "req-7", accepted }]);

      const after = snapshot({ phase: "connected", active_viewers: accepted ? 1 : 0 });
      await fake.release("respond_session_request", { value: after });
      await dialog.waitFor({ state: "detached" });
      assert.equal(await exists(".page-content[inert]"), false);
      await expectText("#phase-badge", accepted ? "Aktiv" : "Bereit");
      assert.equal((await fake.callsOf("respond_session_request")).length, 1);
    },
  );
}

pageTest(
  "a failed answer keeps the dialog and shows its message",
  {
    replies: {
      get_state: { value: snapshot({ phase: "connected", pending_request: REQUEST }) },
      respond_session_request: { error: "Keine aktive Verbindung zum Support-Server." },
    },
  },
  async ({ page, fake, expectText, isDisabled }) => {
    await page.click("#request-accept");
    await fake.waitForCall("respond_session_request");
    await expectText("#banner .banner-text", "Antwort auf Support-Anfrage fehlgeschlagen.");
    assert.equal(await isDisabled("#request-accept"), false);
    // The dialog goes away with the next state without a request, whatever its source.
    await fake.emit("session-state", snapshot({ phase: "connected", active_viewers: 1 }));
    await page.getByRole("dialog").waitFor({ state: "detached" });
  },
);

pageTest(
  "starting uses the session's relay address; busy while waiting; stopping; a failure shows its text",
  { replies: { start_session: { hold: true }, stop_session: { hold: true } } },
  async ({ page, fake, expectText, isDisabled, exists, screenshot }) => {
    await expectText("#session-button", "Dienst starten");
    await page.click("#session-button");
    assert.deepEqual(await fake.waitForCall("start_session"), { relayUrl: RELAY, readOnly: true });
    assert.equal(await isDisabled("#session-button"), true);
    assert.equal(await exists("#session-button .spin"), true);
    await screenshot("session-starting");
    await page.click("#session-button", { force: true });
    assert.equal((await fake.callsOf("start_session")).length, 1);

    await fake.release("start_session", { value: snapshot({ phase: "connected", session_code: "482 913 507" }) });
    await expectText("#session-button", "Dienst beenden");
    assert.equal(await isDisabled("#session-button"), false);
    assert.ok(await page.evaluate(() => document.querySelector("#session-button").classList.contains("btn-destructive")));

    await page.click("#session-button");
    await fake.waitForCall("stop_session");
    await fake.release("stop_session", { error: "interner Fehler" });
    await expectText("#banner .banner-text", "Support-Dienst konnte nicht umgeschaltet werden.");
    assert.equal(await isDisabled("#session-button"), false);
    assert.equal(await page.textContent("#session-button"), "Dienst beenden");

    // The next attempt clears the message when it starts.
    await page.click("#session-button");
    await fake.waitForCall("stop_session", 2);
    await expectText("#banner .banner-text", "Bereit – warte auf Support-Anfrage.");
    await fake.release("stop_session", { value: snapshot({ phase: "stopped" }) });
    await expectText("#session-button", "Dienst starten");
  },
);

pageTest(
  "with no relay anywhere but the session, an empty address is what starts",
  {
    replies: {
      get_state: { value: snapshot({ relay_url: "" }) },
      get_config: { value: clientConfig({ relay_url: null }) },
      start_session: { value: snapshot({ phase: "starting_telk", relay_url: "" }) },
    },
  },
  async ({ page, fake }) => {
    await page.click("#session-button");
    assert.deepEqual(await fake.waitForCall("start_session"), { relayUrl: "", readOnly: true });
  },
);

pageTest(
  "while the Windows service runs the footer only closes the window",
  {
    replies: {
      get_state: { value: snapshot({ phase: "connected" }) },
      get_service_status: { value: "running" },
      close_window_only: { hold: true },
    },
  },
  async ({ page, fake, expectText, isDisabled }) => {
    await expectText("#session-button", "Fenster schließen");
    await page.click("#session-button");
    await fake.waitForCall("close_window_only");
    assert.equal(await isDisabled("#session-button"), false);
    const commands = await fake.commands();
    assert.ok(!commands.includes("stop_session") && !commands.includes("start_session"));
    await fake.release("close_window_only", { error: "egal" });
    await expectText("#banner .banner-text", "Bereit – warte auf Support-Anfrage.");
  },
);

pageTest(
  "the control switch allows and forbids input through the native side",
  { replies: { set_read_only: { hold: true } } },
  async ({ page, fake, expectText, isDisabled }) => {
    const checked = () => page.getAttribute("#control-switch", "aria-checked");
    assert.equal(await page.getAttribute("#control-switch", "aria-label"), "Maus und Tastatur erlauben");
    assert.equal(await checked(), "false");
    assert.equal(await page.textContent("#control-hint"), "Nur Ansicht – keine Eingaben erlaubt.");

    await page.click("#control-switch");
    assert.deepEqual(await fake.waitForCall("set_read_only"), { readOnly: false });
    await expectText("#control-hint", "Modus wird umgestellt…");
    assert.equal(await isDisabled("#control-switch"), true);
    await fake.release("set_read_only", { value: snapshot({ read_only: false }) });
    await expectText("#control-hint", "Support darf klicken und tippen.");
    assert.equal(await checked(), "true");

    await page.click("#control-switch");
    assert.deepEqual(await fake.waitForCall("set_read_only", 2), { readOnly: true });
    await fake.release("set_read_only", { error: "Bildschirmfreigabe konnte nicht gestartet werden" });
    await expectText("#banner .banner-text", "Steuerungsmodus konnte nicht umgestellt werden.");
    assert.equal(await checked(), "true");
    await expectText("#control-hint", "Support darf klicken und tippen.");
  },
);

pageTest(
  "on Windows the administrator card follows the session and relaunches as administrator",
  {
    replies: {
      get_permissions: { value: { platform: "windows", screen_recording: true, accessibility: true, needs_setup: false } },
      relaunch_as_admin: { error: "abgebrochen" },
    },
  },
  async ({ page, fake, expectText, exists }) => {
    await expectText("#admin-card .row-title", "Administrator-Rechte");
    await fake.emit("session-state", snapshot({ elevation_requested: true }));
    await expectText("#admin-card .row-title", "Admin-Rechte angefordert");
    assert.ok(await page.evaluate(() => document.querySelector("#admin-card").classList.contains("card-attention")));
    await page.getByRole("button", { name: "Als Admin" }).click();
    await fake.waitForCall("relaunch_as_admin");
    await expectText("#banner .banner-text", "Neustart als Administrator wurde abgebrochen.");
    await fake.emit("session-state", snapshot({ elevated: true, elevation_requested: true }));
    await expectText("#admin-card .row-title", "Administrator-Rechte aktiv");
    await fake.emit("service-status", "running");
    await expectText("#admin-card .row-title", "SYSTEM-Dienst aktiv");
    assert.equal(await page.textContent("#admin-card .badge"), "SYSTEM");

    await fake.emit("permissions-changed", permissions());
    await page.waitForSelector("#admin-card", { state: "detached" });
    assert.equal(await exists("#admin-card"), false);
  },
);

pageTest(
  "the dark appearance of the system gives the dark colours",
  {
    colorScheme: "dark",
    replies: { get_state: { value: snapshot({ phase: "connected", session_code: "482 913 507", active_viewers: 1 }) } },
  },
  async ({ page, expectText, screenshot }) => {
    await expectText("#support-code", "482 913 507");
    const luminance = await page.evaluate(() => {
      const [r, g, b] = getComputedStyle(document.body).backgroundColor.match(/\d+/g).map(Number);
      return (r + g + b) / 3;
    });
    assert.ok(luminance < 40, `dark background expected, got ${luminance}`);
    await screenshot("main-view-dark");
  },
);
