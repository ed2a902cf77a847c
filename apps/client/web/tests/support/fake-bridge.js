// The native side as the page sees it, injected before the page's own script. It records every
// command call and answers from a table that the test changes at will:
//   { value: v }          answer {"ok":true,"value":v}
//   { error: "text" }     answer {"ok":false,"error":"text"}
//   { hold: true }        keep the call open until the test releases it
//   { rejectNative: "m" } reject the call the way the web view does for its own errors
//   { raw: x }            answer x as it is (a malformed reply)
//   { asJsonText: true, value: v }  the envelope as a JSON string
// It also records the messages posted to the shell's diagnostics handler (`diagnostics`) and every
// violation of the security policy. Runs inside the page: self-contained.
export function installFakeBridge(initialReplies) {
  const fake = {
    calls: [],
    replies: { ...initialReplies },
    held: [],
    violations: [],
    diagnostics: [],
  };

  const clone = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function answer(plan, resolve, reject) {
    if (plan === undefined) {
      reject(new Error("no fake reply"));
    } else if ("rejectNative" in plan) {
      reject(new Error(plan.rejectNative));
    } else if ("raw" in plan) {
      resolve(clone(plan.raw));
    } else if ("error" in plan) {
      resolve({ ok: false, error: plan.error });
    } else if (plan.asJsonText) {
      resolve(JSON.stringify({ ok: true, value: plan.value === undefined ? null : plan.value }));
    } else {
      resolve({ ok: true, value: plan.value === undefined ? null : clone(plan.value) });
    }
  }

  fake.setReply = (command, plan) => {
    fake.replies[command] = plan;
  };

  // Answers the oldest open call of `command` with `plan`; false when none is open.
  fake.release = (command, plan) => {
    const index = fake.held.findIndex((call) => call.command === command);
    if (index < 0) return false;
    const [call] = fake.held.splice(index, 1);
    answer(plan, call.resolve, call.reject);
    return true;
  };

  const handler = {
    postMessage(message) {
      const command = message && message.command;
      fake.calls.push({ command, args: clone(message && message.args) });
      return new Promise((resolve, reject) => {
        const plan = fake.replies[command];
        if (plan && plan.hold) fake.held.push({ command, resolve, reject });
        else answer(plan, resolve, reject);
      });
    },
  };

  // As registered by the shell: with reply, answered with undefined.
  const diagnostics = {
    postMessage(message) {
      fake.diagnostics.push(clone(message));
      return Promise.resolve(undefined);
    },
  };

  window.webkit = { messageHandlers: { quirn: handler, quirnDiagnostics: diagnostics } };
  window.__fake = fake;
  document.addEventListener(
    "securitypolicyviolation",
    (event) => fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`),
    true,
  );
}
