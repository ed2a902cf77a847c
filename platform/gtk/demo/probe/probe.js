// Checks the window shell from inside its web view and reports every result through the command
// "probe_result" {name, ok, detail}. Loaded instead of the application's page by `shell-demo --probe`.
const handler = window.webkit.messageHandlers.quirn;
const call = (command, args) => handler.postMessage(args === undefined ? { command } : { command, args });
const show = (value) => {
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
};
const report = (name, ok, detail) => call("probe_result", { name, ok: ok === true, detail: show(detail) });

async function probe() {
  const text = 'grüß dich "x" </script> \u2028';
  const echo = await call("probe_echo", { text, n: 1 });
  await report("echo", echo.ok === true && echo.value.text === text && echo.value.n === 1, echo);

  const noArgs = await call("probe_echo");
  await report("no-args", noArgs.ok === true && show(noArgs.value) === "{}", noArgs);

  const later = await call("probe_from_thread", {});
  await report("answer-from-thread", later.ok === true && later.value === 42, later);

  const unknown = await call("no_such_command", {});
  await report("unknown", unknown.ok === false && unknown.error === "Unbekannter Befehl: no_such_command", unknown);

  const dropped = await call("probe_drop", {});
  await report("dropped", dropped.ok === false && dropped.error === "Der Befehl wurde abgebrochen.", dropped);

  const notJson = await call("probe_not_json", {});
  await report("not-json", notJson.ok === false && typeof notJson.error === "string", notJson);

  for (const [name, message] of [
    ["malformed-command", { command: 5, args: {} }],
    ["malformed-args", { command: "probe_echo", args: [1, 2] }],
    ["malformed-message", "get_state"],
  ]) {
    try {
      const r = await handler.postMessage(message);
      await report(name, false, r);
    } catch (error) {
      await report(name, error.message === "Ungültiger Aufruf", error.message);
    }
  }

  await report("inline-script-blocked", window.inlineRan !== true, window.inlineRan);

  const opened = window.open("https://example.org/");
  await report("no-new-window", opened === null, String(opened));

  const own = await fetch("/");
  const policy = own.headers.get("content-security-policy") || "";
  await report("document-policy", /script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='/.test(policy), policy);
  const script = await fetch("/probe.js");
  await report("script-without-policy", script.headers.get("content-security-policy") === null,
    script.headers.get("content-security-policy"));

  const event = new Promise((resolve) => {
    window.__quirnEvent = (name, payload) => resolve([name, payload]);
  });
  await call("probe_emit", {});
  const [name, payload] = await event;
  await report("event", name === "probe-event" && payload.text === 'ä"</script>\u2028' && payload.n === 7,
    [name, payload]);

  setTimeout(() => {
    report("navigation-refused", location.protocol === "quirn:" && location.host === "localhost", location.href)
      .then(() => report("done", true, ""));
  }, 1500);
  location.href = "https://example.org/";
}

probe().catch((error) => report("failed", false, String(error)));
