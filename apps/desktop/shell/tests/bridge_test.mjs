// The page's bridge script, run in a bare script realm with a stand-in for WebKit's message
// handler: calls are numbered, acknowledged by the handler and answered later through
// __TARNWICK_REPLY__, in any order, each answer settling its own call once.
//
// usage: node bridge_test.mjs <path to bridge.js>
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";
import vm from "node:vm";

const source = readFileSync(process.argv[2], "utf8");

// A window with the bridge loaded. `accept(message)` decides what the handler's promise does
// with each posted message (default: acknowledged with null, as the program does).
function load({ handler = true, accept = () => Promise.resolve(null) } = {}) {
  const posted = [];
  const window = {};
  if (handler)
    window.webkit = {
      messageHandlers: {
        tarnwick: {
          postMessage: (message) => {
            posted.push(message);
            return accept(message);
          },
        },
      },
    };
  const context = vm.createContext({ window, console, JSON, Promise, Map, Set, Object, String, Error });
  vm.runInContext(source, context);
  return { bridge: window.__TARNWICK__, reply: window.__TARNWICK_REPLY__, posted };
}

// The settled state of a promise once pending jobs have run.
async function outcome(promise) {
  const state = { settled: false };
  promise.then(
    (value) => Object.assign(state, { settled: true, ok: true, value }),
    (error) => Object.assign(state, { settled: true, ok: false, error }),
  );
  await new Promise((resolve) => setImmediate(resolve));
  return state;
}

test("each call is posted once with its own number and its arguments as JSON text", async () => {
  const { bridge, posted } = load();
  bridge.invoke("get_settings");
  bridge.invoke("convert_single_image", { path: "/a.png", quality: 80 });
  await outcome(Promise.resolve());
  assert.equal(posted.length, 2);
  assert.deepEqual(
    posted.map((m) => [m.kind, m.cmd, m.args]),
    [
      ["invoke", "get_settings", "{}"],
      ["invoke", "convert_single_image", '{"path":"/a.png","quality":80}'],
    ],
  );
  assert.ok(posted.every((m) => Number.isInteger(m.id) && m.id >= 1));
  assert.notEqual(posted[0].id, posted[1].id);
});

test("answers settle their own calls, in whatever order they come", async () => {
  const { bridge, reply, posted } = load();
  const first = outcome(bridge.invoke("a"));
  const second = outcome(bridge.invoke("b"));
  reply(posted[1].id, true, '{"n":2}');
  reply(posted[0].id, false, "first failed");
  assert.deepEqual(await second, { settled: true, ok: true, value: { n: 2 } });
  assert.deepEqual(await first, { settled: true, ok: false, error: "first failed" });
});

test("what an answer's text becomes", async () => {
  const cases = [
    { ok: true, text: '{"a":[1,"x"]}', want: { ok: true, value: { a: [1, "x"] } } },
    { ok: true, text: "null", want: { ok: true, value: null } },
    { ok: true, text: null, want: { ok: true, value: null } },
    { ok: true, text: '"\u2028 ünï"', want: { ok: true, value: "\u2028 ünï" } },
    { ok: false, text: "Cancelled", want: { ok: false, error: "Cancelled" } },
  ];
  for (const c of cases) {
    const { bridge, reply, posted } = load();
    const call = bridge.invoke("x");
    await outcome(Promise.resolve());
    reply(posted[0].id, c.ok, c.text);
    assert.deepEqual(await outcome(call), { settled: true, ...c.want }, JSON.stringify(c));
  }
  // Text that is not JSON fails the call with a message instead of leaving it waiting.
  const { bridge, reply, posted } = load();
  const call = bridge.invoke("x");
  await outcome(Promise.resolve());
  reply(posted[0].id, true, "{not json");
  const state = await outcome(call);
  assert.equal(state.ok, false);
  assert.equal(typeof state.error, "string");
});

test("a refused call fails with the handler's message and ignores any later answer", async () => {
  const cases = [
    { refusal: new Error("Calls are accepted only from the app's own page"), want: "Calls are accepted only from the app's own page" },
    { refusal: "Malformed call", want: "Malformed call" },
  ];
  for (const c of cases) {
    const { bridge, reply, posted } = load({ accept: () => Promise.reject(c.refusal) });
    const call = bridge.invoke("get_settings");
    assert.deepEqual(await outcome(call), { settled: true, ok: false, error: c.want });
    assert.doesNotThrow(() => reply(posted[0].id, true, "1"));
  }
});

test("a call is settled once: repeated and unknown answers are ignored", async () => {
  const { bridge, reply, posted } = load();
  const call = bridge.invoke("x");
  await outcome(Promise.resolve());
  reply(posted[0].id, true, "1");
  reply(posted[0].id, false, "late");
  reply(12345, true, "2");
  assert.deepEqual(await outcome(call), { settled: true, ok: true, value: 1 });
});

test("calls that cannot be made fail at once", async () => {
  const noChannel = load({ handler: false });
  assert.deepEqual(await outcome(noChannel.bridge.invoke("x")), {
    settled: true,
    ok: false,
    error: "The program's channel is not available",
  });
  const { bridge, posted } = load();
  const cyclic = {};
  cyclic.self = cyclic;
  const state = await outcome(bridge.invoke("x", cyclic));
  assert.equal(state.ok, false);
  assert.equal(typeof state.error, "string");
  assert.equal(posted.length, 0);
});
