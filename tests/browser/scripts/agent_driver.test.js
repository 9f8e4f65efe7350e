"use strict";
const test = require("node:test");
const assert = require("node:assert");
const { page, source, same } = require("./page.js");

const STOPPED = "Browser control was stopped. Observe the page before a new action.";
const REFUSED = "Browser control is paused or changed";
const BUSY = "A browser gesture is still finishing; observe before trying again";

function later() {
  let open;
  const gate = new Promise((resolve) => { open = resolve; });
  return { gate, open };
}

test("controlled gestures are held to the newest epoch and stop when it moves", async () => {
  const window = page("<button>Go</button>");
  const agent = window.__OV_AGENT__;
  assert.strictEqual(await agent.controlled(3, "op", async () => "ran"), "ran");
  for (const [epoch, id] of [[2, "op"], [3.5, "op"], [2 ** 53, "op"], [4, 7]]) {
    await assert.rejects(agent.controlled(epoch, id, async () => 1), { message: REFUSED });
  }
  agent.controlState(3, true);
  await assert.rejects(agent.controlled(3, "op2", async () => 1), { message: REFUSED }, "paused at this epoch");
  assert.strictEqual(await agent.controlled(4, "op2", async () => "newer"), "newer", "a newer epoch unpauses");

  // A running gesture: an older epoch changes nothing, the same epoch unpaused keeps it, a newer one stops it.
  const kept = later();
  const keeps = agent.controlled(5, "g", async () => {
    await kept.gate;
    return agent.scroll("diagonal");
  });
  await assert.rejects(agent.controlled(5, "other", async () => 1), { message: BUSY });
  agent.controlState(4, true);
  agent.controlState(5, false);
  kept.open();
  same(await keeps, { ok: true, message: "scrolled diagonal " + Math.round(window.innerHeight * 0.8) + "px", scrollY: 0 });

  const stopped = later();
  const stops = agent.controlled(6, "h", async () => {
    await stopped.gate;
    return agent.scroll("down");
  });
  agent.controlState(7, false);
  stopped.open();
  await assert.rejects(stops, { message: STOPPED });
  assert.strictEqual(await agent.controlled(7, "after", async () => "free"), "free", "the gesture ended");
});

test("a ticket expires after 10 s and cancelled operations are remembered up to 1000", async () => {
  const window = page("");
  const agent = window.__OV_AGENT__;
  let now = 1000;
  window.Date.now = () => now;
  const expired = agent.controlled(1, "slow", async () => {
    now += 10001;
    return agent.pressKey("a");
  });
  await assert.rejects(expired, { message: STOPPED });

  agent.cancelControl("first");
  await assert.rejects(agent.controlled(1, "first", async () => 1), { message: REFUSED });
  for (let n = 0; n < 1000; n++) agent.cancelControl("id" + n);
  assert.strictEqual(await agent.controlled(1, "first", async () => "again"), "again", "the oldest was dropped");
  await assert.rejects(agent.controlled(1, "id0", async () => 1), { message: REFUSED });
});

test("a snapshot numbers at most 400 visible interactive elements and collapses nested targets", () => {
  const buttons = Array.from({ length: 500 }, (_, n) => `<button data-box="0 ${n % 700} 50 10">b${n}</button>`).join("");
  const many = page(`<body>${buttons}</body>`).__OV_AGENT__.snapshot();
  assert.strictEqual(many.elements.length, 400);
  assert.strictEqual(many.elements[399].text, "b399");

  const window = page(`<body>
    <div role="button" aria-label="Card" data-box="0 0 300 100"><button data-box="10 10 50 20">Inner</button></div>
    <label data-box="0 200 300 40" onclick="1">Name <input name="n" placeholder="Your name" data-box="10 210 100 20"></label>
    <button data-box="0 900 50 20">Below</button>
    <button style="display:none">Hidden</button>
    <a href="https://x.test/" title="T" data-box="0 300 40 10">Link</a>
  </body>`);
  const shot = window.__OV_AGENT__.snapshot({ highlight: true });
  same(shot.elements.map((e) => e.text), ["Card", "Name", "Your name", "T"]);
  same(shot.elements[2].attrs, { name: "n", placeholder: "Your name" });
  assert.strictEqual(shot.elements[3].attrs.href, "https://x.test/");
  same(shot.elements[0].bounds, { x: 0, y: 0, width: 300, height: 100 });
  assert.strictEqual(shot.url, "https://site.test/page");
  assert.ok(window.document.getElementById("ov-browser-overlay-root").children.length >= 8);
  window.__OV_AGENT__.highlight(false);
  assert.strictEqual(window.document.getElementById("ov-browser-overlay-root").children.length, 0);
});

