// The native side as the page sees it, injected before the page's own script. It records every
// command call and answers from a table that the test changes at will:
//   { value: v }          answer {"ok":true,"value":v}
//   { error: "text" }     answer {"ok":false,"error":"text"}
//   { hold: true }        keep the call open until the test releases it
//   { rejectNative: "m" } reject the call the way the web view does for its own errors
//   { raw: x }            answer x as it is (a malformed reply)
//   { asJsonText: true, value: v }  the envelope as a JSON string
// It also records every violation of the security policy. Runs inside the page: self-contained.
export function installFakeBridge(initialReplies) {
  const fake = {
    calls: [],
    replies: { ...initialReplies },
    held: [],
    violations: [],
  };

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function answer(spec, resolve, reject) {
    if (spec === undefined) {
      reject(new Error("no fake reply"));
    } else if ("rejectNative" in spec) {
      reject(new Error(spec.rejectNative));
    } else if ("raw" in spec) {
      resolve(clone(spec.raw));
    } else if ("error" in spec) {
      resolve({ ok: false, error: spec.error });
    } else if (spec.asJsonText) {
      resolve(JSON.stringify({ ok: true, value: spec.value === undefined ? null : spec.value }));
    } else {
      resolve({ ok: true, value: spec.value === undefined ? null : clone(spec.value) });
    }
  }

  fake.setReply = (command, spec) => {
    fake.replies[command] = spec;
  };

  // Answers the oldest open call of `command` with `spec`; false when none is open.
  fake.release = (command, spec) => {
    const index = fake.held.findIndex((call) => call.command === command);
    if (index < 0) return false;
    const [call] = fake.held.splice(index, 1);
    answer(spec, call.resolve, call.reject);
    return true;
  };

  const handler = {
    postMessage(message) {
      const command = message && message.command;
      fake.calls.push({ command, args: clone(message && message.args) });
      return new Promise((resolve, reject) => {
        const spec = fake.replies[command];
        if (spec && spec.hold) fake.held.push({ command, resolve, reject });
        else answer(spec, resolve, reject);
      });
    },
  };

  window.webkit = { messageHandlers: { quirn: handler } };
  window.__fake = fake;
  document.addEventListener(
    "securitypolicyviolation",
    (event) => fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    true,
  );
}
