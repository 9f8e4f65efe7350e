// A jsdom page with the browser panel's scripts loaded, for node's test runner.
"use strict";
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");

const scripts = path.join(__dirname, "..", "..", "..", "src", "browser", "scripts");

function source(name) {
  return fs.readFileSync(path.join(scripts, name + ".js"), "utf8");
}

// Elements get boxes from their data-box attribute ("x y width height"), or a
// 100 x 20 box in the viewport's corner; jsdom lays nothing out itself.
function page(html, options = {}) {
  const dom = new JSDOM(html, { url: options.url || "https://site.test/page", runScripts: "outside-only",
    pretendToBeVisual: true });
  const window = dom.window;
  window.Element.prototype.getBoundingClientRect = function () {
    const box = (this.getAttribute("data-box") || "0 0 100 20").split(" ").map(Number);
    return { left: box[0], top: box[1], width: box[2], height: box[3], right: box[0] + box[2],
      bottom: box[1] + box[3], x: box[0], y: box[1] };
  };
  window.document.elementFromPoint = function (x, y) {
    const all = Array.from(window.document.body.querySelectorAll("*")).reverse();
    return all.find((el) => {
      const b = el.getBoundingClientRect();
      return x >= b.left && x < b.right && y >= b.top && y < b.bottom;
    }) || window.document.body;
  };
  // What a browser's page has and jsdom lacks.
  if (!window.TextEncoder) window.TextEncoder = TextEncoder;
  if (options.before) options.before(window);
  for (const name of options.scripts || ["result_bridge", "post_hook", "agent_driver"]) window.eval(source(name));
  return window;
}

// Values of the page's realm compared as plain JSON.
function same(actual, expected, message) {
  const assert = require("node:assert");
  assert.deepStrictEqual(JSON.parse(JSON.stringify(actual)), expected, message);
}

module.exports = { page, source, same };
