// Records as the native side sends them.

export const RELAY = "https://relay.quirn.test";

export function snapshot(changes = {}) {
  return {
    phase: "idle",
    relay_url: RELAY,
    session_code: null,
    session_id: null,
    viewer_url: null,
    ttl_secs: null,
    active_viewers: 0,
    pending_request: null,
    read_only: true,
    auto_accept: false,
    audio_enabled: true,
    elevated: false,
    elevation_requested: false,
    displays: [],
    selected_display: 0,
    quality_preset: "sharp",
    last_error: null,
    error_count: 0,
    unread_chat_count: 0,
    ...changes,
  };
}

export function clientConfig(changes = {}) {
  return {
    relay_url: null,
    auto_accept: false,
    default_allow_control: false,
    audio_enabled: true,
    auto_update: true,
    autostart: false,
    ...changes,
  };
}

export function updateState(changes = {}) {
  return {
    phase: "idle",
    current_version: "0.5.2",
    latest_version: null,
    notes: null,
    progress_percent: 0,
    error: null,
    ...changes,
  };
}

export function permissions(changes = {}) {
  const record = { platform: "macos", screen_recording: true, accessibility: true, ...changes };
  return { ...record, needs_setup: !(record.screen_recording && record.accessibility), ...changes };
}

// 14:03:07 in Berlin on the test day (UTC+1 in March before the change to summer time).
export const TS = Date.parse("2025-03-14T13:03:07Z");

export function chatMessage(id, changes = {}) {
  return { id, sender_role: "supporter", sender_name: "Jana Berger", text: "Hallo!", ts_ms: TS, ...changes };
}

export function logEntry(id, changes = {}) {
  return { id, ts_ms: TS, level: "info", summary: "Verbunden", detail: null, ...changes };
}

export function defaultReplies() {
  return {
    get_state: { value: snapshot() },
    get_config: { value: clientConfig() },
    get_update_state: { value: updateState() },
    get_service_status: { value: "not_supported" },
    get_permissions: { value: permissions() },
    get_logs: { value: [] },
    get_chat: { value: [] },
    mark_chat_read: { value: snapshot() },
    dismiss_update_notice: { value: updateState() },
  };
}
