// Stands in for the program's bridge in view tests. Loaded before the page's script; set up by
// the query of the page's address:
//   shell=0            no bridge (the page outside the program)
//   ua=TEXT            the user agent the page sees
//   terms=none|TEXT    what local storage holds under "vesperon-terms" (default: accepted)
//   answers=JSON       {command: {ok, value} | {ok, error} | {ok, errorObject} | {pending: true}}
//                      answered at once; errorObject rejects with new Error(errorObject)
//   timers=manual      intervals run only when the test fires them (fake.fireIntervals)
// window.__fake records every call ({name, args, at}) and lets the test answer held calls and
// send events.
(() => {
  "use strict";
  const query = new URLSearchParams(location.search);
  const fake = { calls: [], answers: {}, held: [], listeners: {} };
  window.__fake = fake;

  if (query.has("ua")) {
    const ua = query.get("ua");
    Object.defineProperty(navigator, "userAgent", { get: () => ua, configurable: true });
  }
  localStorage.clear();
  const terms = query.has("terms") ? query.get("terms") : "2026-11-03";
  if (terms !== "none") localStorage.setItem("vesperon-terms", terms);
  if (query.has("answers")) fake.answers = JSON.parse(query.get("answers"));
  // timers=manual: setInterval only records its callbacks ({fn, ms}); fake.fireIntervals(ms) runs
  // those of that period once and returns how many ran.
  if (query.get("timers") === "manual") {
    fake.intervals = [];
    window.setInterval = (fn, ms) => fake.intervals.push({ fn, ms: Number(ms) });
    fake.fireIntervals = (ms) => {
      const due = fake.intervals.filter((timer) => timer.ms === ms);
      for (const timer of due) timer.fn();
      return due.length;
    };
  }
  if (query.get("shell") === "0") return;

  const settle = (answer, resolve, reject) => {
    // A copy, so the page cannot change the table through a reply.
    const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
    if (answer.ok === false && "errorObject" in answer) reject(new Error(answer.errorObject));
    else if (answer.ok === false) reject(copy(answer.error));
    else resolve(copy(answer.value));
  };
  fake.answer = (name, answer) => {
    fake.answers[name] = answer;
    const still = [];
    for (const call of fake.held) {
      if (call.name === name && !answer.pending) settle(answer, call.resolve, call.reject);
      else still.push(call);
    }
    fake.held = still;
  };
  // Settles only the held calls of one command, once, without a standing answer.
  fake.answerHeld = (name, answer) => {
    const mine = fake.held.filter((call) => call.name === name);
    fake.held = fake.held.filter((call) => call.name !== name);
    for (const call of mine) settle(answer, call.resolve, call.reject);
    return mine.length;
  };
  // Settles the held calls of one command whose arguments `match` accepts; others stay held.
  fake.answerWhere = (name, match, answer) => {
    const mine = fake.held.filter((call) => call.name === name && match(call.args));
    fake.held = fake.held.filter((call) => !mine.includes(call));
    for (const call of mine) settle(answer, call.resolve, call.reject);
    return mine.length;
  };
  fake.emit = (event, payload) => {
    for (const handler of fake.listeners[event] || []) handler({ event, payload });
  };
  fake.count = (name) => fake.calls.filter((call) => call.name === name).length;
  fake.last = (name) => {
    const mine = fake.calls.filter((call) => call.name === name);
    return mine.length ? mine[mine.length - 1].args : null;
  };

  const invoke = (name, args) => new Promise((resolve, reject) => {
    fake.calls.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)),
                      at: Date.now() });
    const answer = fake.answers[name];
    if (answer && !answer.pending) settle(answer, resolve, reject);
    else fake.held.push({ name, args: JSON.parse(JSON.stringify(args === undefined ? {} : args)),
                          resolve, reject });
  });
  const listen = (event, handler) => {
    (fake.listeners[event] = fake.listeners[event] || []).push(handler);
    return Promise.resolve(() => {});
  };
  window.__VESPERON__ = Object.freeze({ inShell: true, invoke, listen });
})();
