// Quirn Support: the page shown in the application window.
//
// The page owns no data. It learns everything from the native side through the bridge below and
// renders it; it writes no files, opens no connections and polls nothing.
//
// Bridge to the native side (the whole contract; apps/client/web/README.md says the same):
//
//   Commands. The page calls
//       window.webkit.messageHandlers.quirn.postMessage({ command: "<name>", args: { ... } })
//   which returns a Promise (a WebKit script message handler registered "with reply"). `args` is
//   always an object with the camelCase argument names ({} for commands without arguments).
//   The native side answers every call exactly once with the envelope
//       { "ok": true,  "value": <result JSON> }     or     { "ok": false, "error": "<text>" }
//   as a JavaScript object (or the same envelope as a JSON string). `invoke` resolves with `value`
//   or rejects with the plain error text. If the native side rejects the Promise itself (unknown
//   command, bad arguments), `invoke` rejects with that error's message text. A reply of any other
//   shape rejects with an Error object (not a text), so callers show their own fixed message.
//
//   Events. The native side delivers an event by evaluating
//       window.__quirnEvent(<event name as JSON string>, <payload as JSON>)
//   with both arguments written by its JSON writer. Events are "session-state", "update-state",
//   "service-status" and "permissions-changed". An event for which nothing listens is dropped;
//   the function returns nothing and never throws for a well-formed call.
//
//   Drawn report (a diagnostic, not a command). After a render has reached the screen the page posts
//       { level: "drawn", text: "<view> phase=<phase> viewers=<n> banner=<mode> dialog=<request|none>" }
//   to the shell's diagnostics handler `quirnDiagnostics` when there is one (see "Drawn report" below).
//
// Outside text (names, chat, log texts, errors, versions, codes) only ever becomes a text node
// or a form value; no string is parsed as markup anywhere in this file.

// ---------------------------------------------------------------------------------------------
// Bridge adapter

const HANDLER_NAME = "quirn";

function nativeHandler() {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers ? handlers[HANDLER_NAME] : undefined;
  return handler && typeof handler.postMessage === "function" ? handler : null;
}

function unwrapReply(reply) {
  let envelope = reply;
  if (typeof envelope === "string") {
    try {
      envelope = JSON.parse(envelope);
    } catch {
      throw new Error("malformed reply");
    }
  }
  if (envelope !== null && typeof envelope === "object") {
    if (envelope.ok === true && "value" in envelope) return envelope.value;
    if (envelope.ok === false && typeof envelope.error === "string") throw envelope.error;
  }
  throw new Error("malformed reply");
}

function nativeRejection(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error && typeof error.message === "string" && error.message !== "") {
    return error.message;
  }
  return error;
}

function invoke(command, args = {}) {
  const handler = nativeHandler();
  if (!handler) return Promise.reject(new Error("page bridge missing"));
  let pending;
  try {
    pending = handler.postMessage({ command, args });
  } catch (error) {
    return Promise.reject(error);
  }
  return Promise.resolve(pending).then(unwrapReply, (error) => {
    throw nativeRejection(error);
  });
}

const eventHandlers = new Map();

function listen(event, handler) {
  let set = eventHandlers.get(event);
  if (!set) {
    set = new Set();
    eventHandlers.set(event, set);
  }
  const entry = (payload) => handler(payload);
  set.add(entry);
  return Promise.resolve(() => set.delete(entry));
}

function deliverEvent(event, payload) {
  const set = eventHandlers.get(event);
  if (!set) return;
  for (const entry of [...set]) {
    try {
      entry(payload);
    } catch (error) {
      console.warn("event handler failed:", event, error);
    }
  }
}

Object.defineProperty(window, "__quirnEvent", {
  value: (event, payload) => {
    deliverEvent(event, payload);
  },
  writable: false,
  configurable: false,
});

// ---------------------------------------------------------------------------------------------
// Rendering: a small tree of element descriptions, patched into the document

const SVG_NS = "http://www.w3.org/2000/svg";

function toChild(child) {
  if (child === null || child === undefined || child === false || child === true) return { t: "empty" };
  if (typeof child === "string" || typeof child === "number") return { t: "text", v: String(child) };
  return child;
}

function flatten(children, out) {
  for (const child of children) {
    if (Array.isArray(child)) flatten(child, out);
    else out.push(toChild(child));
  }
  return out;
}

function h(tag, props, ...children) {
  const p = props || {};
  return { t: "el", tag, key: p.key, props: p, children: flatten(children, []) };
}

function setProp(el, name, value, svg) {
  if (name === "key") return;
  if (name.length > 2 && name.startsWith("on") && name[2] >= "A" && name[2] <= "Z") {
    const type = name.slice(2).toLowerCase();
    if (!el.__handlers) el.__handlers = {};
    if (!(type in el.__handlers)) {
      el.addEventListener(type, (event) => {
        const handler = el.__handlers[type];
        if (handler) handler(event);
      });
    }
    el.__handlers[type] = value || null;
    return;
  }
  if (!svg && name === "value") {
    const text = value === null || value === undefined ? "" : String(value);
    if (el.value !== text) el.value = text;
    return;
  }
  if (!svg && (name === "disabled" || name === "checked")) {
    el[name] = Boolean(value);
    return;
  }
  if (name === "style") {
    const style = value || {};
    for (const [property, v] of Object.entries(style)) el.style.setProperty(property, v);
    return;
  }
  if (value === null || value === undefined || value === false) el.removeAttribute(name);
  else el.setAttribute(name, value === true ? "" : String(value));
}

function mount(vnode, svg) {
  if (vnode.t === "empty") return (vnode.node = document.createComment(""));
  if (vnode.t === "text") return (vnode.node = document.createTextNode(vnode.v));
  const inSvg = svg || vnode.tag === "svg";
  const el = inSvg ? document.createElementNS(SVG_NS, vnode.tag) : document.createElement(vnode.tag);
  for (const [name, value] of Object.entries(vnode.props)) setProp(el, name, value, inSvg);
  for (const child of vnode.children) el.appendChild(mount(child, inSvg));
  vnode.node = el;
  return el;
}

function sameKind(a, b) {
  if (a.t !== b.t) return false;
  if (a.t !== "el") return true;
  return a.tag === b.tag && a.key === b.key;
}

function patchProps(el, oldProps, newProps, svg) {
  for (const name of Object.keys(oldProps)) {
    if (!(name in newProps)) {
      if (name === "style") el.removeAttribute("style");
      else setProp(el, name, null, svg);
    }
  }
  for (const [name, value] of Object.entries(newProps)) {
    if (name === "value" || oldProps[name] !== value || name === "style") setProp(el, name, value, svg);
  }
}

function patch(oldV, newV, svg) {
  const node = oldV.node;
  newV.node = node;
  if (newV.t === "empty") return;
  if (newV.t === "text") {
    if (oldV.v !== newV.v) node.nodeValue = newV.v;
    return;
  }
  const inSvg = svg || newV.tag === "svg";
  patchProps(node, oldV.props, newV.props, inSvg);
  patchChildren(node, oldV.children, newV.children, inSvg);
}

// Keyed lists are matched by key; a list with a missing or repeated key falls back to positions.
function allKeyed(list) {
  const keys = new Set();
  for (const v of list) {
    if (v.t !== "el" || v.key === undefined || v.key === null) return false;
    keys.add(String(v.key));
  }
  return keys.size === list.length;
}

