// The chat view and the logs view.
import assert from "node:assert/strict";

import { chatMessage, logEntry, snapshot, TS } from "./support/fixtures.mjs";
import { pageTest, useBrowser } from "./support/harness.mjs";

useBrowser();

const CONNECTED = snapshot({ phase: "connected", session_code: "482 913 507" });

const bubbles = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll("#chat-items .bubble")].map((bubble) => {
      const box = bubble.getBoundingClientRect();
      const list = document.querySelector("#chat-items").getBoundingClientRect();
      return {
        sender: bubble.querySelector(".bubble-sender").textContent,
        time: bubble.querySelector(".bubble-time").textContent,
        text: bubble.querySelector(".bubble-text").textContent,
        side: Math.abs(box.right - list.right) < 1 ? "right" : Math.abs(box.left - list.left) < 1 ? "left" : "?",
      };
    }),
  );

pageTest(
  "an empty chat shows its empty state and sends the trimmed text",
  {
    replies: {
      get_state: { value: CONNECTED },
      mark_chat_read: { value: CONNECTED },
      send_chat: { hold: true },
    },
  },
  async ({ page, fake, expectText, isDisabled, exists, screenshot }) => {
    await page.click("#nav-chat");
    await fake.waitForCall("mark_chat_read");
    await expectText("#view-chat .empty-title", "Keine Nachrichten");
    assert.equal(await page.textContent("#view-chat .empty-hint"), "Schreiben Sie hier direkt mit Ihrem Quirn Supporter.");
    assert.equal(await page.textContent("#header-subtitle"), "0 Nachrichten");
    assert.equal(await page.getAttribute("#chat-input", "placeholder"), "Nachricht schreiben…");
    assert.equal(await page.getAttribute("#chat-input", "maxlength"), "1000");
    assert.equal(await page.getAttribute("#chat-send", "aria-label"), "Nachricht senden");

    // Only spaces: nothing can be sent, not even by Enter.
    await page.fill("#chat-input", "   ");
    assert.equal(await isDisabled("#chat-send"), true);
    await page.press("#chat-input", "Enter");
    await page.evaluate(() => document.querySelector("#chat-form").requestSubmit());
    assert.deepEqual(await fake.callsOf("send_chat"), []);

    await page.fill("#chat-input", "  Hallo Jana  ");
    assert.equal(await isDisabled("#chat-send"), false);
    await page.press("#chat-input", "Enter");
    assert.deepEqual(await fake.waitForCall("send_chat"), { text: "Hallo Jana" });
    assert.equal(await isDisabled("#chat-input"), true);
    assert.equal(await isDisabled("#chat-send"), true);
    assert.equal(await exists("#chat-send .spin"), true);

    const own = chatMessage("c1", { sender_role: "customer", sender_name: "Max", text: "Hallo Jana" });
    await fake.release("send_chat", { value: [own] });
    await expectText("#header-subtitle", "1 Nachricht");
    assert.equal(await page.inputValue("#chat-input"), "");
    assert.equal(await isDisabled("#chat-input"), false);
    assert.deepEqual(await bubbles(page), [{ sender: "Max", time: "14:03:07", text: "Hallo Jana", side: "right" }]);
    await screenshot("chat-after-send");
  },
);

pageTest(
  "without a connection the chat cannot be used",
  { replies: { get_chat: { value: [chatMessage("s1")] } } },
  async ({ page, expectText, isDisabled }) => {
    await page.click("#nav-chat");
    await expectText("#header-subtitle", "1 Nachricht");
    assert.equal(await page.getAttribute("#chat-input", "placeholder"), "Nur bei aktiver Verbindung");
    assert.equal(await isDisabled("#chat-input"), true);
    assert.equal(await isDisabled("#chat-send"), true);
  },
);