test("text regions stop 80 levels deep and say the walk was clipped", () => {
  const deep = "<div>".repeat(85) + "deep text" + "</div>".repeat(85);
  const window = page(`<body><p>shallow text</p>${deep}</body>`);
  const shot = window.__OV_AGENT__.snapshot();
  same(shot.textRegions.map((r) => r.text), ["shallow text"]);
  assert.strictEqual(shot.textRegionsClipped, true);
  const flat = page("<body><p>one</p><p>two</p></body>").__OV_AGENT__.snapshot();
  same(flat.textRegions.map((r) => r.text), ["one", "two"]);
  assert.strictEqual(flat.textRegionsClipped, false);
});

test("actions answer with their messages", async () => {
  const window = page(`<body>
    <button id="b" data-box="10 10 80 20">Save</button>
    <input id="i" aria-label="Title" data-box="10 40 80 20">
    <div contenteditable="true" data-box="10 70 80 20">old</div>
    <select data-box="10 100 80 20"><option value="a"> Alpha </option><option value="b">Beta</option></select>
  </body>`);
  const agent = window.__OV_AGENT__;
  const events = [];
  window.document.getElementById("b").addEventListener("click", (e) => events.push(e.type));
  window.document.getElementById("b").addEventListener("mousedown", (e) => events.push(e.type));
  let typed = null;
  window.document.getElementById("i").addEventListener("input", (e) => { typed = e.target.value; });
  const shot = agent.snapshot();
  assert.strictEqual(shot.elements.length, 4);
  same(await agent.click(0), { ok: true, message: "click input dispatched to Save" });
  same(events, ["mousedown", "click"]);
  same(await agent.click(42), { ok: false, message: "no element at index 42 (snapshot first)" });
  same(await agent.type(1, "Draft"), { ok: true, message: 'typed "Draft" into Title' });
  assert.strictEqual(typed, "Draft");
  same(await agent.type(2, "new"), { ok: true, message: 'typed "new" into old' });
  assert.strictEqual(window.document.querySelector("[contenteditable]").textContent, "new");
  same(await agent.type(0, "x"), { ok: false, message: "element 0 is not a text field" });
  same(agent.select(3, "Alpha"), { ok: true, message: 'selected "Alpha"' });
  assert.strictEqual(window.document.querySelector("select").value, "a");
  same(agent.select(3, "Gamma"), { ok: false, message: "option not found; available: Alpha | Beta" });
  same(agent.select(0, "x"), { ok: false, message: "element 0 is not a <select>" });
  same(await agent.pressKey("Escape"), { ok: true, message: "pressed Escape" });
  same(await agent.scroll("diagonal", 50), { ok: true, message: "scrolled diagonal 50px", scrollY: 0 });
  const text = agent.text(0);
  assert.strictEqual(text.truncated, false);
  same(Object.keys(text), ["url", "title", "text", "truncated"]);
  const long = page(`<body>${"a".repeat(9000)}</body>`).__OV_AGENT__.text(0);
  assert.strictEqual(long.text.length, 8000, "text (0) uses 8000 characters");
  assert.strictEqual(long.truncated, true);
  window.document.getElementById("b").remove();
  same(await agent.click(0), { ok: false, message: "click failed: The target changed; snapshot again" });
});

test("a click whose centre lies outside the viewport fails with the viewport text", async () => {
  const window = page(`<body><button data-box="10 10 80 20">Far</button></body>`);
  window.HTMLElement.prototype.scrollIntoView = function () {};
  const agent = window.__OV_AGENT__;
  agent.snapshot();
  window.document.querySelector("button").setAttribute("data-box", "10 5000 80 20");
  same(await agent.click(0),
    { ok: false, message: "click failed: Choose a point inside the visible browser viewport" });
});