function patchChildren(parent, oldChildren, newChildren, svg) {
  if (newChildren.length > 0 && allKeyed(newChildren) && allKeyed(oldChildren)) {
    const byKey = new Map(oldChildren.map((v) => [String(v.key), v]));
    newChildren.forEach((child, index) => {
      const old = byKey.get(String(child.key));
      if (old && sameKind(old, child)) {
        byKey.delete(String(child.key));
        patch(old, child, svg);
      } else {
        mount(child, svg);
      }
      const at = parent.childNodes[index] || null;
      if (at !== child.node) parent.insertBefore(child.node, at);
    });
    for (const old of byKey.values()) old.node.remove();
    return;
  }
  const shared = Math.min(oldChildren.length, newChildren.length);
  for (let i = 0; i < shared; i += 1) {
    const old = oldChildren[i];
    const next = newChildren[i];
    if (sameKind(old, next)) patch(old, next, svg);
    else parent.replaceChild(mount(next, svg), old.node);
  }
  for (let i = shared; i < newChildren.length; i += 1) parent.appendChild(mount(newChildren[i], svg));
  for (let i = shared; i < oldChildren.length; i += 1) oldChildren[i].node.remove();
}

// ---------------------------------------------------------------------------------------------
// Pictograms (drawn on a 24 x 24 grid, stroked in the current text colour)

const ICONS = {
  monitor: [["rect", { x: 2, y: 3, width: 20, height: 14, rx: 2 }], ["path", { d: "M8 21h8M12 17v4" }]],
  arrowLeft: [["path", { d: "M19 12H5M12 19l-7-7 7-7" }]],
  chat: [["path", { d: "M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z" }]],
  document: [
    ["path", { d: "M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" }],
    ["path", { d: "M14 2v6h6M16 13H8M16 17H8M10 9H8" }],
  ],
  sliders: [["path", { d: "M4 21v-7M4 10V3M12 21v-9M12 8V3M20 21v-5M20 12V3M1 14h6M9 8h6M17 16h6" }]],
  copy: [
    ["rect", { x: 9, y: 9, width: 13, height: 13, rx: 2 }],
    ["path", { d: "M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" }],
  ],
  check: [["path", { d: "M20 6 9 17l-5-5" }]],
  pointer: [
    ["path", { d: "M9 9l5 12 1.8-5.2L21 14z" }],
    ["path", { d: "M7.2 2.2 8 5.1M5.1 8 2.2 7.2M14 4.1 12 6.2M6.2 12 4.1 14" }],
  ],
  eye: [
    ["path", { d: "M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z" }],
    ["circle", { cx: 12, cy: 12, r: 3 }],
  ],
  shield: [["path", { d: "M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z" }]],
  shieldCheck: [["path", { d: "M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z" }], ["path", { d: "M9 12l2 2 4-4" }]],
  shieldAlert: [["path", { d: "M12 22s8-4 8-10V5l-8-3-8 3v7c0 6 8 10 8 10z" }], ["path", { d: "M12 8v4M12 16h.01" }]],
  power: [["path", { d: "M12 2v10M18.4 6.6a9 9 0 1 1-12.8 0" }]],
  cross: [["path", { d: "M18 6 6 18M6 6l12 12" }]],
  userCheck: [
    ["path", { d: "M16 21v-2a4 4 0 0 0-4-4H6a4 4 0 0 0-4 4v2" }],
    ["circle", { cx: 9, cy: 7, r: 4 }],
    ["path", { d: "M16 11l2 2 4-4" }],
  ],
  send: [["path", { d: "M22 2 11 13M22 2l-7 20-4-9-9-4z" }]],
  trash: [["path", { d: "M3 6h18M19 6v14a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2V6M8 6V4a2 2 0 0 1 2-2h4a2 2 0 0 1 2 2v2" }]],
  warning: [
    ["path", { d: "M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" }],
    ["path", { d: "M12 9v4M12 17h.01" }],
  ],
  chevronRight: [["path", { d: "M9 18l6-6-6-6" }]],
  download: [["path", { d: "M12 3v12M7 10l5 5 5-5M5 21h14" }]],
  refresh: [["path", { d: "M21 12a9 9 0 0 1-15.5 6.2L3 16M3 21v-5h5M3 12a9 9 0 0 1 15.5-6.2L21 8M21 3v5h-5" }]],
  spinner: [["path", { d: "M21 12a9 9 0 1 1-6.2-8.6" }]],
};

function icon(name, extraClass) {
  const shapes = ICONS[name].map(([tag, attrs]) => h(tag, attrs));
  const cls = "icon" + (name === "spinner" ? " spin" : "") + (extraClass ? " " + extraClass : "");
  return h(
    "svg",
    {
      class: cls,
      viewBox: "0 0 24 24",
      fill: "none",
      stroke: "currentColor",
      "stroke-width": 2,
      "stroke-linecap": "round",
      "stroke-linejoin": "round",
      "aria-hidden": "true",
      focusable: "false",
    },
    ...shapes,
  );
}

const busyMark = (extraClass) => icon("spinner", extraClass);

// ---------------------------------------------------------------------------------------------
// Page state

const state = {
  view: "main",
  sessionState: {
    phase: "idle",
    relay_url: "",
    session_code: null,
    session_id: null,
    viewer_url: null,
    pending_request: null,
    ttl_secs: null,
    last_error: null,
    read_only: true,
    auto_accept: false,
    audio_enabled: true,
    elevated: false,
    elevation_requested: false,
    active_viewers: 0,
    error_count: 0,
    unread_chat_count: 0,
  },
  config: {
    relay_url: null,
    auto_accept: false,
    default_allow_control: false,
    audio_enabled: true,
    auto_update: true,
    autostart: false,
  },
  permissionRecord: null,
  serviceStatus: "not_supported",
  updateState: {
    phase: "idle",
    current_version: null,
    latest_version: null,
    notes: null,
    progress_percent: 0,
    error: null,
  },
  logEntries: [],
  chatMessages: [],
  chatInput: "",
  relayInput: "",
  localError: null,
  sendingChat: false,
  switchingControl: false,
  savingSetting: false,
  sessionBusy: false,
  answeringRequest: false,
  relaunchingAdmin: false,
  serviceBusy: false,
  checkingUpdate: false,
  relaunching: false,
  codeCopied: false,
  logsCopied: false,
  permissionHint: null,
  screenRecordingRequested: false,
  firstPermissionSeen: false,
};

let renderQueued = false;

function set(changes) {
  Object.assign(state, changes);
  if (!renderQueued) {
    renderQueued = true;
    queueMicrotask(() => {
      renderQueued = false;
      render();
    });
  }
}

const COPY_LABEL_MS = 1800;
const UP_TO_DATE_NOTICE_MS = 2800;
const UPDATE_DONE_NOTICE_MS = 7000;

function after(ms, fn) {
  setTimeout(fn, ms);
}

// ---------------------------------------------------------------------------------------------
// Derived values

const ACTIVE_PHASES = new Set(["starting_telk", "connecting", "connected", "reconnecting"]);
const BUSY_PHASES = new Set(["starting_telk", "connecting", "reconnecting"]);

const session = () => state.sessionState;
const sessionActive = () => ACTIVE_PHASES.has(session().phase);
const connected = () => session().phase === "connected";
const viewerCount = () => (typeof session().active_viewers === "number" ? session().active_viewers : 0);
const supporterActive = () => connected() && viewerCount() > 0;
const controlAllowed = () => session().read_only === false;
const isText = (value) => typeof value === "string" && value.length > 0;

function shownError() {
  if (state.localError !== null && state.localError !== undefined) return state.localError;
  return session().last_error ?? null;
}

function macNeedsSetup() {
  const record = state.permissionRecord;
  return record !== null && record.platform === "macos" && record.needs_setup === true;
}

const isWindows = () => state.permissionRecord !== null && state.permissionRecord.platform === "windows";
const serviceRunning = () => state.serviceStatus === "running" || state.serviceStatus === "starting";
const serviceInstalled = () => state.serviceStatus !== "not_supported" && state.serviceStatus !== "not_installed";