pageTest(
  "a failed chat line stays in the field and the native text is shown",
  {
    replies: {
      get_state: { value: CONNECTED },
      mark_chat_read: { value: CONNECTED },
      send_chat: { error: "Keine aktive Verbindung zum Support-Server." },
    },
  },
  async ({ page, fake, expectText }) => {
    await page.click("#nav-chat");
    await page.fill("#chat-input", "Bitte kurz warten");
    await page.click("#chat-send");
    await fake.waitForCall("send_chat");
    await expectText("#header-title", "Support-Chat");
    await page.waitForFunction(() => !document.querySelector("#chat-input").disabled);
    assert.equal(await page.inputValue("#chat-input"), "Bitte kurz warten");

    // Leaving the view keeps the text; the failure shows on the main view.
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Keine aktive Verbindung zum Support-Server.");
    await page.click("#nav-chat");
    await expectText("#header-title", "Support-Chat");
    assert.equal(await page.inputValue("#chat-input"), "Bitte kurz warten");

    // A reply without a text gets the fixed message.
    await fake.reply("send_chat", { raw: { ok: false } });
    await page.click("#chat-send");
    await fake.waitForCall("send_chat", 2);
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Nachricht konnte nicht gesendet werden.");
  },
);

pageTest(
  "unread lines: the dot, reading on opening, reloading while open",
  {
    replies: {
      get_state: { value: snapshot({ phase: "connected", unread_chat_count: 2 }) },
      get_chat: {
        value: [
          chatMessage("s1", { text: "Guten Tag", ts_ms: TS }),
          chatMessage("c1", { sender_role: "customer", sender_name: "Max", text: "Hallo", ts_ms: TS + 1000 }),
        ],
      },
      mark_chat_read: { value: snapshot({ phase: "connected", unread_chat_count: 0 }) },
    },
  },
  async ({ page, fake, exists, expectText }) => {
    await page.waitForSelector("#nav-chat .nav-dot-primary");
    await page.click("#nav-chat");
    await fake.waitForCall("mark_chat_read");
    await page.waitForSelector("#nav-chat .nav-dot", { state: "detached" });
    await expectText("#header-subtitle", "2 Nachrichten");
    assert.deepEqual(await bubbles(page), [
      { sender: "Jana Berger", time: "14:03:07", text: "Guten Tag", side: "left" },
      { sender: "Max", time: "14:03:08", text: "Hallo", side: "right" },
    ]);

    // A new line from the supporter while the chat is open: reload and read again.
    await fake.reply("get_chat", {
      value: [
        chatMessage("s1", { text: "Guten Tag", ts_ms: TS }),
        chatMessage("c1", { sender_role: "customer", sender_name: "Max", text: "Hallo", ts_ms: TS + 1000 }),
        chatMessage("s2", { text: "Zeile eins\nZeile zwei", ts_ms: TS + 2000 }),
      ],
    });
    await fake.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 1 }));
    await fake.waitForCall("mark_chat_read", 2);
    await expectText("#header-subtitle", "3 Nachrichten");
    assert.equal((await bubbles(page))[2].text, "Zeile eins\nZeile zwei");
    assert.equal(await exists("#nav-chat .nav-dot"), false);

    // A state without unread lines reloads nothing.
    await fake.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 0 }));
    await fake.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 0, active_viewers: 1 }));
    await expectText("#phase-badge", "Aktiv");
    assert.equal((await fake.callsOf("get_chat")).length, 2);

    // Not on the chat view: the dot shows, nothing is loaded.
    await page.click("#back-button");
    await fake.emit("session-state", snapshot({ phase: "connected", unread_chat_count: 1 }));
    await page.waitForSelector("#nav-chat .nav-dot-primary");
    assert.equal((await fake.callsOf("get_chat")).length, 2);
  },
);

pageTest(
  "a chat that cannot be loaded shows its message",
  { replies: { get_chat: { error: "kaputt" } } },
  async ({ page, expectText }) => {
    await page.click("#nav-chat");
    await expectText("#header-title", "Support-Chat");
    await page.click("#back-button");
    await expectText("#banner .banner-text", "Chat-Verlauf konnte nicht geladen werden.");
  },
);

const LOG = [
  logEntry(3, { level: "error", summary: "Relay nicht erreichbar", detail: "connect failed: timed out\nzweiter Versuch", ts_ms: TS }),
  logEntry(2, { level: "warn", summary: "Verbindung verloren", detail: "", ts_ms: TS - 60_000 }),
  logEntry(1, { level: "info", summary: "Support-Anfrage angenommen", detail: null, ts_ms: TS - 3_600_000 }),
];