test("links and window.open stay in the panel", () => {
  const opened = [];
  const window = page(`<body><a id="blank" href="https://x.test/a" target="_BLANK">x</a>
    <a id="mail" href="mailto:a@b.test" target="_blank">m</a></body>`, {
    before: (w) => { w.open = (...args) => { opened.push(args); return "own"; }; },
  });
  assert.strictEqual(window.open("about:blank", "_blank"), "own");
  same(opened, [["about:blank", "_blank"]]);
  assert.strictEqual(window.open("https://x.test/b"), null);
  assert.strictEqual(opened.length, 1, "an https address never reaches the page's own window.open");

  const click = (id, init = {}) => {
    const event = new window.MouseEvent("click", Object.assign({ bubbles: true, cancelable: true, button: 0 }, init));
    window.document.getElementById(id).addEventListener("click", (e) => e.preventDefault(), { once: true });
    let reached = false;
    window.document.getElementById(id).addEventListener("click", () => { reached = true; }, { once: true });
    window.document.getElementById(id).dispatchEvent(event);
    return reached;
  };
  assert.strictEqual(click("blank", { shiftKey: true }), true, "a click with Shift is left to the page");
  assert.strictEqual(click("mail"), true, "a mailto link is left alone");
  assert.strictEqual(click("blank"), false, "the panel navigates itself");
});

test("region selection: a bare click gives 160 x 60 around it, Escape gives null", async () => {
  const window = page(`<body><p data-box="0 0 1000 700">Some   paragraph</p></body>`);
  const agent = window.__OV_AGENT__;
  const selecting = agent.selectRegion();
  const root = window.document.getElementById("ov-browser-select-root");
  assert.ok(root);
  const mouse = (type, x, y) => root.dispatchEvent(new window.MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y }));
  mouse("mousedown", 150, 100);
  mouse("mouseup", 152, 101);
  const region = await selecting;
  same(region.viewportArea, { x: 72, y: 71, width: 160, height: 60 });
  same(region.target, { tag: "p", text: "Some paragraph" });
  assert.strictEqual(window.document.getElementById("ov-browser-select-root"), null);

  const cancelled = agent.selectRegion();
  window.dispatchEvent(new window.KeyboardEvent("keydown", { key: "Escape", cancelable: true }));
  assert.strictEqual(await cancelled, null);
  same(agent.cancelSelectRegion(), { ok: true });
});

test("the driver installs once per document", () => {
  const window = page("");
  const agent = window.__OV_AGENT__;
  window.eval(source("agent_driver"));
  assert.strictEqual(window.__OV_AGENT__, agent);
});

test("pointer gestures: bounds, durations, and a paused drag still releases its button", async () => {
  const window = page(`<body><div id="area" data-box="0 0 1000 700"></div></body>`);
  const agent = window.__OV_AGENT__;
  await assert.rejects(agent.move(-1, 5), { message: "Choose a point inside the visible browser viewport" });
  await assert.rejects(agent.move(5, 5, 50), { message: "Gesture duration must be between 100 and 2000 milliseconds" });
  same(await agent.move(40, 30, 100), { ok: true, message: "pointer moved", x: 40, y: 30 });
  assert.ok(window.document.querySelector("[data-orvella-pointer]"), "the pointer marker shows");

  const seen = [];
  for (const type of ["mousedown", "mousemove", "mouseup"]) {
    window.document.getElementById("area").addEventListener(type, (e) => seen.push([type, e.clientX, e.buttons]));
  }
  const dragging = agent.controlled(1, "drag", () => agent.drag(10, 10, 500, 10, 1000));
  await new Promise((resolve) => setTimeout(resolve, 150));
  agent.controlState(1, true);
  await assert.rejects(dragging, { message: "Browser control was stopped. Observe the page before a new action." });
  const up = seen.filter((s) => s[0] === "mouseup");
  assert.strictEqual(up.length, 1, "the held button is released");
  const moves = seen.filter((s) => s[0] === "mousemove");
  assert.ok(moves.length > 0);
  assert.strictEqual(up[0][1], moves[moves.length - 1][1], "at the last point reached");
  assert.ok(up[0][1] < 500, "half-way");
  assert.strictEqual(up[0][2], 0);
  assert.strictEqual(seen[0][0], "mousedown");
  assert.strictEqual(seen[0][2], 1);
});