// A null or missing value in a text template is written as nothing.
const part = (value) => (value === null || value === undefined ? "" : String(value));

function phaseInfo() {
  const n = session().active_viewers;
  switch (session().phase) {
    case "starting_telk":
      return { label: "Startet", subtitle: "Bildschirmfreigabe wird vorbereitet…", style: "neutral" };
    case "connecting":
      return { label: "Verbinde", subtitle: "Verbindung zum Support-Relay…", style: "neutral" };
    case "connected":
      if (supporterActive()) {
        const subtitle = n === 1 ? "Supporter ist verbunden" : `${part(n)} Supporter verbunden`;
        return { label: "Aktiv", subtitle, style: "success" };
      }
      return { label: "Bereit", subtitle: "Online – wartet auf Verbindung", style: "success" };
    case "reconnecting":
      return { label: "Reconnect", subtitle: "Verbindung wird wiederhergestellt…", style: "warning" };
    case "error":
      return { label: "Fehler", subtitle: "Siehe Fehlerprotokoll", style: "destructive" };
    default:
      return { label: "Getrennt", subtitle: "Keine aktive Support-Verbindung", style: "outline" };
  }
}

function bannerMode() {
  const update = state.updateState;
  if (update.phase === "downloading" || update.phase === "installing") return "update_busy";
  if (isText(shownError())) return "error";
  if (update.phase === "error" && isText(update.error)) return "update_error";
  if (macNeedsSetup()) return "permissions";
  if (update.phase === "available") return "update_available";
  if (update.phase === "updated") return "update_done";
  if (supporterActive()) return "active_supporter";
  return "normal";
}

function readinessLine() {
  if (connected()) {
    const text = session().auto_accept === true ? "Bereit – Auto-Annahme aktiv." : "Bereit – warte auf Support-Anfrage.";
    return { dot: "green", text };
  }
  if (sessionActive()) return { dot: "amber", text: "Verbindung zum Support-Server wird aufgebaut…" };
  return { dot: "muted", text: "Dienst getrennt – kein Zugriff möglich." };
}

function headerInfo() {
  switch (state.view) {
    case "chat": {
      const n = state.chatMessages.length;
      return { title: "Support-Chat", subtitle: n === 1 ? "1 Nachricht" : `${n} Nachrichten` };
    }
    case "settings":
      return { title: "Einstellungen", subtitle: "Gerätekonfiguration & Updates" };
    case "logs": {
      const n = state.logEntries.length;
      return { title: "Protokoll", subtitle: n === 1 ? "1 Eintrag" : `${n} Einträge` };
    }
    case "permissions":
      return { title: "Berechtigungen", subtitle: "Systemeinstellungen → Datenschutz" };
    default:
      return { title: "Quirn Support", subtitle: phaseInfo().subtitle };
  }
}

