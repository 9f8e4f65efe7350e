"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { page, same } = require("./page.js");

const PREFIX = "__OV_BROWSER_RESULT__:";

function body(window) {
  assert.ok(window.document.title.startsWith(PREFIX));
  return JSON.parse(window.document.title.slice(PREFIX.length));
}

test("a record of at most 800 code units goes inline, a longer one in 700-character chunks", () => {
  const window = page("<title>t</title>");
  // {"id":"a","ok":true,"result":"…"} is 32 units around the text.
  window.__OV_RESULT__({ id: "a", ok: true, result: "x".repeat(768) });
  assert.strictEqual(window.document.title.length, PREFIX.length + 800);
  assert.strictEqual(body(window).result.length, 768);

  const record = { id: "b", ok: true, result: "y".repeat(769) };
  window.__OV_RESULT__(record);
  same(body(window), { id: "b", chunks: 2, chunk_size: 700 });
  window.__OV_CHUNK__(0);
  const first = body(window);
  same(Object.keys(first), ["id", "chunk_seq", "chunk_b64"]);
  assert.strictEqual(first.chunk_b64.length, 700);
  window.__OV_CHUNK__(1);
  const second = body(window);
  assert.strictEqual(second.chunk_b64.length, 368);
  const joined = Buffer.from(first.chunk_b64 + second.chunk_b64, "base64").toString("utf8");
  same(JSON.parse(joined), record);
});

test("non-ASCII text survives the chunked path", () => {
  const window = page("");
  const record = { id: "c", ok: true, result: "→ 😀 漢字 ".repeat(200) };
  window.__OV_RESULT__(record);
  const { chunks } = body(window);
  let joined = "";
  for (let n = 0; n < chunks; n++) {
    window.__OV_CHUNK__(n);
    joined += body(window).chunk_b64;
    assert.ok(window.document.title.length < 1024);
  }
  same(JSON.parse(Buffer.from(joined, "base64").toString("utf8")), record);
});

test("a value that cannot be serialised fails with its message, and the bridge installs once", () => {
  const window = page("");
  window.__OV_RESULT__({ id: "d", ok: true, result: window.BigInt(1) });
  const failed = body(window);
  assert.strictEqual(failed.id, "d");
  assert.strictEqual(failed.ok, false);
  assert.ok(failed.error.startsWith("serialize result failed: "));
  const bridge = window.__OV_RESULT__;
  window.eval(require("./page.js").source("result_bridge"));
  assert.strictEqual(window.__OV_RESULT__, bridge);
});

test("the post hook calls the command only where the framework's invoke exists", () => {
  const calls = [];
  const own = page("", { before: (w) => { w.__RIDAVAVOVIZ__ = { invoke: (c, a) => { calls.push([c, a]); return Promise.resolve(); } }; } });
  own.__OV_BROWSER_POST__('{"a":1}');
  same(calls, [["browser_panel_message", { raw: '{"a":1}' }]]);
  const foreign = page("");
  assert.doesNotThrow(() => foreign.__OV_BROWSER_POST__("1"));
});

test("where the private channel exists the markers go to it, and the title stays the page's", () => {
  const posted = [];
  const window = page("<title>Own</title>", {
    before: (w) => { w.webkit = { messageHandlers: { orvellaPrivate: { postMessage: (t) => posted.push(t) } } }; },
  });
  window.__OV_RESULT__({ id: "e", ok: true, result: 1 });
  window.__OV_RESULT__({ id: "f", ok: true, result: "z".repeat(900) });
  window.__OV_CHUNK__(1);
  assert.strictEqual(window.document.title, "Own");
  assert.ok(posted.every((t) => t.startsWith(PREFIX)));
  const bodies = posted.map((t) => JSON.parse(t.slice(PREFIX.length)));
  same(bodies.slice(0, 2), [{ id: "e", ok: true, result: 1 }, { id: "f", chunks: 2, chunk_size: 700 }]);
  same([bodies[2].id, bodies[2].chunk_seq], ["f", 1]);
  assert.strictEqual(bodies[2].chunk_b64, window.__OV_BUF__.slice(700));
});