pageTest(
  "log entries show level, time, summary and detail, and are copied as text",
  {
    clock: true,
    replies: { get_state: { value: snapshot({ error_count: 2 }) }, get_logs: { value: LOG } },
  },
  async ({ page, clock, expectText, screenshot }) => {
    await page.waitForSelector("#nav-logs .nav-dot-destructive");
    await page.click("#nav-logs");
    await expectText("#header-subtitle", "3 Einträge");
    const cards = await page.evaluate(() =>
      [...document.querySelectorAll("#log-list .log-card")].map((card) => ({
        badge: card.querySelector(".level-badge").textContent,
        style: [...card.querySelector(".level-badge").classList].find((c) => c.startsWith("badge-") && c !== "badge"),
        time: card.querySelector(".log-time").textContent,
        summary: card.querySelector(".log-summary").textContent,
        detail: card.querySelector(".log-detail")?.textContent ?? null,
      })),
    );
    assert.deepEqual(cards, [
      { badge: "Fehler", style: "badge-destructive", time: "14:03:07", summary: "Relay nicht erreichbar", detail: "connect failed: timed out\nzweiter Versuch" },
      { badge: "Warnung", style: "badge-warning", time: "14:02:07", summary: "Verbindung verloren", detail: null },
      { badge: "Info", style: "badge-neutral", time: "13:03:07", summary: "Support-Anfrage angenommen", detail: null },
    ]);
    await screenshot("logs-view");

    await page.click("#copy-log");
    await expectText("#copy-log", "Kopiert");
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      "[14:03:07] [ERROR] Relay nicht erreichbar\nconnect failed: timed out\nzweiter Versuch\n\n" +
        "[14:02:07] [WARN] Verbindung verloren\n\n" +
        "[13:03:07] [INFO] Support-Anfrage angenommen",
    );
    await clock.runFor(1800);
    await expectText("#copy-log", "Kopieren");
  },
);

pageTest(
  "clearing the log empties it and removes the error line",
  {
    replies: {
      get_state: { value: snapshot({ error_count: 1, last_error: "Relay nicht erreichbar" }) },
      get_logs: { value: [LOG[0]] },
      set_read_only: { error: "x" },
      clear_logs: { value: snapshot({ error_count: 0, last_error: null }) },
    },
  },
  async ({ page, fake, expectText, isDisabled, exists }) => {
    await expectText("#banner .banner-text", "Relay nicht erreichbar");
    await page.click("#control-switch");
    await expectText("#banner .banner-text", "Steuerungsmodus konnte nicht umgestellt werden.");

    await page.click("#nav-logs");
    await expectText("#header-subtitle", "1 Eintrag");
    assert.equal(await page.getAttribute("#clear-log", "aria-label"), "Protokoll leeren");
    assert.equal(await page.getAttribute("#clear-log", "title"), "Protokoll leeren");
    await page.click("#clear-log");
    await fake.waitForCall("clear_logs");
    await expectText("#header-subtitle", "0 Einträge");
    await expectText("#view-logs .empty-title", "Keine Einträge vorhanden");
    assert.equal(
      await page.textContent("#view-logs .empty-hint"),
      "Verbindungs- und Fehlermeldungen erscheinen hier übersichtlich protokolliert.",
    );
    assert.equal(await isDisabled("#copy-log"), true);
    assert.equal(await isDisabled("#clear-log"), true);
    assert.equal(await exists("#nav-logs .nav-dot"), false);

    await page.click("#back-button");
    await expectText("#banner .banner-text", "Dienst getrennt – kein Zugriff möglich.");
  },
);

pageTest(
  "a failed clearing changes nothing; the open log follows new states; a failed load empties it",
  {
    replies: { get_logs: { value: [LOG[2]] }, clear_logs: { error: "kaputt" } },
  },
  async ({ page, fake, expectText }) => {
    await page.click("#nav-logs");
    await expectText("#header-subtitle", "1 Eintrag");
    await page.click("#clear-log");
    await fake.waitForCall("clear_logs");
    await fake.emit("session-state", snapshot({ phase: "connecting" }));
    await expectText("#phase-badge", "Verbinde");
    await fake.waitForCall("get_logs", 2);
    assert.equal(await page.textContent("#header-subtitle"), "1 Eintrag");

    await fake.reply("get_logs", { value: LOG });
    await fake.emit("session-state", snapshot({ phase: "connected" }));
    await expectText("#header-subtitle", "3 Einträge");

    await page.click("#nav-logs");
    await expectText("#header-title", "Quirn Support");
    await fake.reply("get_logs", { error: "kaputt" });
    await page.click("#nav-logs");
    await expectText("#header-subtitle", "0 Einträge");
    await expectText("#view-logs .empty-title", "Keine Einträge vorhanden");
  },
);