const timeFormat = new Intl.DateTimeFormat("de-DE", {
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

function formatTime(ms) {
  try {
    return timeFormat.format(new Date(ms));
  } catch {
    return "--:--:--";
  }
}

// An error that is the native side's own text, else the action's fixed message.
const errorText = (error, fixed) => (isText(error) ? error : fixed);

const asList = (value) => (Array.isArray(value) ? value : []);

// ---------------------------------------------------------------------------------------------
// State updates shared by many actions

function applyState(snapshot) {
  const changes = { sessionState: snapshot };
  if (state.view !== "settings" && isText(snapshot.relay_url)) changes.relayInput = snapshot.relay_url;
  set(changes);
}

function relayFromConfig() {
  const configured = state.config.relay_url;
  return configured !== null && configured !== undefined ? configured : part(session().relay_url);
}

function onSessionState(snapshot) {
  applyState(snapshot);
  if (state.view === "logs") {
    invoke("get_logs").then(
      (entries) => set({ logEntries: asList(entries) }),
      () => {},
    );
  }
  if (state.view === "chat" && snapshot.unread_chat_count > 0) {
    (async () => {
      const messages = await invoke("get_chat");
      set({ chatMessages: asList(messages) });
      applyState(await invoke("mark_chat_read"));
    })().catch(() => {});
  }
}

function onPermissions(record) {
  set({ permissionRecord: record });
  if (!state.firstPermissionSeen) {
    set({ firstPermissionSeen: true });
    if (record.platform === "macos" && record.screen_recording === false) {
      set({ view: "permissions" });
      return;
    }
  }
  if (record.needs_setup === false && state.view === "permissions") set({ view: "main" });
}

async function checkPermissions(showHint) {
  try {
    const record = await invoke("get_permissions");
    onPermissions(record);
    if (showHint) {
      set({ permissionHint: record.needs_setup === true ? "Noch fehlend" : "Freigegeben" });
      after(COPY_LABEL_MS, () => set({ permissionHint: null }));
    }
  } catch (error) {
    console.warn("permission check failed:", error);
  }
}

// Dismisses the update notice once its time is up, unless the updater moved on meanwhile.
function dismissNoticeLater(ms, phase) {
  after(ms, () => {
    if (state.updateState.phase !== phase) return;
    invoke("dismiss_update_notice").then(
      (update) => set({ updateState: update }),
      () => {},
    );
  });
}

// ---------------------------------------------------------------------------------------------
// View switching

function setView(view) {
  set({ view });
}

async function openChat() {
  set({ view: "chat" });
  try {
    set({ chatMessages: asList(await invoke("get_chat")) });
    applyState(await invoke("mark_chat_read"));
  } catch {
    set({ localError: "Chat-Verlauf konnte nicht geladen werden." });
  }
}

async function openLogs() {
  set({ view: "logs" });
  try {
    set({ logEntries: asList(await invoke("get_logs")) });
  } catch {
    set({ logEntries: [] });
  }
}

async function openSettings() {
  set({ view: "settings", relayInput: relayFromConfig() });
  try {
    const [config, serviceStatus] = await Promise.all([invoke("get_config"), invoke("get_service_status")]);
    set({ config, serviceStatus });
    set({ relayInput: relayFromConfig() });
  } catch {
    // The view keeps what it had.
  }
}

const toggleChat = () => (state.view === "chat" ? setView("main") : openChat());
const toggleLogs = () => (state.view === "logs" ? setView("main") : openLogs());
const toggleSettings = () => (state.view === "settings" ? setView("main") : openSettings());

// ---------------------------------------------------------------------------------------------
// Main view actions

async function copyText(text) {
  await navigator.clipboard.writeText(text);
}

async function copySupportCode() {
  const code = session().session_code;
  if (!isText(code)) return;
  try {
    await copyText(code);
    set({ codeCopied: true });
    after(COPY_LABEL_MS, () => set({ codeCopied: false }));
  } catch {
    set({ localError: "Support-ID konnte nicht kopiert werden." });
  }
}

async function setControl(on) {
  if (state.switchingControl) return;
  set({ switchingControl: true, localError: null });
  try {
    applyState(await invoke("set_read_only", { readOnly: !on }));
  } catch {
    set({ localError: "Steuerungsmodus konnte nicht umgestellt werden." });
  } finally {
    set({ switchingControl: false });
  }
}

async function restartAsAdmin() {
  if (state.relaunchingAdmin) return;
  set({ relaunchingAdmin: true, localError: null });
  try {
    await invoke("relaunch_as_admin");
  } catch {
    set({ localError: "Neustart als Administrator wurde abgebrochen.", relaunchingAdmin: false });
  }
}

function chooseRelay() {
  const candidates = [state.relayInput.trim(), part(state.config.relay_url), part(session().relay_url)];
  return candidates.find((candidate) => candidate !== "") ?? "";
}

async function toggleSession() {
  if (state.sessionBusy) return;
  if (serviceRunning()) {
    invoke("close_window_only").catch(() => {});
    return;
  }
  set({ sessionBusy: true, localError: null });
  try {
    if (sessionActive()) {
      applyState(await invoke("stop_session"));
    } else {
      const args = { relayUrl: chooseRelay(), readOnly: session().read_only };
      applyState(await invoke("start_session", args));
    }
  } catch {
    set({ localError: "Support-Dienst konnte nicht umgeschaltet werden." });
  } finally {
    set({ sessionBusy: false });
  }
}

function disconnectSupporters() {
  invoke("disconnect_viewers").then(applyState, () => {});
}

function installUpdate() {
  invoke("install_update_now").catch(() => {});
}

function closeUpdateNotice() {
  invoke("dismiss_update_notice").then(
    (update) => set({ updateState: update }),
    () => {},
  );
}

async function answerRequest(accepted) {
  const request = session().pending_request;
  if (!request || state.answeringRequest) return;
  set({ answeringRequest: true });
  try {
    applyState(await invoke("respond_session_request", { requestId: request.request_id, accepted }));
  } catch {
    set({ localError: "Antwort auf Support-Anfrage fehlgeschlagen." });
  } finally {
    set({ answeringRequest: false });
  }
}

// ---------------------------------------------------------------------------------------------
// Chat and log actions

async function submitChat(event) {
  event.preventDefault();
  const text = state.chatInput.trim();
  if (text === "" || state.sendingChat) return;
  set({ sendingChat: true, localError: null });
  try {
    const messages = await invoke("send_chat", { text });
    set({ chatMessages: asList(messages), chatInput: "" });
  } catch (error) {
    set({ localError: errorText(error, "Nachricht konnte nicht gesendet werden.") });
  } finally {
    set({ sendingChat: false });
  }
}

function logText(entries) {
  return entries
    .map((entry) => {
      const head = `[${formatTime(entry.ts_ms)}] [${part(entry.level).toUpperCase()}] ${part(entry.summary)}`;
      return isText(entry.detail) ? `${head}\n${entry.detail}` : head;
    })
    .join("\n\n");
}

async function copyLog() {
  const text = logText(state.logEntries);
  if (text === "") return;
  try {
    await copyText(text);
    set({ logsCopied: true });
    after(COPY_LABEL_MS, () => set({ logsCopied: false }));
  } catch {
    // Nothing to show.
  }
}

async function clearLog() {
  try {
    const snapshot = await invoke("clear_logs");
    applyState(snapshot);
    set({ logEntries: [], localError: null });
  } catch {
    // Nothing to show.
  }
}

// ---------------------------------------------------------------------------------------------
// Settings actions

// Moves the switch at once and moves it back when the native side refuses the new settings.
async function saveSetting(key, value) {
  if (state.savingSetting) return;
  const kept = state.config;
  const next = { ...kept, [key]: value };
  set({ savingSetting: true, localError: null, config: next });
  try {
    set({ config: await invoke("save_config", { next }) });
  } catch {
    set({ config: kept, localError: "Einstellung konnte nicht gespeichert werden." });
  } finally {
    set({ savingSetting: false });
  }
}

async function manualUpdateCheck() {
  if (state.checkingUpdate) return;
  set({ checkingUpdate: true });
  try {
    const update = await invoke("check_update_now");
    set({ updateState: update });
    if (update.phase === "available") setView("main");
    else if (update.phase === "up_to_date") dismissNoticeLater(UP_TO_DATE_NOTICE_MS, "up_to_date");
  } catch {
    // The native side reports a failed check in the update state and the session log.
  } finally {
    set({ checkingUpdate: false });
  }
}

async function runServiceAction(action) {
  if (state.serviceBusy) return;
  set({ serviceBusy: true, localError: null });
  try {
    set({ serviceStatus: await invoke("service_action", { action }) });
    const [snapshot, config] = await Promise.all([invoke("get_state"), invoke("get_config")]);
    applyState(snapshot);
    set({ config });
  } catch (error) {
    set({ localError: errorText(error, "Windows-Dienst konnte nicht umgestellt werden.") });
  } finally {
    set({ serviceBusy: false });
  }
}

// Saves the address and connects to it: a new session in process, or the service's state while the
// service runs the session. A saved address stays saved when the connection fails.
async function submitRelay(event) {
  event.preventDefault();
  const address = state.relayInput.trim();
  if (address === "" || state.sessionBusy) return;
  set({ sessionBusy: true, localError: null });
  try {
    set({ config: await invoke("save_config", { next: { ...state.config, relay_url: address } }) });
    const snapshot = serviceRunning()
      ? await invoke("get_state")
      : await invoke("start_session", { relayUrl: address, readOnly: session().read_only });
    applyState(snapshot);
    set({ view: "main" });
  } catch {
    set({ localError: "Verbindung zum neuen Relay fehlgeschlagen." });
  } finally {
    set({ sessionBusy: false });
  }
}

// ---------------------------------------------------------------------------------------------
// Permission actions

// Each step waits for the one before; a failure ends the chain without a message.
async function requestScreenRecording() {
  set({ screenRecordingRequested: true });
  try {
    await invoke("cmd_request_screen_recording");
    await invoke("cmd_open_privacy_settings", { kind: "screen_recording" });
  } catch {
    return;
  }
  await checkPermissions(false);
}

async function requestAccessibility() {
  try {
    await invoke("cmd_request_accessibility");
    await invoke("cmd_open_privacy_settings", { kind: "accessibility" });
  } catch {
    return;
  }
  await checkPermissions(false);
}

// On success the application ends and starts anew; the busy mark stays until then.
async function restartAndConnect() {
  if (state.relaunching) return;
  set({ relaunching: true, localError: null });
  try {
    await invoke("relaunch_app");
  } catch (error) {
    set({ localError: errorText(error, "App konnte nicht neu gestartet werden."), relaunching: false });
  }
}

// ---------------------------------------------------------------------------------------------
// Building blocks

function button(props, ...children) {
  const { variant = "primary", size = "", extraClass = "", ...rest } = props;
  const cls = ["btn", `btn-${variant}`, size ? `btn-${size}` : "", extraClass].filter(Boolean).join(" ");
  return h("button", { type: "button", class: cls, ...rest }, ...children);
}

function badge(style, content, extraClass) {
  return h("span", { class: `badge badge-${style}` + (extraClass ? " " + extraClass : "") }, ...content);
}

function switchControl({ on, disabled, label, onToggle, id }) {
  return h(
    "button",
    {
      type: "button",
      role: "switch",
      id,
      class: "switch",
      "aria-checked": on ? "true" : "false",
      "aria-label": label,
      disabled,
      onClick: () => onToggle(!on),
    },
    h("span", { class: "switch-thumb" }),
  );
}

function emptyCard(iconName, title, hint, extraClass) {
  return h(
    "div",
    { class: "card empty-card" + (extraClass ? " " + extraClass : "") },
    icon(iconName, "empty-icon"),
    h("div", { class: "empty-title" }, title),
    h("div", { class: "empty-hint" }, hint),
  );
}

// ---------------------------------------------------------------------------------------------
// Header

function phaseBadge() {
  const info = phaseInfo();
  const marker = BUSY_PHASES.has(session().phase)
    ? busyMark("badge-mark")
    : supporterActive()
      ? h("span", { class: "badge-dot" })
      : null;
  return h("span", { class: `badge badge-${info.style} phase-badge`, id: "phase-badge" }, marker, h("span", {}, info.label));
}

function navButton({ view, iconName, label, tooltip, marker, onClick, id }) {
  const pressed = state.view === view;
  return h(
    "button",
    {
      type: "button",
      id,
      class: "btn btn-ghost btn-icon nav-button" + (pressed ? " pressed" : ""),
      "aria-label": label,
      title: tooltip,
      "aria-pressed": pressed ? "true" : "false",
      onClick,
    },
    icon(iconName),
    marker ? h("span", { class: `nav-dot nav-dot-${marker}` }) : null,
  );
}

function header() {
  const info = headerInfo();
  const left =
    state.view === "main"
      ? h("div", { class: "brand-tile" }, icon("monitor"))
      : button(
          {
            variant: "ghost",
            size: "icon",
            id: "back-button",
            "aria-label": "Zurück zur Übersicht",
            title: "Zurück",
            onClick: () => setView("main"),
          },
          icon("arrowLeft"),
        );
  return h(
    "header",
    { class: "header" },
    h(
      "div",
      { class: "header-left" },
      left,
      h(
        "div",
        { class: "header-titles" },
        h("div", { class: "header-title", id: "header-title" }, info.title),
        h("div", { class: "header-subtitle", id: "header-subtitle" }, info.subtitle),
      ),
    ),
    h(
      "div",
      { class: "header-right" },
      phaseBadge(),
      navButton({
        view: "chat",
        id: "nav-chat",
        iconName: "chat",
        label: "Support-Chat",
        tooltip: "Support-Chat",
        marker: session().unread_chat_count > 0 ? "primary" : null,
        onClick: toggleChat,
      }),
      navButton({
        view: "logs",
        id: "nav-logs",
        iconName: "document",
        label: "Fehlerprotokoll",
        tooltip: "Fehler- & Ereignisprotokoll",
        marker: session().error_count > 0 ? "destructive" : null,
        onClick: toggleLogs,
      }),
      navButton({
        view: "settings",
        id: "nav-settings",
        iconName: "sliders",
        label: "Einstellungen",
        tooltip: "Einstellungen",
        marker: null,
        onClick: toggleSettings,
      }),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// Main view

function protocolLink() {
  return h("span", { class: "banner-end" }, "Protokoll", icon("chevronRight"));
}

function closeNoticeButton() {
  return button(
    {
      variant: "ghost",
      size: "icon-sm",
      extraClass: "banner-close",
      "aria-label": "Hinweis schließen",
      title: "Hinweis schließen",
      onClick: closeUpdateNotice,
    },
    icon("cross"),
  );
}

function banner() {
  const mode = bannerMode();
  const update = state.updateState;
  const base = { id: "banner", "data-mode": mode };
  switch (mode) {
    case "update_busy": {
      const installing = update.phase === "installing";
      const version = part(update.latest_version);
      const text = installing ? `Update v${version} wird installiert…` : `Update v${version} wird geladen…`;
      const percent = Number(update.progress_percent) || 0;
      const width = Math.max(0, Math.min(100, percent));
      return h(
        "div",
        { ...base, class: "banner banner-primary" },
        busyMark("banner-icon text-primary"),
        h("span", { class: "banner-text" }, text),
        h("span", { class: "banner-percent" }, `${part(update.progress_percent)} %`),
        h("span", { class: "banner-progress", style: { width: `${width}%` } }),
      );
    }
    case "error":
      return h(
        "button",
        { ...base, type: "button", class: "banner banner-error banner-button", onClick: openLogs },
        icon("warning", "banner-icon"),
        h("span", { class: "banner-text" }, shownError()),
        protocolLink(),
      );
    case "update_error":
      return h(
        "div",
        { ...base, class: "banner banner-attention banner-split" },
        h(
          "button",
          { type: "button", class: "banner-main banner-button", onClick: openLogs },
          icon("warning", "banner-icon"),
          h("span", { class: "banner-text" }, "Update fehlgeschlagen"),
          protocolLink(),
        ),
        closeNoticeButton(),
      );
    case "permissions":
      return h(
        "button",
        { ...base, type: "button", class: "banner banner-attention banner-button", onClick: () => setView("permissions") },
        icon("shieldAlert", "banner-icon"),
        h("span", { class: "banner-text" }, "macOS-Berechtigungen erforderlich"),
        h("span", { class: "banner-end" }, "Einrichten", icon("chevronRight")),
      );
    case "update_available":
      return h(
        "div",
        { ...base, class: "banner banner-primary" },
        icon("download", "banner-icon text-primary"),
        h("span", { class: "banner-text" }, `Update v${part(update.latest_version)} verfügbar`),
        button({ variant: "primary", size: "xs", onClick: installUpdate }, "Aktualisieren"),
      );
    case "update_done": {
      const version = update.latest_version ?? update.current_version;
      return h(
        "div",
        { ...base, class: "banner banner-success" },
        icon("check", "banner-icon"),
        h("span", { class: "banner-text" }, `Aktualisiert auf v${part(version)}`),
        closeNoticeButton(),
      );
    }
    case "active_supporter": {
      const n = session().active_viewers;
      const text = n === 1 ? "Ein Supporter sieht Ihren Bildschirm." : `${part(n)} Supporter sind verbunden.`;
      return h(
        "div",
        { ...base, class: "banner banner-success" },
        h("span", { class: "dot dot-green" }),
        h("span", { class: "banner-text" }, text),
        button({ variant: "ghost", size: "xs", onClick: disconnectSupporters }, "Trennen"),
      );
    }
    default: {
      const line = readinessLine();
      return h(
        "div",
        { ...base, class: "banner banner-normal" },
        h("span", { class: `dot dot-${line.dot}` }),
        h("span", { class: "banner-text" }, line.text),
      );
    }
  }
}

function codeCard() {
  const code = session().session_code;
  const hasCode = isText(code);
  return h(
    "section",
    { class: "card code-card" },
    h("div", { class: "label-caps" }, "Ihre Support-ID"),
    h("div", { class: "support-code selectable", id: "support-code" }, hasCode ? code : "---- ----"),
    h("div", { class: "code-hint" }, "Dauerhafte ID dieses Geräts – einfach am Telefon oder im Chat durchgeben."),
    button(
      { variant: "outline", size: "sm", id: "copy-code", extraClass: "w-136", disabled: !hasCode, onClick: copySupportCode },
      state.codeCopied ? icon("check", "text-success") : icon("copy"),
      h("span", {}, state.codeCopied ? "Kopiert" : "Code kopieren"),
    ),
  );
}

function controlCard() {
  const allowed = controlAllowed();
  const hint = state.switchingControl
    ? "Modus wird umgestellt…"
    : allowed
      ? "Support darf klicken und tippen."
      : "Nur Ansicht – keine Eingaben erlaubt.";
  return h(
    "section",
    { class: "card row-card" },
    h("div", { class: "row-icon" }, icon(allowed ? "pointer" : "eye")),
    h(
      "div",
      { class: "row-text" },
      h("div", { class: "row-title" }, "Maus & Tastatur erlauben"),
      h("div", { class: "row-hint", id: "control-hint" }, hint),
    ),
    switchControl({
      id: "control-switch",
      on: allowed,
      disabled: state.switchingControl,
      label: "Maus und Tastatur erlauben",
      onToggle: setControl,
    }),
  );
}

function adminCard() {
  const s = session();
  const attention = !serviceRunning() && s.elevation_requested === true && s.elevated !== true;
  let row;
  if (serviceRunning()) {
    row = { iconName: "shieldCheck", tone: "success", title: "SYSTEM-Dienst aktiv", hint: "UAC-Dialoge & Anmeldebildschirm bedienbar.", badge: "SYSTEM" };
  } else if (s.elevated === true) {
    row = { iconName: "shieldCheck", tone: "success", title: "Administrator-Rechte aktiv", hint: "Task-Manager & Systemeinstellungen bedienbar.", badge: "Admin" };
  } else if (s.elevation_requested === true) {
    row = { iconName: "shieldAlert", tone: "warning", title: "Admin-Rechte angefordert", hint: "Supporter benötigt Admin-Rechte (UAC bestätigen).", variant: "primary" };
  } else {
    row = { iconName: "shield", tone: "", title: "Administrator-Rechte", hint: "Optional für Task-Manager & Admin-Fenster.", variant: "outline" };
  }
  const right = row.badge
    ? badge("success", [row.badge], "w-92")
    : button(
        { variant: row.variant, size: "sm", extraClass: "w-92", disabled: state.relaunchingAdmin, onClick: restartAsAdmin },
        state.relaunchingAdmin ? busyMark() : icon("shield"),
        h("span", {}, "Als Admin"),
      );
  return h(
    "section",
    { class: "card row-card" + (attention ? " card-attention" : ""), id: "admin-card" },
    h("div", { class: "row-icon" + (row.tone ? ` text-${row.tone}` : "") }, icon(row.iconName)),
    h("div", { class: "row-text" }, h("div", { class: "row-title" }, row.title), h("div", { class: "row-hint" }, row.hint)),
    right,
  );
}

function footer() {
  let form;
  if (serviceRunning()) form = { variant: "outline", iconName: "cross", label: "Fenster schließen" };
  else if (sessionActive()) form = { variant: "destructive", iconName: "power", label: "Dienst beenden" };
  else form = { variant: "primary", iconName: "power", label: "Dienst starten" };
  return h(
    "div",
    { class: "main-footer" },
    button(
      { variant: form.variant, size: "lg", id: "session-button", extraClass: "w-full", disabled: state.sessionBusy, onClick: toggleSession },
      state.sessionBusy ? busyMark() : icon(form.iconName),
      h("span", {}, form.label),
    ),
  );
}

function mainView() {
  return h(
    "main",
    { key: "main", class: "view view-main", id: "view-main" },
    banner(),
    codeCard(),
    controlCard(),
    isWindows() ? adminCard() : null,
    footer(),
  );
}

function requestDialog() {
  const request = session().pending_request;
  if (!request) return null;
  return h(
    "div",
    { class: "overlay", role: "dialog", "aria-modal": "true", "aria-label": "Eingehende Support-Anfrage", id: "request-dialog" },
    h(
      "div",
      { class: "card dialog-card" },
      h("div", { class: "dialog-tile" }, icon("userCheck")),
      h("div", { class: "dialog-title" }, "Eingehende Support-Anfrage"),
      h(
        "p",
        { class: "dialog-text" },
        h("strong", { id: "request-supporter" }, part(request.supporter_name)),
        " möchte sich mit diesem Gerät verbinden.",
      ),
      h(
        "div",
        { class: "dialog-actions" },
        button({ variant: "primary", id: "request-accept", disabled: state.answeringRequest, onClick: () => answerRequest(true) }, "Annehmen"),
        button({ variant: "outline", id: "request-decline", disabled: state.answeringRequest, onClick: () => answerRequest(false) }, "Ablehnen"),
      ),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// Chat view

function chatBubble(message) {
  const own = message.sender_role === "customer";
  return h(
    "div",
    { key: part(message.id), class: "bubble " + (own ? "bubble-own" : "bubble-other"), "data-role": part(message.sender_role) },
    h(
      "div",
      { class: "bubble-meta" },
      h("span", { class: "bubble-sender" }, part(message.sender_name)),
      h("span", { class: "bubble-time mono" }, formatTime(message.ts_ms)),
    ),
    h("div", { class: "bubble-text selectable" }, part(message.text)),
  );
}

function chatView() {
  const messages = state.chatMessages;
  const isConnected = connected();
  const canType = isConnected && !state.sendingChat;
  return h(
    "section",
    { key: "chat", class: "view view-chat", id: "view-chat" },
    h(
      "div",
      { class: "chat-list", id: "chat-list" },
      messages.length === 0
        ? emptyCard("chat", "Keine Nachrichten", "Schreiben Sie hier direkt mit Ihrem Quirn Supporter.", "chat-empty")
        : null,
      messages.length > 0 ? h("div", { class: "chat-items", id: "chat-items" }, messages.map(chatBubble)) : null,
    ),
    h(
      "form",
      { class: "chat-bar", id: "chat-form", onSubmit: submitChat },
      h("input", {
        type: "text",
        id: "chat-input",
        class: "field",
        maxlength: 1000,
        autocomplete: "off",
        placeholder: isConnected ? "Nachricht schreiben…" : "Nur bei aktiver Verbindung",
        disabled: !canType,
        value: state.chatInput,
        onInput: (event) => set({ chatInput: event.target.value }),
      }),
      button(
        {
          type: "submit",
          variant: "primary",
          size: "icon-md",
          id: "chat-send",
          "aria-label": "Nachricht senden",
          disabled: !canType || state.chatInput.trim() === "",
        },
        state.sendingChat ? busyMark() : icon("send"),
      ),
    ),
  );
}

// ---------------------------------------------------------------------------------------------
// Logs view

function levelBadge(level) {
  if (level === "error") return badge("destructive", ["Fehler"], "level-badge");
  if (level === "warn") return badge("warning", ["Warnung"], "level-badge");
  return badge("neutral", ["Info"], "level-badge");
}

function logCard(entry) {
  return h(
    "div",
    { key: part(entry.id), class: "card log-card" },
    h("div", { class: "log-top" }, levelBadge(entry.level), h("span", { class: "log-time mono" }, formatTime(entry.ts_ms))),
    h("div", { class: "log-summary" }, part(entry.summary)),
    isText(entry.detail) ? h("pre", { class: "log-detail selectable" }, entry.detail) : null,
  );
}

function logsView() {
  const entries = state.logEntries;
  const empty = entries.length === 0;
  return h(
    "section",
    { key: "logs", class: "view view-logs", id: "view-logs" },
    h(
      "div",
      { class: "logs-top" },
      h("div", { class: "label-caps" }, "Ereignisverlauf"),
      h(
        "div",
        { class: "logs-actions" },
        button(
          { variant: "outline", size: "sm", id: "copy-log", extraClass: "w-96", disabled: empty, onClick: copyLog },
          state.logsCopied ? icon("check", "text-success") : icon("copy"),
          h("span", {}, state.logsCopied ? "Kopiert" : "Kopieren"),
        ),
        button(
          {
            variant: "outline",
            size: "icon",
            id: "clear-log",
            "aria-label": "Protokoll leeren",
            title: "Protokoll leeren",
            disabled: empty,
            onClick: clearLog,
          },
          icon("trash"),
        ),
      ),
    ),
    empty
      ? emptyCard("document", "Keine Einträge vorhanden", "Verbindungs- und Fehlermeldungen erscheinen hier übersichtlich protokolliert.")
      : null,
    empty ? null : h("div", { class: "log-list", id: "log-list" }, entries.map(logCard)),
  );
}

// ---------------------------------------------------------------------------------------------
// Settings view

function settingsSection(key, label, ...content) {
  return h(
    "section",
    { key, class: "settings-section", id: `settings-${key}` },
    h("div", { class: "label-caps" }, label),
    h("div", { class: "card settings-card" }, ...content),
  );
}

function settingsRow(props, title, hint, control) {
  const { extraClass = "", ...rest } = props;
  return h(
    "div",
    { class: "settings-row" + (extraClass ? " " + extraClass : ""), ...rest },
    h("div", { class: "row-text" }, h("div", { class: "row-title" }, title), h("div", { class: "row-hint" }, hint)),
    control,
  );
}

// A switch row for one key of the configuration; the title is also the switch's accessible label.
function settingSwitchRow({ key, id, title, hint, on, disabled }) {
  return settingsRow(
    { extraClass: "settings-row-switch", id: `${id}-row` },
    title,
    hint,
    switchControl({
      id,
      on: on ?? state.config[key] === true,
      disabled: state.savingSetting || disabled === true,
      label: title,
      onToggle: (value) => saveSetting(key, value),
    }),
  );
}

function accessSection() {
  const installed = serviceInstalled();
  return settingsSection(
    "access",
    "Zugriff & Verhalten",
    settingSwitchRow({
      key: "auto_accept",
      id: "auto-accept-switch",
      title: "Verbindungen automatisch annehmen",
      hint: "Ohne Rückfrage verbinden (z. B. unbeaufsichtigter PC).",
    }),
    settingSwitchRow({
      key: "default_allow_control",
      id: "allow-control-switch",
      title: "Steuerung beim Start erlauben",
      hint: "Maus & Tastatur direkt beim Öffnen freigeben.",
    }),
    settingSwitchRow({
      key: "audio_enabled",
      id: "audio-switch",
      title: "Systemton übertragen",
      hint: "Audio bei Bedarf an den Supporter streamen.",
    }),
    // The Windows service starts the program by itself: the login item is then not the user's to switch.
    settingSwitchRow({
      key: "autostart",
      id: "autostart-switch",
      title: "Mit System starten",
      hint: installed ? "Wird automatisch vom Windows-Dienst gestartet." : "Automatisch bei der Anmeldung im Hintergrund öffnen.",
      on: installed ? true : undefined,
      disabled: installed,
    }),
  );
}

const SERVICE_ROWS = {
  running: { hint: "UAC-Dialoge & Anmeldebildschirm bedienbar.", badge: "Aktiv", style: "success" },
  starting: { hint: "Dienst wird gestartet…", badge: "Startet", style: "outline" },
  stopping: { hint: "Dienst wird gestoppt…", badge: "Stoppt", style: "outline" },
  stopped: { hint: "Installiert, aber aktuell gestoppt.", badge: "Gestoppt", style: "warning" },
};
const SERVICE_ROW_OTHER = { hint: "Für UAC-Dialoge, Sperrbildschirm & Boot-Start.", badge: "Inaktiv", style: "outline" };

function serviceButtons() {
  const busy = state.serviceBusy;
  if (!serviceInstalled()) {
    return button(
      { variant: "primary", size: "sm", id: "service-install", extraClass: "w-full", disabled: busy, onClick: () => runServiceAction("install") },
      busy ? busyMark() : icon("shield"),
      h("span", {}, busy ? "Installiere Dienst…" : "Als Windows-Dienst installieren"),
    );
  }
  const first = serviceRunning()
    ? button(
        { variant: "outline", size: "sm", id: "service-stop", disabled: busy, onClick: () => runServiceAction("stop") },
        busy ? busyMark() : null,
        h("span", {}, "Stoppen"),
      )
    : button(
        { variant: "primary", size: "sm", id: "service-start", disabled: busy, onClick: () => runServiceAction("start") },
        busy ? busyMark() : null,
        h("span", {}, "Starten"),
      );
  return h(
    "div",
    { class: "service-buttons" },
    first,
    button(
      { variant: "outline", size: "sm", id: "service-uninstall", extraClass: "text-destructive", disabled: busy, onClick: () => runServiceAction("uninstall") },
      h("span", {}, "Deinstallieren"),
    ),
  );
}

function serviceSection() {
  const row = SERVICE_ROWS[state.serviceStatus] ?? SERVICE_ROW_OTHER;
  return settingsSection(
    "service",
    "Windows-Dienst (SYSTEM)",
    settingsRow(
      { extraClass: "settings-row-service", id: "service-row" },
      "Unbeaufsichtigter Systemdienst",
      row.hint,
      badge(row.style, [row.badge], "w-82"),
    ),
    h("div", { class: "settings-row settings-row-buttons", id: "service-button-row" }, serviceButtons()),
  );
}

function updateCheckButton() {
  const update = state.updateState;
  const busy = state.checkingUpdate || update.phase === "checking";
  let mark;
  let label;
  if (busy) {
    mark = busyMark();
    label = "Prüfe…";
  } else if (update.phase === "up_to_date") {
    mark = icon("check", "text-success");
    label = "Aktuell";
  } else {
    mark = icon("refresh");
    label = "Prüfen";
  }
  return button(
    {
      variant: "outline",
      size: "sm",
      id: "update-check",
      extraClass: "w-96",
      disabled: state.checkingUpdate || update.phase === "downloading" || update.phase === "installing",
      onClick: manualUpdateCheck,
    },
    mark,
    h("span", {}, label),
  );
}

function updatesSection() {
  return settingsSection(
    "updates",
    "Updates",
    settingSwitchRow({
      key: "auto_update",
      id: "auto-update-switch",
      title: "Automatisch aktualisieren",
      hint: "Beim Start selbstständig updaten (aus = nur Hinweis).",
    }),
    settingsRow(
      { extraClass: "settings-row-version", id: "client-version" },
      "Client-Version",
      // Until the native side has named the installed version, the row names none.
      typeof state.updateState.current_version === "string"
        ? `Installiert: v${part(state.updateState.current_version)}`
        : "",
      updateCheckButton(),
    ),
  );
}

// The relay address: the web view's own form check refuses an empty field and a text that is not an
// absolute address before submitRelay runs.
function serverSection() {
  const errors = typeof session().error_count === "number" ? session().error_count : 0;
  return h(
    "section",
    { key: "server", class: "settings-section", id: "settings-server" },
    h("div", { class: "label-caps" }, "Server & Diagnose"),
    h(
      "div",
      { class: "card settings-card server-card" },
      h(
        "form",
        { class: "relay-form", id: "relay-form", onSubmit: submitRelay },
        h("label", { class: "relay-label", for: "relay-url" }, "Support-Relay-Adresse"),
        h(
          "div",
          { class: "relay-line" },
          h("input", {
            type: "url",
            id: "relay-url",
            class: "field",
            required: true,
            autocomplete: "off",
            spellcheck: "false",
            placeholder: "https://relay.example.com",
            value: state.relayInput,
            onInput: (event) => set({ relayInput: event.target.value }),
          }),
          button({ type: "submit", variant: "secondary", size: "sm", id: "relay-save", extraClass: "w-86", disabled: state.sessionBusy }, "Speichern"),
        ),
      ),
      h("div", { class: "separator" }),
      h(
        "button",
        { type: "button", class: "log-row", id: "open-log", onClick: openLogs },
        icon("document"),
        h("span", { class: "log-row-text" }, "Fehler- & Ereignisprotokoll"),
        errors > 0 ? badge("destructive", [String(errors)], "log-row-count") : null,
        icon("chevronRight"),
      ),
    ),
  );
}

// The sections from top to bottom: access and behaviour, the Windows service (on Windows only),
// updates, server and diagnostics. Each is keyed by its name.
function settingsView() {
  return h(
    "section",
    { key: "settings", class: "view view-settings", id: "view-settings" },
    accessSection(),
    isWindows() ? serviceSection() : null,
    updatesSection(),
    serverSection(),
  );
}

// ---------------------------------------------------------------------------------------------
// Permissions view

const PERMISSION_ROWS = [
  {
    key: "screen_recording",
    id: "perm-screen",
    title: "1. Bildschirmaufnahme",
    tag: "· Erforderlich",
    hint: "Schalter für Quirn Support aktivieren & mit Touch ID / Passwort bestätigen.",
    variant: "primary",
    request: () => requestScreenRecording(),
  },
  {
    key: "accessibility",
    id: "perm-accessibility",
    title: "2. Bedienungshilfen",
    tag: "· Optional",
    hint: "Für Fernsteuerung (Maus & Tastatur). Gilt sofort ohne Neustart.",
    variant: "outline",
    request: () => requestAccessibility(),
  },
];

function permissionRow(row, record) {
  const granted = record[row.key] === true;
  return h(
    "div",
    { class: "permission-row", id: row.id },
    h(
      "div",
      { class: "row-text" },
      h("div", { class: "permission-title" }, row.title, " ", h("span", { class: "permission-tag" }, row.tag)),
      h("div", { class: "permission-hint" }, row.hint),
    ),
    granted
      ? badge("success", ["Aktiv"], "w-88")
      : button({ variant: row.variant, size: "sm", extraClass: "w-88", onClick: row.request }, "Freigeben"),
  );
}

function permissionsView() {
  const record = state.permissionRecord;
  const recording = record.screen_recording === true;
  return h(
    "section",
    { key: "permissions", class: "view view-permissions", id: "view-permissions" },
    h(
      "div",
      { class: "permissions-top" },
      h("div", { class: "label-caps" }, "Einmalige macOS-Freigaben"),
      button(
        { variant: "outline", size: "sm", id: "permissions-recheck", extraClass: "w-104", onClick: () => checkPermissions(true) },
        icon("refresh"),
        h("span", {}, state.permissionHint ?? "Neu prüfen"),
      ),
    ),
    h("div", { class: "card permissions-card" }, PERMISSION_ROWS.map((row) => permissionRow(row, record))),
    recording
      ? button({ variant: "primary", id: "permissions-done", extraClass: "w-full", onClick: () => setView("main") }, "Weiter zur Übersicht")
      : h(
          "div",
          { class: "permissions-waiting" },
          h(
            "div",
            { class: "permissions-note", id: "permissions-note" },
            h("span", { class: "dot dot-amber pulse" }),
            h("span", {}, "Prüft automatisch – verbindet sofort, sobald die Freigabe aktiv ist."),
          ),
          state.screenRecordingRequested
            ? button(
                { variant: "outline", size: "sm", id: "permissions-restart", extraClass: "w-full", disabled: state.relaunching, onClick: restartAndConnect },
                state.relaunching ? busyMark() : icon("refresh"),
                h("span", {}, state.relaunching ? "Startet neu…" : "Neu starten & verbinden"),
              )
            : null,
        ),
  );
}

// ---------------------------------------------------------------------------------------------
// Root

// The view that renders: the permissions view needs a permission record, else the main view shows.
function shownView() {
  if (state.view === "permissions" && state.permissionRecord === null) return "main";
  return ["chat", "settings", "logs", "permissions"].includes(state.view) ? state.view : "main";
}

function currentView() {
  switch (shownView()) {
    case "chat":
      return chatView();
    case "settings":
      return settingsView();
    case "logs":
      return logsView();
    case "permissions":
      return permissionsView();
    default:
      return mainView();
  }
}

function page() {
  const dialog = requestDialog();
  return h(
    "div",
    { class: "page" },
    h("div", { class: "page-content", inert: dialog !== null }, header(), h("div", { class: "view-area" }, currentView())),
    dialog,
  );
}

const root = document.getElementById("app");
let tree = null;
let shownChatCount = -1;

function render() {
  const next = page();
  if (tree === null) {
    root.replaceChildren(mount(next, false));
  } else if (sameKind(tree, next)) {
    patch(tree, next, false);
  } else {
    root.replaceChildren(mount(next, false));
  }
  tree = next;
  const chatList = state.view === "chat" ? document.getElementById("chat-list") : null;
  if (chatList && state.chatMessages.length !== shownChatCount) chatList.scrollTop = chatList.scrollHeight;
  shownChatCount = chatList ? state.chatMessages.length : -1;
  reportDrawnLater();
}

// ---------------------------------------------------------------------------------------------
// Drawn report
//
// Once a render has reached the screen, the page tells the shell's diagnostics handler what the window shows:
// the view, the session phase, the number of supporters watching, the main view's banner and the request
// dialog, as one line such as "main phase=connected viewers=0 banner=update_available dialog=none". The shell
// only writes it to its log; the scripts that take pictures of the window wait for it. It is no command and
// gets no answer. The second animation frame after a render comes after the frame that painted it; a render in
// between starts the wait again, and a summary equal to the last one reported is not sent again.

const DIAGNOSTICS_HANDLER = "quirnDiagnostics";
let drawnGeneration = 0;
let drawnReported = null;

function drawnSummary() {
  const view = shownView();
  const bannerShown = view === "main" ? bannerMode() : "none";
  const dialog = session().pending_request ? "request" : "none";
  const phase = part(session().phase).replace(/[^a-z_]/g, "?");
  return `${view} phase=${phase} viewers=${viewerCount()} banner=${bannerShown} dialog=${dialog}`;
}

function reportDrawn(summary) {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const sink = handlers ? handlers[DIAGNOSTICS_HANDLER] : undefined;
  if (!sink || typeof sink.postMessage !== "function") return;
  try {
    Promise.resolve(sink.postMessage({ level: "drawn", text: summary })).catch(() => {});
  } catch {
    // A report that cannot be sent changes nothing for the user.
  }
}

function reportDrawnLater() {
  const generation = ++drawnGeneration;
  const summary = drawnSummary();
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      if (generation !== drawnGeneration || summary === drawnReported) return;
      drawnReported = summary;
      reportDrawn(summary);
    }),
  );
}

// ---------------------------------------------------------------------------------------------
// Start-up

const stopListening = [];
// Events received so far, by name. Every change of a value sends its event, so once an event of a kind has come
// after a start-up query of that kind was sent, the newest event holds the current value and the query's answer,
// which may have been read before it, is not applied over it.
const eventsSeen = { "session-state": 0, "update-state": 0 };

// `query`'s answer, with the number of `event` events received when it was sent.
function answerWithEventCount(query, event) {
  const sent = eventsSeen[event];
  return query.then((value) => ({ value, events: sent }));
}

function newerThanEvents(answer, event) {
  return answer.events === eventsSeen[event];
}

async function startUp() {
  stopListening.push(
    await listen("session-state", (snapshot) => {
      eventsSeen["session-state"] += 1;
      onSessionState(snapshot);
    }),
  );
  stopListening.push(
    await listen("update-state", (update) => {
      eventsSeen["update-state"] += 1;
      set({ updateState: update });
    }),
  );
  stopListening.push(await listen("service-status", (status) => set({ serviceStatus: status })));
  stopListening.push(await listen("permissions-changed", onPermissions));

  const [stateAnswer, config, updateAnswer, serviceStatus] = await Promise.all([
    answerWithEventCount(invoke("get_state"), "session-state"),
    invoke("get_config"),
    answerWithEventCount(invoke("get_update_state"), "update-state"),
    invoke("get_service_status"),
  ]);
  set({ config, serviceStatus });
  if (newerThanEvents(stateAnswer, "session-state")) applyState(stateAnswer.value);
  set({ relayInput: config.relay_url !== null && config.relay_url !== undefined ? config.relay_url : part(session().relay_url) });
  if (newerThanEvents(updateAnswer, "update-state")) set({ updateState: updateAnswer.value });
  const update = state.updateState;

  if (update.phase === "updated") dismissNoticeLater(UPDATE_DONE_NOTICE_MS, "updated");
  await checkPermissions(false);
}

window.addEventListener("pagehide", () => {
  for (const stop of stopListening.splice(0)) stop();
});

render();
startUp().catch((error) => console.warn("start-up stopped:", error));
